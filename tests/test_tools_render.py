"""Frames: colours by lookup, land kept, particles and sources marked, and the baked colour table."""

from __future__ import annotations

import numpy as np
import pytest

import kalvora
from kalvora_tools.outputs import pictures
from kalvora_tools.places import maps
from kalvora_tools.places.grid import Box
from kalvora_tools.run import run
from kalvora_tools.scenario import Scenario


def colour(index: int) -> list[int]:
    return pictures.PALETTE[index].tolist()


@pytest.fixture(scope="module")
def stepped_cove():
    grid = maps.load("cove")
    sim = kalvora.kalvora(grid, _random_seed=3, _number_of_sources=2, _flow=5.0)
    sim.reset(_source_points_pos=np.array([[30, 50], [80, 90]], dtype=np.int32))
    for _ in range(15):
        sim.step()
    return grid, sim


@pytest.mark.parametrize("scale", [1, 3])
def test_frame_has_the_map_shape_and_land_colour_on_land(stepped_cove, scale):
    grid, sim = stepped_cove
    frame = pictures.render_state(sim, grid, scale=scale)
    assert frame.dtype == np.uint8 and frame.shape == (grid.shape[0] * scale, grid.shape[1] * scale, 3)
    land = np.repeat(np.repeat(grid != 1, scale, axis=0), scale, axis=1)
    assert (frame[land] == colour(pictures.LAND)).all()
    assert not (frame[~land] == colour(pictures.LAND)).all(axis=-1).any()


def test_density_colours_water_and_marks_particles_and_sources(stepped_cove):
    grid, sim = stepped_cove
    index = pictures.frame_indices(grid, sim.get_normalized_density(), sim.contamination_position.T,
                                 sim.source_points.T)
    density = sim.get_normalized_density()
    clean_water = (grid == 1) & (density == 0)
    assert (index[clean_water & (index != pictures.PARTICLE) & (index != pictures.SOURCE)] == pictures.WATER).all()
    for x, y in sim.contamination_position.T.astype(int):
        # a particle is marked, unless its cell already shows the density at full strength
        assert index[x, y] in (pictures.PARTICLE, pictures.SOURCE) or index[x, y] >= pictures.STRONG
    for x, y in sim.source_points.T:
        assert index[x, y] == pictures.SOURCE


def test_density_levels_rise_with_density():
    grid = np.ones((1, 6), dtype=np.int32)
    density = np.array([[0.0, 1e-9, 0.25, 0.5, 1.0, 7.0]])
    index = pictures.frame_indices(grid, density)[0].tolist()
    assert index[0] == pictures.WATER
    assert index[1] == pictures.FIRST_LEVEL, "any contamination is visible"
    assert index[1] < index[2] < index[3] < index[4] == index[5] == 255, "values above vmax are clipped"
    assert pictures.PALETTE[255].tolist() == pictures.VIRIDIS[255].tolist()


def test_marks_never_cover_land():
    grid = np.array([[0, 0, 0], [0, 1, 0], [0, 0, 0]], dtype=np.int32)
    index = pictures.frame_indices(grid, np.zeros((3, 3)), positions=[[0.5, 0.5], [1.5, 1.5]], sources=[[1, 1]],
                                 scale=2)
    assert (index[np.repeat(np.repeat(grid != 1, 2, 0), 2, 1)] == pictures.LAND).all()
    # the cross centred on pixel (3, 3) keeps only its arms that fall on the water cell's pixels
    assert sorted(zip(*np.nonzero(index == pictures.SOURCE))) == [(2, 3), (3, 2), (3, 3)]


def test_mismatched_density_shape_is_refused():
    with pytest.raises(ValueError, match="differs from the map shape"):
        pictures.frame_indices(np.ones((3, 4)), np.zeros((4, 3)))


def test_baked_colour_table_is_viridis():
    colormaps = pytest.importorskip("matplotlib").colormaps
    reference = np.round(colormaps["viridis"](np.linspace(0.0, 1.0, 256))[:, :3] * 255).astype(np.uint8)
    assert np.array_equal(pictures.VIRIDIS, reference)


def test_record_frames_render_each_kept_step(tmp_path):
    record = run(Scenario(map="cove", sources=[(30, 80)], seed=2, steps=6), every=3)
    last = pictures.render_record(record, -1)
    assert np.array_equal(last, pictures.render_frame(record.grid, record.density[-1], record.positions_at(-1),
                                                    record.sources))
    pytest.importorskip("PIL")
    from PIL import Image

    gif = pictures.save_gif(record, tmp_path / "run.gif", scale=2)
    with Image.open(gif) as image:
        assert image.n_frames == record.frames == 3
        image.seek(2)
        assert np.array_equal(np.asarray(image.convert("RGB")), pictures.PALETTE[pictures.picture_indices(record, 2, scale=2)])


def _empty_record(record):
    import dataclasses

    return dataclasses.replace(
        record, steps=record.steps[:0], density=record.density[:0], density_plain=record.density_plain[:0],
        counts=record.counts[:0], positions=record.positions[:0],
    )


@pytest.fixture(scope="module")
def small_record():
    return run(Scenario(map="cove", seed=2, steps=3))


BAD_DRAWING = [
    ("empty-gif", lambda r, tmp: pictures.save_gif(_empty_record(r), tmp / "a.gif"), ValueError, "has no frames"),
    ("empty-png", lambda r, tmp: pictures.save_png(_empty_record(r), tmp / "a.png"), ValueError, "has no frames"),
    ("empty-frame", lambda r, tmp: pictures.render_record(_empty_record(r)), ValueError, "has no frames"),
    ("frame-out-of-range", lambda r, tmp: pictures.render_record(r, 9), IndexError, "frame 9 is out of range"),
    ("vmax-zero", lambda r, tmp: pictures.render_record(r, vmax=0.0), ValueError, "vmax must be a positive finite"),
    ("vmax-nan", lambda r, tmp: pictures.save_gif(r, tmp / "a.gif", vmax=float("nan")), ValueError, "vmax must be"),
    ("vmax-negative", lambda r, tmp: pictures.save_png(r, tmp / "a.png", vmax=-1.0), ValueError, "vmax must be"),
    ("vmax-text", lambda r, tmp: pictures.render_record(r, vmax="1"), TypeError, "vmax must be a number"),
]


@pytest.mark.parametrize("draw, kind, message", [b[1:] for b in BAD_DRAWING], ids=[b[0] for b in BAD_DRAWING])
def test_drawing_refuses_what_it_cannot_draw(small_record, tmp_path, draw, kind, message):
    with pytest.raises(kind, match=message):
        draw(small_record, tmp_path)
    assert list(tmp_path.iterdir()) == [], "nothing is written"


# --- captioned pictures -------------------------------------------------------------------------------

LUMINANCE = np.array([0.2126, 0.7152, 0.0722])


def contrast(a, b) -> np.ndarray:
    """WCAG contrast ratio between colours (rows of 0..255 RGB)."""

    def lum(c):
        c = np.asarray(c, dtype=np.float64) / 255.0
        return np.where(c <= 0.03928, c / 12.92, ((c + 0.055) / 1.055) ** 2.4) @ LUMINANCE

    la, lb = lum(a), lum(b)
    return (np.maximum(la, lb) + 0.05) / (np.minimum(la, lb) + 0.05)


def test_particles_stand_out_from_water_and_from_every_density_colour():
    backgrounds = np.vstack([pictures.PALETTE[[pictures.WATER]], pictures.PALETTE[pictures.FIRST_LEVEL :]])
    assert contrast(pictures.PALETTE[[pictures.PARTICLE]], backgrounds).min() >= 2.0
    assert contrast(pictures.PALETTE[[pictures.PARTICLE]], pictures.PALETTE[[pictures.WATER]])[0] >= 10.0


@pytest.mark.parametrize("shape", [(544, 640), (180, 180), (100, 100), (3, 3)], ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("picture", ["png", "gif"])
def test_each_particle_covers_at_least_2x2_pixels_at_any_map_size(tmp_path, shape, picture):
    Image = pytest.importorskip("PIL.Image")
    grid = np.ones(shape, dtype=np.int32)
    # particles far apart in the middle of the map, and no density under them
    points = np.array([[shape[0] * f + 0.5, shape[1] * g + 0.5] for f, g in ((0.25, 0.25), (0.5, 0.75))])
    points = np.unique(np.floor(points), axis=0) + 0.5
    record = run(Scenario(map=grid, sources=[(0, 0)], seed=1, steps=0), every=1)
    record.positions = points
    record.counts = np.array([len(points)], dtype=np.int32)
    record.density[:] = 0.0
    file = tmp_path / f"p.{picture}"
    (pictures.save_png if picture == "png" else pictures.save_gif)(record, file)
    with Image.open(file) as image:
        pixels = np.asarray(image.convert("RGB"))
    dark = np.all(pixels == pictures.PALETTE[pictures.PARTICLE], axis=-1)
    scale = (pictures.png_scale if picture == "png" else pictures.gif_scale)(shape)
    assert dark.sum() >= 4 * len(points)
    assert dark.sum() == len(points) * pictures.particle_dot(scale) ** 2


@pytest.fixture(scope="module")
def crowded_record():
    """A still spill on open water: every particle stays in the cells around its source, so the peak
    cell holds the cap and its neighbours hold particles too."""
    grid = np.ones((40, 40), dtype=np.int32)
    return run(Scenario(map=grid, sources=[(20, 20)], seed=1, steps=12, kw=0.0, kc=0.0, gamma=0.3, dt=1.0,
                        flow=3.0, source_fuel=40, max_contamination_value=5), every=12)


@pytest.mark.parametrize("scale", [2, 3, 8, 15])
def test_particles_leave_the_colour_of_the_densest_cell_visible_in_the_png(tmp_path, crowded_record, scale):
    Image = pytest.importorskip("PIL.Image")
    record = crowded_record
    density = record.density[-1]
    x, y = np.unravel_index(np.argmax(density), density.shape)
    assert density[x, y] > 0.5 and record.density_plain[-1][x, y] == 1.0, "the peak cell is full"
    with Image.open(pictures.save_png(record, tmp_path / "crowded.png", scale=scale)) as image:
        pixels = np.asarray(image.convert("RGB"))
    rows, cols = record.grid.shape
    left = (pixels.shape[1] - cols * scale) // 2
    top = pixels.shape[0] - 34 - rows * scale  # the map lies between the caption and the colour bar
    cell = pixels[top + x * scale : top + (x + 1) * scale, left + y * scale : left + (y + 1) * scale]
    bare = pictures.render_frame(record.grid, density, None, None, scale=scale)  # the density alone
    peak = bare[x * scale, y * scale]
    assert np.all(bare[x * scale : (x + 1) * scale, y * scale : (y + 1) * scale] == peak)
    share = np.all(cell == peak, axis=-1).mean()
    assert share >= 0.6, f"only {share:.0%} of the peak cell shows its colour"
    # particles in the faint edge of the spill are still drawn
    assert np.all(pixels == pictures.PALETTE[pictures.PARTICLE], axis=-1).sum() >= 4


def test_a_caption_names_the_run_and_gives_model_time_in_seconds(crowded_record):
    record = crowded_record
    assert pictures.caption(record) == f"array: step 12, model time 12 s, {int(record.counts[-1]):,} particles"
    assert pictures.caption(record, name="plata").startswith("plata: step 12, model time 12 s, ")
    named_map = Scenario(map="cove")
    assert pictures.title(named_map, "trial") == "trial (cove)" and pictures.title(named_map) == "cove"
    assert pictures.title(Scenario(region=Box(50.7, 51.3, 1.0, 2.0, 2.0)), "plata") == "plata"


def test_gif_frames_carry_a_caption_with_step_time_and_particles_and_a_colour_bar(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    record = run(Scenario(map="cove", sources=[(30, 80)], seed=2, steps=6, dt=2.5), every=3)
    assert [pictures.caption(record, f) for f in range(record.frames)] == [
        f"cove: step {s}, model time {s * 2.5:g} s, {n:,} particles" for s, n in zip((0, 3, 6), record.counts.tolist())
    ]
    assert pictures.caption(record, -1, seed=True).endswith(", seed 2")
    gif = pictures.save_gif(record, tmp_path / "run.gif", scale=4)
    bands = []
    with Image.open(gif) as image:
        assert image.size == (400, 20 + 400 + 34)
        for frame in range(record.frames):
            image.seek(frame)
            indices = pictures.picture_indices(record, frame, scale=4)
            assert np.array_equal(np.asarray(image.convert("RGB")), pictures.PALETTE[indices])
            bands.append(indices[:20])
    assert all((band == pictures.TEXT).sum() > 50 for band in bands), "each frame has its caption"
    assert len({band.tobytes() for band in bands}) == 3, "the caption changes with the step"
    bar = pictures.picture_indices(record, 0, scale=4)[20 + 400 :]
    ramp = bar[8]
    levels = ramp[(ramp >= pictures.FIRST_LEVEL)]
    assert levels[0] == pictures.FIRST_LEVEL and levels[-1] == 255 and np.all(np.diff(levels.astype(int)) >= 0)
    assert (bar[14:] == pictures.TEXT).sum() > 20, "the colour bar has its labels"


@pytest.mark.parametrize("vmax", [0.0, -1.0, float("nan"), float("inf")])
def test_a_colour_scale_that_is_not_positive_is_refused(vmax):
    record = run(Scenario(map="cove", sources=[(30, 80)], seed=2, steps=1), every=1)
    with pytest.raises(ValueError, match="vmax must be a positive finite number"):
        pictures.picture_indices(record, vmax=vmax)


def test_pictures_stay_small(tmp_path):
    record = run(Scenario(map="bay", sources=[(70, 90), (110, 60), (120, 125)], seed=0, steps=200), every=1)
    png = pictures.save_png(record, tmp_path / "bay.png")
    gif = pictures.save_gif(record, tmp_path / "bay.gif")
    assert png.stat().st_size < 40_000
    assert gif.stat().st_size < 3_500 * record.frames


# -- captions that fit, ensembles on the globe, the particles over time -----------------------------


@pytest.mark.parametrize("width", [320, 400, 900])
@pytest.mark.parametrize("text", [
    "a rather long name for this spill trial (dover-strait): 2026-03-01 12:00 UTC (+12 h), step 4, 1,234 particles, seed 7",
    "short: step 1",
    "x" * 200,  # one word wider than any picture
])
def test_captions_are_wrapped_to_fit_never_cut(width, text):
    lines = pictures.caption_lines(text, width)
    assert all(pictures._text_width(line) <= width - 2 * pictures._MARGIN for line in lines)
    assert "".join(lines).replace(" ", "") == text.replace(" ", "")  # nothing lost
    band = pictures._text_band(text, width, pictures._CAPTION)
    assert band.shape == (pictures._CAPTION * len(lines), width)


def _text_inside(figure) -> list[str]:
    """The texts of a drawn figure that reach outside it: the titles, labels, tick labels (those drawn)
    and legend of every axes, and the figure's own texts."""
    from matplotlib.text import Text

    figure.canvas.draw()
    renderer = figure.canvas.get_renderer()
    box = figure.bbox
    texts = [t for t in figure.findobj(Text) if t.get_visible() and t.get_text()]
    for axes in figure.axes:  # ticks beyond the axis limits are kept but never drawn
        drawn = {id(t) for axis in (axes.xaxis, axes.yaxis) for tick in axis._update_ticks()
                 for t in (tick.label1, tick.label2)}
        ticks = {id(t) for axis in (axes.xaxis, axes.yaxis) for t in axis.get_ticklabels(which="both")}
        texts = [t for t in texts if id(t) not in ticks or id(t) in drawn]
    outside = []
    for text in texts:
        extent = text.get_window_extent(renderer)
        if extent.x0 < box.x0 - 1 or extent.x1 > box.x1 + 1 or extent.y0 < box.y0 - 1 or extent.y1 > box.y1 + 1:
            outside.append(text.get_text())
    return outside


@pytest.fixture(scope="module")
def region_ensemble():
    pytest.importorskip("matplotlib")
    from kalvora_tools.ensemble.result import run_ensemble
    from kalvora_tools.ensemble.spec import Ensemble

    scenario = Scenario(region="dover-strait", sources_deg=[(51.0, 1.45)], steps=6, start="2026-03-01T06:00Z")
    return run_ensemble(Ensemble(scenario, members=3), executor="serial", progress=False)


@pytest.mark.parametrize("dpi", [50, 100, 200])
def test_an_ensembles_picture_on_the_globe_has_degrees_the_date_and_every_text_inside(region_ensemble, dpi):
    name = "a long trial name that once ran off the edge of the picture"
    figure = pictures.probability_figure(region_ensemble, dpi=dpi, name=name)
    (axes, *_) = figure.axes
    assert axes.get_xlabel() == "longitude" and axes.get_ylabel() == "latitude"
    assert all(t.get_text().endswith("\N{DEGREE SIGN}N") for t in axes.get_yticklabels())
    assert "2026-03-01 06:01 UTC" in axes.get_title()  # step 6 of 10 s
    assert _text_inside(figure) == []


@pytest.mark.parametrize("dpi", [50, 100, 200])
def test_a_region_runs_picture_keeps_its_caption_inside(tmp_path, dpi):
    pytest.importorskip("matplotlib")
    record = run(Scenario(region="dover-strait", sources_deg=[(51.0, 1.45)], steps=3, start="2026-03-01T06:00Z"))
    name = "a long trial name that once ran off the edge of the picture"
    figure = pictures.geo_figure(record, record.scenario.geo_map(), dpi=dpi, name=name)
    assert "2026-03-01 06:00 UTC" in figure.axes[0].get_title()
    assert _text_inside(figure) == []


def test_an_ensembles_gif_frames_carry_the_date_and_a_colour_bar_of_probability(region_ensemble, tmp_path):
    from PIL import Image

    file = pictures.save_ensemble_gif(region_ensemble, tmp_path / "e.gif")
    with Image.open(file) as image:
        assert image.n_frames == region_ensemble.frames
        sizes = set()
        for frame in range(image.n_frames):
            image.seek(frame)
            sizes.add(image.size)
        first = np.asarray(image.convert("P"))
    assert len(sizes) == 1
    rows, cols = region_ensemble.grid.shape
    scale = pictures.gif_scale((rows, cols))
    assert first.shape[0] > rows * scale + pictures._BAR + pictures._CAPTION  # a caption, a line of degrees, the bar
    assert "2026-03-01 06:01 UTC" in pictures.ensemble_caption(region_ensemble, -1)
    assert pictures.degrees_text(region_ensemble.ensemble.scenario.geo_map().grid).startswith("north 51.3")


def _series_dataset(**extra):
    seconds = np.array([0.0, 5400.0, 10800.0])
    data = {"particles_alive": ("time", np.array([3, 40, 60]))}
    data.update({name: ("time", np.asarray(values)) for name, values in extra.items()})
    return xr.Dataset(data, coords={"elapsed_time": ("time", seconds)}, attrs={"map_name": "bay"})


xr = pytest.importorskip("xarray")


@pytest.mark.parametrize(("extra", "labels"), [
    ({}, ["afloat"]),  # a file of today: the particles alive are those afloat
    ({"particles_released": [3, 50, 80], "particles_afloat": [3, 40, 60], "particles_stranded": [0, 6, 12],
      "particles_gone": [0, 4, 8]}, ["released", "afloat", "stranded", "gone"]),
])
def test_the_time_series_draws_what_the_file_has(extra, labels):
    pytest.importorskip("matplotlib")
    dataset = _series_dataset(**extra)
    figure = pictures.timeseries_figure(dataset)
    (axes,) = figure.axes
    assert [t.get_text() for t in axes.get_legend().get_texts()] == labels
    afloat = dict(zip([line.get_label() for line in axes.get_lines()], axes.get_lines()))["afloat"]
    np.testing.assert_array_equal(afloat.get_ydata(), [3, 40, 60])
    np.testing.assert_array_equal(afloat.get_xdata(), [0.0, 1.5, 3.0])  # hours since the release
    assert axes.get_xlabel() == "hours since the release"
    assert _text_inside(figure) == []

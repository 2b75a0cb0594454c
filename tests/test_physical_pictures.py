"""Pictures of runs in physical units: the colour scale is fitted to the plume and reads particles per km²;
runs in cell units keep the share of the cell cap, 0 to 1."""

from __future__ import annotations

import numpy as np
import pytest

from kalvora_tools.outputs import pictures
from kalvora_tools.releases import Release
from kalvora_tools.run import run
from kalvora_tools.scenario import Scenario

pytest.importorskip("matplotlib")
pytest.importorskip("PIL")

CELL_KM = 0.5  # the Dover Strait region's cells


@pytest.fixture(scope="module")
def physical():
    """500 particles released mid-strait, spreading for 3 h: far from any cap, as every physical run."""
    scenario = Scenario(region="dover-strait", dt="15min", duration="3h", start="2026-03-01T00:00Z", seed=2,
                        release=[Release(at=(51.0, 1.45), particles=500)])
    return run(scenario, every=4)


@pytest.fixture(scope="module")
def cells():
    """The same place in cell units: a source emitting up to the cell cap."""
    return run(Scenario(region="dover-strait", sources_deg=[(51.0, 1.45)], steps=20, seed=2), every=5)


def colour_bar(record, **options):
    figure = pictures.geo_figure(record, record.scenario.geo_map(), **options)
    bar = figure.axes[-1]
    return bar.get_ylabel(), bar.get_ylim()


def per_km2(record, frame):
    return float(np.nanmax(record.density[frame])) * record.scenario.cap / CELL_KM**2


def test_a_physical_runs_png_reads_particles_per_km2_on_a_scale_fitted_to_the_plume(physical):
    label, (low, top) = colour_bar(physical)
    assert label == "particles per km² (smoothed)"
    highest = per_km2(physical, -1)
    assert low == 0.0 and highest <= top <= 2.5 * highest
    # the density times the particles the run can hold is a count: the grid holds the particles afloat
    total = float(np.nansum(physical.density[-1])) * physical.scenario.cap
    assert total == pytest.approx(physical.counts[-1], rel=0.02)


@pytest.mark.parametrize("which, options, expected", [
    ("cells", {}, (1.0, pictures.DENSITY_LABEL)),
    ("cells", {"vmax": 0.5}, (0.5, pictures.DENSITY_LABEL)),
    ("physical", {"vmax": 0.25}, (0.25, pictures.DENSITY_LABEL)),  # a scale asked for is kept
])
def test_a_scale_of_the_cell_cap_where_the_run_is_in_cell_units_or_one_is_asked(request, which, options, expected):
    label, (low, top) = colour_bar(request.getfixturevalue(which), **options)
    assert (top, label) == expected and low == 0.0


def map_levels(indices):
    """The colour levels drawn on the map of a picture's palette indices (the bar's ramp left out)."""
    return indices[: -pictures._BAR][indices[: -pictures._BAR] >= pictures.FIRST_LEVEL]


def test_a_physical_runs_gif_frames_each_show_their_plume_in_strong_colours(physical, tmp_path):
    from PIL import Image

    # every frame fitted to its own plume (rounded up at most 2.5 times) reaches the strong colours,
    # the later, spread-out ones as well as the release in one cell
    gif = pictures.save_gif(physical, tmp_path / "run.gif")
    with Image.open(gif) as image:
        assert image.n_frames == physical.frames
    for frame in range(physical.frames):
        top = int(map_levels(pictures.picture_indices(physical, frame)).max())
        assert top >= pictures.FIRST_LEVEL + pictures.LEVELS / 2.5 - 1
    # on the scale of the cell cap the last frame is a faint tint
    assert not (map_levels(pictures.picture_indices(physical, -1, vmax=1.0)) >= pictures.STRONG).any()


def test_a_cell_unit_runs_picture_is_unchanged_by_the_physical_scale(cells):
    assert np.array_equal(pictures.picture_indices(cells, -1), pictures.picture_indices(cells, -1, vmax=1.0))


@pytest.mark.parametrize("backward, expected", [
    (False, "2026-03-01 21:00 UTC (+3 h), step 12"),
    (True, "2026-03-01 15:00 UTC (-3 h), step 12"),  # back in time: before the start, never the day after
])
def test_a_captions_date_runs_the_way_the_run_does(backward, expected):
    scenario = Scenario(region="dover-strait", dt="15min", duration="3h", start="2026-03-01T18:00Z", seed=2,
                        backward=backward, release=[Release(at=(51.0, 1.45), particles=50)])
    record = run(scenario, every=12)
    assert expected in pictures.caption(record, -1)


def test_a_long_caption_is_broken_between_its_parts_and_keeps_every_label_inside():
    from test_tools_render import _text_inside

    scenario = Scenario(region="dover-strait", dt="15min", duration="12h", start="2026-03-01T18:00Z", backward=True,
                        release=[Release(at=(51.05, 1.55), particles=100, radius=2000.0)])
    record = run(scenario, every=48)
    figure = pictures.geo_figure(record, scenario.geo_map(), name="found")
    # the caption of the gallery's backward run, once wide enough to push the latitude label off the figure
    assert figure.axes[0].get_title() == (
        "found (dover-strait): 2026-03-01 06:00 UTC (-12 h), step 48, 100 particles,\nseed 0")
    assert _text_inside(figure) == []
    assert figure.axes[-1].get_ylabel() == "origin: particles per km² (smoothed)"

"""Pictures of runs and ensembles: RGB frames by NumPy colour lookup, PNGs and animated GIFs with a caption
and a colour bar, and latitude/longitude axes for maps on the globe.

A frame is built as palette indices (land, water, particle, source, background, text, a transparent entry
for the GIF and a 249-level perceptual colour ramp for the smoothed density) and coloured through one
table, so rendering a 300 x 300 step costs about a millisecond, and the same indices feed the PNG and the
GIF without any colour quantisation. Pictures are drawn with Pillow alone: a caption (map, step, model
time = step x dt in seconds or, for a run with a real start, the date, particles) above the map, wrapped to
the picture's width so it is never cut off, on a map on the globe a line giving its edges in degrees, and a
colour bar with its quantity below it. Particles are drawn as
dots of at least 2 x 2 pixels in a dark colour, so they stay visible on water and on the faint part of
the ramp whatever the map's size; where the density shows at full strength the dots give way to it
(one pixel per particle on cells of 4 pixels or more), so the densest cells keep their colour. An
ensemble's PNG shows the probability of presence on a scale fitted to its data, with contour lines where
reached, in degrees on a map on the globe; its GIF, the probability over time with the same captions and bar
as a run's. ``timeseries_figure`` draws the particles over time from a run's dataset.
"""

from __future__ import annotations

import datetime
import functools
import math
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from kalvora_tools.budget import picture_shape
from kalvora_tools.outputs.files import atomic_path

if TYPE_CHECKING:
    import kalvora
    from kalvora_tools.ensemble.result import EnsembleResult
    from kalvora_tools.places.grid import GeoGrid, GeoMap
    from kalvora_tools.run import RunRecord
    from kalvora_tools.scenario import Scenario

__all__ = [
    "VIRIDIS",
    "PALETTE",
    "LAND",
    "WATER",
    "PARTICLE",
    "SOURCE",
    "BACKGROUND",
    "TEXT",
    "CLEAR",
    "LEVELS",
    "STRONG",
    "particle_dot",
    "title",
    "model_time",
    "caption",
    "picture_indices",
    "frame_indices",
    "render_frame",
    "render_state",
    "render_record",
    "save_png",
    "save_gif",
    "probability_figure",
    "save_ensemble_png",
    "save_ensemble_gif",
    "ensemble_caption",
    "degrees_text",
    "caption_lines",
    "decorate_axes",
    "geo_figure",
    "CONTOURS",
    "SERIES",
    "time_unit",
    "particle_series",
    "timeseries_figure",
    "save_timeseries_png",
]

# viridis sampled at 256 entries, as hex RGB triplets; baked so frames look the same everywhere
_VIRIDIS_HEX = (
    "44015444025645045745055946075a46085c460a5d460b5e470d60470e61471063471164471365481467481668481769"
    "48186a481a6c481b6d481c6e481d6f481f70482071482173482374482475482576482677482878482979472a7a472c7a"
    "472d7b472e7c472f7d46307e46327e46337f463480453581453781453882443983443a83443b84433d84433e85423f85"
    "4240864241864142874144874045884046883f47883f48893e49893e4a893e4c8a3d4d8a3d4e8a3c4f8a3c508b3b518b"
    "3b528b3a538b3a548c39558c39568c38588c38598c375a8c375b8d365c8d365d8d355e8d355f8d34608d34618d33628d"
    "33638d32648e32658e31668e31678e31688e30698e306a8e2f6b8e2f6c8e2e6d8e2e6e8e2e6f8e2d708e2d718e2c718e"
    "2c728e2c738e2b748e2b758e2a768e2a778e2a788e29798e297a8e297b8e287c8e287d8e277e8e277f8e27808e26818e"
    "26828e26828e25838e25848e25858e24868e24878e23888e23898e238a8d228b8d228c8d228d8d218e8d218f8d21908d"
    "21918c20928c20928c20938c1f948c1f958b1f968b1f978b1f988b1f998a1f9a8a1e9b8a1e9c891e9d891f9e891f9f88"
    "1fa0881fa1881fa1871fa28720a38620a48621a58521a68522a78522a88423a98324aa8325ab8225ac8226ad8127ad81"
    "28ae8029af7f2ab07f2cb17e2db27d2eb37c2fb47c31b57b32b67a34b67935b77937b87838b9773aba763bbb753dbc74"
    "3fbc7340bd7242be7144bf7046c06f48c16e4ac16d4cc26c4ec36b50c46a52c56954c56856c66758c7655ac8645cc863"
    "5ec96260ca6063cb5f65cb5e67cc5c69cd5b6ccd5a6ece5870cf5773d05675d05477d1537ad1517cd2507fd34e81d34d"
    "84d44b86d54989d5488bd6468ed64590d74393d74195d84098d83e9bd93c9dd93ba0da39a2da37a5db36a8db34aadc32"
    "addc30b0dd2fb2dd2db5de2bb8de29bade28bddf26c0df25c2df23c5e021c8e020cae11fcde11dd0e11cd2e21bd5e21a"
    "d8e219dae319dde318dfe318e2e418e5e419e7e419eae51aece51befe51cf1e51df4e61ef6e620f8e621fbe723fde725"
)
VIRIDIS: NDArray[np.uint8] = np.frombuffer(bytes.fromhex(_VIRIDIS_HEX), dtype=np.uint8).reshape(256, 3)
"""The viridis colour map sampled at 256 entries, (256, 3) RGB bytes, baked so frames look alike everywhere."""

LAND = 0
"""The palette index of a land cell."""
WATER = 1
"""The palette index of a water cell without particles."""
PARTICLE = 2
"""The palette index of a particle's dot."""
SOURCE = 3
"""The palette index of a source's marker."""
BACKGROUND = 4
"""The palette index of the caption band's and the scale bar's background."""
TEXT = 5
"""The palette index of the caption's text and the scale bar's lines."""
# never drawn: in the GIF it marks the pixels a frame leaves as the previous frame had them (transparent)
CLEAR = 6
"""The palette index a GIF frame leaves as the previous frame had it (transparent; never drawn)."""
FIRST_LEVEL = 7
LEVELS = 256 - FIRST_LEVEL  # colour levels for density in (0, vmax]
"""The number of colour levels for a density in (0, vmax]."""
PALETTE: NDArray[np.uint8] = np.empty((256, 3), dtype=np.uint8)
"""The 256 RGB colours of a frame's palette indices: the six named ones, clear, then the density levels."""
PALETTE[LAND] = (221, 206, 168)
PALETTE[WATER] = (205, 226, 240)
# near black: the colour with the most contrast against both the water and every level of the ramp
PALETTE[PARTICLE] = (20, 20, 20)
PALETTE[SOURCE] = (214, 39, 40)
PALETTE[BACKGROUND] = (255, 255, 255)
PALETTE[TEXT] = (30, 30, 30)
PALETTE[CLEAR] = (255, 0, 255)
# Low densities fade into the water colour, so the faint edge of a plume reads as a tint rather
# than as a dark box around it; from a fifth of the cap on, the colour map shows at full strength.
_fraction = np.arange(1, LEVELS + 1, dtype=np.float64) / LEVELS
_opacity = np.sqrt(np.clip(_fraction / 0.2, 0.0, 1.0))[:, None]
_map = VIRIDIS[np.round(np.linspace(0, 255, LEVELS)).astype(np.intp)].astype(np.float64)
PALETTE[FIRST_LEVEL:] = np.round(_opacity * _map + (1.0 - _opacity) * PALETTE[WATER]).astype(np.uint8)
# the first palette index at which the ramp shows at full strength (a fifth of the scale and up)
STRONG = FIRST_LEVEL + int(np.argmax(_opacity[:, 0] >= 1.0))
"""The first palette index at which the colour ramp shows at full strength (a fifth of the scale and up)."""
# cells at least this many pixels across show a particle on a strong colour as one pixel
DOT_INSIDE = 4
_padded = np.zeros((256, 4), dtype=np.uint8)
_padded[:, :3] = PALETTE
# the palette as one 32-bit word per colour, bytes in the order R, G, B, 0 in memory
_PALETTE_WORDS: NDArray[np.uint32] = _padded.view(np.uint32).ravel()


def frame_indices(
    grid: ArrayLike,
    density: ArrayLike,
    positions: ArrayLike | None = None,
    sources: ArrayLike | None = None,
    *,
    vmax: float = 1.0,
    scale: int = 1,
    dot: int = 1,
    shape: tuple[int, int] | None = None,
) -> NDArray[np.uint8]:
    """Palette indices of a frame, shape (X * scale, Y * scale), or ``shape`` pixels when given (each
    pixel shows the cell under its corner, so a map is sampled down or stretched as needed; a ``shape``
    that is a whole multiple of the map's gives the same frame as that ``scale``).

    ``grid`` is the map (1 water) and ``density`` the smoothed density, both indexed [x, y];
    ``positions`` are (n, 2) particle positions (x, y) in cell units, drawn as ``dot`` x ``dot`` pixels
    around the pixel each falls in, and ``sources`` (n, 2) cells marked by a cross. Marks are drawn on
    water only, so land keeps its colour and the coastline stays readable.
    """
    check_vmax(vmax)
    water = np.asarray(grid) == 1
    values = np.asarray(density, dtype=np.float64)
    if values.shape != water.shape:
        raise ValueError(f"density shape {values.shape} differs from the map shape {water.shape}")
    if scale < 1:
        raise ValueError(f"scale must be 1 or more, not {scale}")
    if dot < 1:
        raise ValueError(f"dot must be 1 or more, not {dot}")
    # land and water first; colour levels only where there is density (a plume is a small part of a map)
    index: NDArray[np.uint8] = np.asarray(water, dtype=np.uint8)  # WATER is 1 and LAND is 0
    hot = np.flatnonzero(water.ravel() & (values.ravel() > 0.0))
    levels = np.clip(np.ceil(values.ravel()[hot] * (LEVELS / vmax)), 1, LEVELS).astype(np.uint8)
    index.ravel()[hot] = levels + np.uint8(FIRST_LEVEL - 1)
    map_rows, map_cols = index.shape
    rows, cols = (map_rows * scale, map_cols * scale) if shape is None else shape
    if rows < 1 or cols < 1:
        raise ValueError(f"a frame needs at least one pixel each way, not {rows} x {cols}")
    # the cell under each pixel row and column
    row_of = (np.arange(rows, dtype=np.intp) * map_rows) // rows
    col_of = (np.arange(cols, dtype=np.intp) * map_cols) // cols
    if (rows, cols) != (map_rows, map_cols):
        index = index[row_of[:, None], col_of[None, :]]
    # pixels per cell along each axis (below 1 where the map is sampled down)
    along_r, along_c = rows / map_rows, cols / map_cols

    def on_water(r: NDArray[np.intp], c: NDArray[np.intp]) -> NDArray[np.bool_]:
        wet: NDArray[np.bool_] = water[row_of[r], col_of[c]]
        return wet

    if positions is not None:
        points = np.asarray(positions, dtype=np.float64).reshape(-1, 2)
        points = points[np.isfinite(points).all(axis=1)]
        r0 = np.clip(np.floor(points[:, 0] * along_r), 0, rows - 1).astype(np.intp)
        c0 = np.clip(np.floor(points[:, 1] * along_c), 0, cols - 1).astype(np.intp)
        # Dots cover water and the faint part of the ramp only: where the density shows at full strength
        # it already says that particles are there, and whole dots would hide the densest cells. On cells
        # of at least DOT_INSIDE pixels a particle there is one pixel, so most of the cell keeps its colour.
        strong = index >= STRONG
        for dr in range(-((dot - 1) // 2), dot // 2 + 1):
            for dc in range(-((dot - 1) // 2), dot // 2 + 1):
                r = np.clip(r0 + dr, 0, rows - 1)
                c = np.clip(c0 + dc, 0, cols - 1)
                drawn = on_water(r, c) & ~strong[r, c]
                index[r[drawn], c[drawn]] = PARTICLE
        if min(along_r, along_c) >= DOT_INSIDE:
            inside = on_water(r0, c0) & strong[r0, c0]
            index[r0[inside], c0[inside]] = PARTICLE
    if sources is not None:
        cells = np.asarray(sources, dtype=np.int64).reshape(-1, 2)
        arm = max(1, int(min(along_r, along_c)))
        for x, y in cells:
            cr, cc = int((x + 0.5) * along_r), int((y + 0.5) * along_c)
            for dr, dc in [(0, 0)] + [(s * k, 0) for k in range(1, arm + 1) for s in (-1, 1)] + [
                (0, s * k) for k in range(1, arm + 1) for s in (-1, 1)
            ]:
                pr, pc = cr + dr, cc + dc
                if 0 <= pr < rows and 0 <= pc < cols and water[row_of[pr], col_of[pc]]:
                    index[pr, pc] = SOURCE
    return index


def render_frame(
    grid: ArrayLike, density: ArrayLike, positions: ArrayLike | None = None, sources: ArrayLike | None = None,
    **options: Any,
) -> NDArray[np.uint8]:
    """An RGB uint8 frame of shape (X * scale, Y * scale, 3), or ``shape`` + (3,); ``options`` (``vmax``,
    ``scale``, ``dot``, ``shape``) and the rest as for ``frame_indices``.

    The frame is a strided view of a 4-byte-per-pixel image (``numpy.ascontiguousarray`` packs it).
    """
    index = frame_indices(grid, density, positions, sources, **options)
    # one 4-byte word per pixel gathers many times faster than three bytes; the view drops the padding
    return np.take(_PALETTE_WORDS, index).view(np.uint8).reshape(*index.shape, 4)[..., :3]


def render_state(
    sim: kalvora.kalvora, grid: ArrayLike, *, particles: bool = True, vmax: float = 1.0, scale: int = 1
) -> NDArray[np.uint8]:
    """The RGB frame of a simulator's current state (it must have been reset)."""
    return render_frame(
        grid,
        sim.get_normalized_density(True),
        sim.contamination_position.T if particles else None,
        sim.source_points.T,
        vmax=vmax,
        scale=scale,
    )


def render_record(
    record: RunRecord, frame: int = -1, *, particles: bool = True, vmax: float = 1.0, scale: int = 1
) -> NDArray[np.uint8]:
    """The RGB frame of kept frame ``frame`` of a run record."""
    frame = check_frame(record, frame)
    return render_frame(
        record.grid,
        record.density[frame],
        record.positions_at(frame) if particles else None,
        record.sources,
        vmax=vmax,
        scale=scale,
    )


def check_vmax(vmax: float) -> None:
    """The top of the colour scale must be a positive finite number (0 would divide by zero, NaN
    would colour every cell the same)."""
    if isinstance(vmax, bool) or not isinstance(vmax, (int, float, np.integer, np.floating)):
        raise TypeError(f"vmax must be a number, not {type(vmax).__name__}")
    if not (math.isfinite(vmax) and vmax > 0):
        raise ValueError(f"vmax must be a positive finite number, not {vmax!r}")


def check_frame(record: RunRecord, frame: int) -> int:
    """The index of kept frame ``frame`` (negative counts from the end); ValueError for a record
    without frames, IndexError for a frame it does not have."""
    if record.frames == 0:
        raise ValueError("the record has no frames to draw")
    if not -record.frames <= frame < record.frames:
        raise IndexError(f"frame {frame} is out of range for a record of {record.frames} frames")
    return frame % record.frames


def gif_scale(shape: tuple[int, ...]) -> int:
    """Pixels per cell for animations: larger for small maps, so every map gives a readable GIF."""
    return max(1, 400 // max(shape))


def png_scale(shape: tuple[int, ...]) -> int:
    """Pixels per cell for the PNG: the map's long side at about 600 pixels, or more for small maps."""
    return max(1, 600 // max(shape))


def _png_shape(rows: int, cols: int) -> tuple[int, int]:
    """The PNG's map in pixels: the long side near 600 pixels (more pixels per cell on small maps), at
    most 900, and no side more than four times the other."""
    return picture_shape(rows, cols, target=600, most=900)


def particle_dot(scale: int) -> int:
    """The side in pixels of a particle's dot at ``scale`` pixels per cell: never below 2 pixels, so a
    particle stays visible on large maps, and half a cell on small ones."""
    return max(2, (scale + 1) // 2)


# the caption above a picture and the colour bar below it, in pixels
_FONT_SIZE = 12
_CAPTION = 20
_BAR = 34
_MIN_WIDTH = 320
DENSITY_LABEL = "smoothed density / cell cap"
PER_KM2_LABEL = "particles per km² (smoothed)"
PER_CELL_LABEL = "particles per cell (smoothed)"


def _nice_ceiling(value: float) -> float:
    """The smallest of 1, 2, 2.5, 5 times a power of ten that is at least ``value`` (> 0)."""
    power = 10.0 ** math.floor(math.log10(value))
    for step in (1.0, 2.0, 2.5, 5.0, 10.0):
        if step * power >= value * (1.0 - 1e-12):
            return step * power
    return 10.0 * power


def _density_scale(record: RunRecord, frame: int, vmax: float | None) -> tuple[float, float, str]:
    """How a picture colours the density of kept frame ``frame``: the top of the colour ramp in density units, the
    number written at the top of the colour bar and the bar's label. A run in cell units is coloured as a
    share of the cell cap, 0 to ``vmax`` (1 unless asked). In a run in physical units no cap binds, so the
    density (count / the particles the run can hold) is tiny everywhere; there the ramp is fitted to the
    frame's highest density, rounded up, and the bar reads particles per km² (per cell off the globe)."""
    scenario = record.scenario
    if vmax is not None or not scenario.physical:
        top = 1.0 if vmax is None else float(vmax)
        return top, top, DENSITY_LABEL
    from kalvora_tools.summary import cell_km_of

    cell_km = cell_km_of(scenario)
    per_density = float(scenario.cap) / (cell_km * cell_km if cell_km else 1.0)
    label = PER_KM2_LABEL if cell_km else PER_CELL_LABEL
    if scenario.backward:  # particles run back from the observation: their density maps where it came from
        label = "origin: " + label
    highest = float(np.nanmax(record.density[frame], initial=0.0))
    shown = _nice_ceiling(highest * per_density) if highest > 0.0 else _nice_ceiling(per_density)
    return shown / per_density, shown, label


@functools.lru_cache(maxsize=4)
def _font(size: int) -> Any:
    from PIL import ImageFont

    try:
        return ImageFont.load_default(size=size)
    except (TypeError, AttributeError, OSError, ImportError):  # older Pillow, or no FreeType: the bitmap font
        return ImageFont.load_default()


@functools.lru_cache(maxsize=512)
def _glyph(char: str, height: int) -> NDArray[np.bool_]:
    """The pixels of one character, as wide as its advance; captions are laid out from these, which is
    many times faster than asking the font to render each caption."""
    from PIL import Image, ImageDraw

    font = _font(_FONT_SIZE)
    width = max(1, math.ceil(font.getlength(char)))
    image = Image.new("1", (width, height), 0)
    draw = ImageDraw.Draw(image)
    draw.fontmode = "1"
    draw.text((0, (height - _FONT_SIZE) // 2), char, fill=1, font=font)
    return np.asarray(image, dtype=bool)


def _text_width(text: str) -> int:
    return sum(_glyph(char, _CAPTION).shape[1] for char in text)


def caption_lines(text: str, width: int) -> list[str]:
    """``text`` broken between words (a word too long alone, between characters) into lines that fit
    ``width`` pixels with the margins, so a caption is never cut off whatever the picture's size."""
    room = max(1, width - 2 * _MARGIN)
    lines: list[str] = []
    line = ""
    for word in text.split(" "):
        candidate = f"{line} {word}" if line else word
        if _text_width(candidate) <= room:
            line = candidate
            continue
        if line:
            lines.append(line)
        line = word
        while _text_width(line) > room and len(line) > 1:  # a word wider than the picture alone
            cut = len(line) - 1
            while cut > 1 and _text_width(line[:cut]) > room:
                cut -= 1
            lines.append(line[:cut])
            line = line[cut:]
    lines.append(line)
    return lines


_MARGIN = 6


def _text_band(text: str, width: int, height: int) -> NDArray[np.uint8]:
    """The caption as palette indices, one line of ``height`` pixels per line of ``caption_lines``."""
    lines = caption_lines(text, width)
    band = np.full((height * len(lines), width), BACKGROUND, dtype=np.uint8)
    for row, line in enumerate(lines):
        left = _MARGIN
        part = band[row * height : (row + 1) * height]
        for char in line:
            glyph = _glyph(char, height)
            room = min(glyph.shape[1], width - left)
            if room <= 0:
                break
            part[:, left : left + room][glyph[:, :room]] = TEXT
            left += glyph.shape[1]
    return band


@functools.lru_cache(maxsize=8)
def _colour_bar(width: int, vmax: float, label: str = DENSITY_LABEL) -> NDArray[np.uint8]:
    from PIL import Image, ImageDraw

    band = Image.new("P", (width, _BAR), BACKGROUND)
    draw = ImageDraw.Draw(band)
    draw.fontmode = "1"
    left, right, top, bottom = 6, width - 6, 4, 13
    ramp = FIRST_LEVEL + np.floor(np.linspace(0, LEVELS - 1, right - left)).astype(np.uint8)
    pixels = np.array(band, dtype=np.uint8)
    pixels[top:bottom, left:right] = ramp
    pixels[top - 1, left - 1 : right + 1] = pixels[bottom, left - 1 : right + 1] = TEXT
    pixels[top - 1 : bottom + 1, left - 1] = pixels[top - 1 : bottom + 1, right] = TEXT
    band = Image.fromarray(pixels, mode="P")
    draw = ImageDraw.Draw(band)
    draw.fontmode = "1"
    font = _font(_FONT_SIZE)
    draw.text((left, bottom + 3), "0", fill=TEXT, font=font)
    draw.text((right, bottom + 3), f"{vmax:g}", fill=TEXT, font=font, anchor="ra" if hasattr(font, "getbbox") else None)
    # the small bitmap font has no superscripts: km² is written km2
    draw.text(((left + right) // 2, bottom + 3), label.replace("²", "2"), fill=TEXT, font=font,
              anchor="ma" if hasattr(font, "getbbox") else None)
    return np.asarray(band, dtype=np.uint8)


def title(scenario: Scenario, name: str | None = None) -> str:
    """What a picture is called: the run's ``name`` (``--name``) when given, followed by the map's name in
    brackets when the map has one of its own ("trial (bay)"; a box or an array map has none); else the
    map's name."""
    if name is None or name == scenario.map_name:
        return scenario.map_name
    # a box or an array map has no name of its own
    anonymous = scenario.region is not None and not isinstance(scenario.region, str) or (
        scenario.region is None and isinstance(scenario.map, np.ndarray))
    return name if anonymous else f"{name} ({scenario.map_name})"


def model_time(step: int, dt: float) -> str:
    """"model time 1200 s": step x dt, with dt read as seconds (the model has no other unit of time)."""
    return f"model time {step * float(dt):g} s"


def _when(scenario: Scenario, step: int) -> str:
    """"2026-03-01 12:00 UTC (+12 h), step 4" for a run with a real start, else "step 4, model time 40 s"."""
    from kalvora_tools.forcing.plan import start_of

    start = start_of(scenario)
    seconds = step * float(scenario.dt)
    if start is None:
        return f"step {step}, {model_time(step, scenario.dt)}"
    when = (start + datetime.timedelta(seconds=seconds)).strftime("%Y-%m-%d %H:%M UTC")
    return f"{when} (+{seconds / 3600.0:.4g} h), step {step}"


def caption(record: RunRecord, frame: int = -1, *, seed: bool = False, name: str | None = None) -> str:
    """"bay: step 120, model time 1200 s, 842 particles": the kept frame's step, model time (step x dt)
    and particles; ``name`` as in ``title``."""
    step = int(record.steps[frame])
    if record.start is not None:
        # a run with a real start: its date and time (UTC) and the hours from the start, which a backward
        # run counts back (-12 h)
        seconds = float(record.seconds[frame])
        when = (record.start + datetime.timedelta(seconds=seconds)).strftime("%Y-%m-%d %H:%M UTC")
        text = f"{title(record.scenario, name)}: {when} ({seconds / 3600.0:+.4g} h), step {step}, "
    else:
        text = f"{title(record.scenario, name)}: step {step}, {model_time(step, record.scenario.dt)}, "
    text += f"{int(record.counts[frame]):,} particles"
    return text + (f", seed {record.scenario.seed}" if seed else "")


def picture_indices(
    record: RunRecord,
    frame: int = -1,
    *,
    scale: int = 1,
    vmax: float | None = None,
    seed: bool = False,
    shape: tuple[int, int] | None = None,
    name: str | None = None,
    lines: int = 1,
) -> NDArray[np.uint8]:
    """Palette indices of a captioned picture of kept frame ``frame``: the caption (at least ``lines``
    lines, wrapped to fit), the map (``scale`` pixels per cell, or ``shape`` pixels; particles as dots of
    ``particle_dot`` pixels, sources as crosses), on a map on the globe a line giving its edges in degrees,
    and the colour bar. ``vmax`` is the top of the colour ramp: by default the cell cap in cell units and,
    in physical units, fitted to this frame with the bar in particles per km²."""
    frame = check_frame(record, frame)
    if vmax is not None:
        check_vmax(vmax)
    vmax, shown, label = _density_scale(record, frame, vmax)
    rows, cols = record.grid.shape
    pixels = (rows * scale, cols * scale) if shape is None else shape
    per_cell = max(1, int(min(pixels[0] / rows, pixels[1] / cols)))
    body = frame_indices(
        record.grid, record.density[frame], record.positions_at(frame), record.sources,
        vmax=vmax, shape=pixels, dot=particle_dot(per_cell),
    )
    geo_map = record.scenario.geo_map()
    below = degrees_text(geo_map.grid) if geo_map is not None else ""
    return _captioned(body, caption(record, frame, seed=seed, name=name), shown, label, lines=lines, below=below)


def _captioned(body: NDArray[np.uint8], text: str, vmax: float, label: str, *, lines: int = 1,
               below: str = "") -> NDArray[np.uint8]:
    """A map's palette indices with the caption above it (at least ``lines`` lines, so the frames of an
    animation keep one size), an optional line of text below it and the colour bar."""
    rows, cols = body.shape
    width = max(cols, _MIN_WIDTH)
    head = _text_band(text, width, _CAPTION)
    if head.shape[0] < lines * _CAPTION:
        head = np.vstack([head, np.full((lines * _CAPTION - head.shape[0], width), BACKGROUND, dtype=np.uint8)])
    foot = _text_band(below, width, _CAPTION) if below else np.zeros((0, width), dtype=np.uint8)
    picture = np.full((head.shape[0] + rows + foot.shape[0] + _BAR, width), BACKGROUND, dtype=np.uint8)
    picture[: head.shape[0]] = head
    left = (width - cols) // 2
    top = head.shape[0]
    picture[top : top + rows, left : left + cols] = body
    picture[top + rows : top + rows + foot.shape[0]] = foot
    picture[top + rows + foot.shape[0] :] = _colour_bar(width, vmax, label)
    return picture


def _palette_image(indices: NDArray[np.uint8]) -> Any:
    from PIL import Image

    image = Image.fromarray(indices, mode="P")
    image.putpalette(PALETTE.tobytes())
    return image


def save_gif(
    record: RunRecord,
    file: str | Path,
    *,
    scale: int | None = None,
    duration_ms: int = 60,
    vmax: float | None = None,
    name: str | None = None,
) -> Path:
    """Writes an animated GIF of the kept frames (looping), each with its caption (``name`` as in
    ``title``) and the colour bar; returns its path. The colours are as in ``picture_indices``: in physical
    units each frame is fitted to its own plume (a release in one cell would otherwise leave every later
    frame pale) and its colour bar gives its own top."""
    file = Path(file)
    check_frame(record, 0)
    if vmax is not None:
        check_vmax(vmax)
    rows, cols = record.grid.shape
    # a sensible size and aspect whatever the map's shape, unless a scale is asked for
    shape = picture_shape(rows, cols) if scale is None else (rows * scale, cols * scale)
    # each frame after the first stores only the pixels that changed; the rest is transparent over the
    # previous frame (kept, not disposed), which roughly halves both the encoding time and the file
    # as many caption lines as the longest caption of the run needs, so every frame has one size
    width = max(shape[1], _MIN_WIDTH)
    lines = max(len(caption_lines(caption(record, f, name=name), width)) for f in range(record.frames))
    images = []
    previous: NDArray[np.uint8] | None = None
    for frame in range(record.frames):
        indices = picture_indices(record, frame, shape=shape, vmax=vmax, name=name, lines=lines)
        stored = indices if previous is None else np.where(indices == previous, np.uint8(CLEAR), indices)
        images.append(_palette_image(stored))
        previous = indices
    with atomic_path(file) as tmp:
        images[0].save(
            tmp,
            format="GIF",
            save_all=True,
            append_images=images[1:],
            duration=duration_ms,
            loop=0,
            optimize=False,
            transparency=CLEAR,
            disposal=1,
        )
    return file


def save_png(
    record: RunRecord,
    file: str | Path,
    *,
    frame: int = -1,
    vmax: float | None = None,
    scale: int | None = None,
    dpi: int = 100,
    name: str | None = None,
) -> Path:
    """Writes a PNG of one kept frame (the last by default) with its caption (and the seed; ``name`` as in
    ``title``) and the colour bar; returns its path. A map on the globe gets a matplotlib figure with
    latitude and longitude axes and a scale bar (``dpi`` applies to it); any other map a Pillow picture at
    ``scale`` pixels per cell. The colours are as in ``picture_indices``."""
    file = Path(file)
    frame = check_frame(record, frame)
    if vmax is not None:
        check_vmax(vmax)
    geo_map = record.scenario.geo_map()
    if geo_map is not None:
        return _save_geo_png(record, file, geo_map, frame=frame, vmax=vmax, dpi=dpi, name=name)
    rows, cols = record.grid.shape
    # a sensible size and aspect whatever the map's shape, unless a scale is asked for
    shape = _png_shape(rows, cols) if scale is None else (rows * scale, cols * scale)
    image = _palette_image(picture_indices(record, frame, shape=shape, vmax=vmax, seed=True, name=name))
    with atomic_path(file) as tmp:
        image.save(tmp, format="PNG")
    return file


def _figure(image: NDArray[np.uint8], rows: int, cols: int, dpi: int) -> tuple[Any, Any]:
    """A matplotlib figure (drawn without a display) showing ``image`` over the map's cells."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    width = 6.4
    figure = Figure(figsize=(width, max(3.0, width * rows / cols * 0.85)), dpi=dpi, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.imshow(image, interpolation="nearest", origin="upper", extent=(-0.5, cols - 0.5, rows - 0.5, -0.5))
    return figure, axes


def _colour_bar_of(figure: Any, axes: Any, vmax: float, label: str) -> None:
    """Adds the colour bar of the density ramp, from 0 to ``vmax``."""
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import ListedColormap, Normalize

    colours = ListedColormap(PALETTE[FIRST_LEVEL:].astype(np.float64) / 255.0, name="kalvora")
    bar = figure.colorbar(ScalarMappable(Normalize(0.0, vmax), colours), ax=axes, shrink=0.85)
    bar.set_label(label)


def _write_figure(figure: Any, file: Path, dpi: int) -> Path:
    with atomic_path(file) as tmp:
        figure.savefig(tmp, format="png", dpi=dpi)
    return file


def _save_geo_png(
    record: RunRecord, file: Path, geo_map: GeoMap, *, frame: int, vmax: float | None, dpi: int, name: str | None
) -> Path:
    return _write_figure(geo_figure(record, geo_map, frame=frame, vmax=vmax, dpi=dpi, name=name), file, dpi)


def geo_figure(record: RunRecord, geo_map: GeoMap, *, frame: int = -1, vmax: float | None = None, dpi: int = 100,
               name: str | None = None) -> Any:
    """The matplotlib figure of a kept frame of a run on the globe: latitude and longitude axes, a scale
    bar, the caption (wrapped to the figure's width) and the colour bar of the density (scaled as in
    ``picture_indices``)."""
    frame = check_frame(record, frame)
    if vmax is not None:
        check_vmax(vmax)
    vmax, shown, label = _density_scale(record, frame, vmax)
    rows, cols = record.grid.shape
    pixels = _png_shape(rows, cols)
    image = render_frame(
        record.grid, record.density[frame], record.positions_at(frame), record.sources,
        vmax=vmax, shape=pixels, dot=particle_dot(max(1, int(min(pixels[0] / rows, pixels[1] / cols)))),
    )
    figure, axes = _figure(image, rows, cols, dpi)
    axes.set_xlim(-0.5, cols - 0.5)
    axes.set_ylim(rows - 0.5, -0.5)
    decorate_axes(axes, geo_map.grid)
    # a caption much wider than the map would push the latitude label off the figure: break it at 80 characters
    axes.set_title(_broken_at_commas(caption(record, frame, seed=True, name=name), 80), fontsize="medium", wrap=True)
    _colour_bar_of(figure, axes, shown, label)
    return figure


def _broken_at_commas(text: str, width: int) -> str:
    """``text`` on lines of at most ``width`` characters where it can be, broken after its commas."""
    lines = [""]
    for part in text.split(", "):
        joined = f"{lines[-1]}, {part}" if lines[-1] else part
        if len(joined) <= width or not lines[-1]:
            lines[-1] = joined
        else:
            lines[-1] += ","
            lines.append(part)
    return "\n".join(lines)


def _degrees(value: float, positive: str, negative: str) -> str:
    text = f"{abs(value):.4f}".rstrip("0").rstrip(".")
    return f"{text}\N{DEGREE SIGN}{positive if value >= 0 else negative}" if value != 0 else "0\N{DEGREE SIGN}"


def _nice_km(width_km: float) -> float:
    """A round length (1, 2 or 5 times a power of ten) near a fifth of ``width_km``."""
    target = width_km / 5.0
    power = 10.0 ** math.floor(math.log10(target))
    return max((m * power for m in (1.0, 2.0, 5.0) if m * power <= target), default=power)


def decorate_axes(axes: Any, grid: GeoGrid) -> None:
    """Latitude/longitude ticks and a scale bar in kilometres on axes that show the map in cell units
    (column y across, row x down, cell centres at whole numbers)."""
    from matplotlib.ticker import MaxNLocator
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar  # type: ignore[import-untyped]

    south, north, west, east = grid.bounds()
    lat_c, lon_c = grid.centre
    lons = [v for v in MaxNLocator(nbins=5, steps=[1, 2, 2.5, 5, 10]).tick_values(west, east) if west <= v <= east]
    lats = [v for v in MaxNLocator(nbins=5, steps=[1, 2, 2.5, 5, 10]).tick_values(south, north) if south <= v <= north]
    axes.set_xticks([(v - lon_c) / grid.dlon + grid.cols / 2.0 - 0.5 for v in lons])
    axes.set_xticklabels([_degrees(v, "E", "W") for v in lons])
    axes.set_yticks([grid.rows / 2.0 - 0.5 - (v - lat_c) / grid.dlat for v in lats])
    axes.set_yticklabels([_degrees(v, "N", "S") for v in lats])
    axes.set_xlabel("longitude")
    axes.set_ylabel("latitude")
    km = _nice_km(grid.cols * grid.box.cell_km)
    bar = AnchoredSizeBar(
        axes.transData, km / grid.box.cell_km, f"{km:g} km", "lower right", pad=0.4, sep=3, frameon=True, size_vertical=0
    )
    bar.patch.set_alpha(0.7)
    axes.add_artist(bar)


# -- ensembles --------------------------------------------------------------------------------------

# probability contours drawn on the PNG
CONTOURS = (0.1, 0.5, 0.9)
"""The probabilities whose contours the ensemble PNG draws."""


def _base_sources(result: EnsembleResult) -> NDArray[np.int64]:
    given = result.ensemble.scenario.sources
    if given:
        return np.array(given, dtype=np.int64).reshape(-1, 2)
    return np.zeros((0, 2), dtype=np.int64)


def probability_scale(highest: float) -> float:
    """The top of the colour scale for a probability map whose highest value is ``highest``: the next
    multiple of 5 % at or above it (1 for an empty map), so a spill that nowhere passes 23 % is not
    drawn in the bottom quarter of a 0 to 1 scale."""
    if not highest > 0.0:
        return 1.0
    return min(1.0, math.ceil(round(highest * 20.0, 5)) / 20.0)  # float32 values may sit a hair above


def probability_figure(result: EnsembleResult, frame: int = -1, *, dpi: int = 100, name: str | None = None) -> Any:
    """The matplotlib figure of the probability of presence at one kept step: the colour scale fits the
    data (its highest value is in the title), contour lines at those of 10, 50 and 90 % that the data
    reaches, the sources marked; ``name`` as in ``title``."""
    rows, cols = result.grid.shape
    probability = result.probability_of_presence[frame]
    highest = float(probability.max())
    vmax = probability_scale(highest)
    image = render_frame(result.grid, probability, None, None, vmax=vmax)
    figure, axes = _figure(image, rows, cols, dpi)
    reached = [level for level in CONTOURS if level < highest]
    if reached:
        colours = {0.1: "#3b528b", 0.5: "#21918c", 0.9: "#440154"}
        lines = axes.contour(
            np.arange(cols), np.arange(rows), probability, levels=reached, colors=[colours[v] for v in reached],
            linewidths=1.2,
        )
        for label in axes.clabel(lines, fmt=lambda v: f"{v:.0%}", fontsize=9, inline=True):
            label.set_bbox({"facecolor": "white", "alpha": 0.75, "edgecolor": "none", "pad": 1.0})
    member_sources = result.member_sources.reshape(-1, 2)
    if result.ensemble.source_jitter and member_sources.size:
        axes.scatter(member_sources[:, 1], member_sources[:, 0], s=4, c="#d62728", alpha=0.35, linewidths=0,
                     label="member sources")
    base = _base_sources(result)
    if base.size:
        axes.scatter(base[:, 1], base[:, 0], s=40, marker="x", c="#d62728", linewidths=1.5, label="sources")
    axes.set_xlim(-0.5, cols - 0.5)
    axes.set_ylim(rows - 0.5, -0.5)
    step = int(result.steps[frame])
    scenario = result.ensemble.scenario
    geo_map = scenario.geo_map()
    if geo_map is not None:  # on the globe: degrees and a scale bar, as a single run's picture has
        decorate_axes(axes, geo_map.grid)
    else:
        axes.set_xlabel("y (map column)")
        axes.set_ylabel("x (map row)")
    axes.set_title(
        f"{title(scenario, name)}: {result.members} members, {_when(scenario, step)}\n"
        f"highest probability of presence {highest:.0%}",
        fontsize="medium", wrap=True,
    )
    if base.size:
        axes.legend(loc="lower left", fontsize="small", framealpha=0.7)
    shown = ", ".join(f"{level:.0%}" for level in reached)
    _colour_bar_of(figure, axes, vmax, "probability of presence" + (f" (contours at {shown})" if reached else ""))
    return figure


def save_ensemble_png(
    result: EnsembleResult, file: str | Path, *, frame: int = -1, dpi: int = 100, name: str | None = None
) -> Path:
    """Writes ``probability_figure`` of one kept step (the last by default) as a PNG; returns its path."""
    return _write_figure(probability_figure(result, frame, dpi=dpi, name=name), Path(file), dpi)


def degrees_text(grid: GeoGrid) -> str:
    """Where a picture of a map on the globe lies: "north 51.3°N, south 50.7°N, west 1°E, east 2°E"."""
    south, north, west, east = (round(v, 2) for v in grid.bounds())
    return (f"north {_degrees(north, 'N', 'S')}, south {_degrees(south, 'N', 'S')}, "
            f"west {_degrees(west, 'E', 'W')}, east {_degrees(east, 'E', 'W')}")


def ensemble_caption(result: EnsembleResult, frame: int, name: str | None = None) -> str:
    """"bay: 16 members, step 40, model time 400 s, highest 85 %": the kept step's time (its date on a run
    with a real start) and the highest probability of presence."""
    step = int(result.steps[frame])
    highest = float(result.probability_of_presence[frame].max())
    return f"{title(result.ensemble.scenario, name)}: {result.members} members, {_when(result.ensemble.scenario, step)}, " \
        f"highest {highest:.0%}"


def save_ensemble_gif(result: EnsembleResult, file: str | Path, *, scale: int | None = None, duration_ms: int = 120,
                      name: str | None = None) -> Path:
    """Writes an animated GIF of the probability of presence over the kept steps (looping), each frame with
    its caption (the step and its time or date), the edges in degrees on a map on the globe, and the colour
    bar of the probability."""
    file = Path(file)
    scale = gif_scale(result.grid.shape) if scale is None else scale
    base = _base_sources(result)
    geo_map = result.ensemble.scenario.geo_map()
    below = degrees_text(geo_map.grid) if geo_map is not None else ""
    rows, cols = result.grid.shape
    width = max(cols * scale, _MIN_WIDTH)
    lines = max(len(caption_lines(ensemble_caption(result, f, name), width)) for f in range(result.frames))
    images = []
    for frame in range(result.frames):
        body = frame_indices(result.grid, result.probability_of_presence[frame], None, base, vmax=1.0, scale=scale)
        images.append(_palette_image(_captioned(body, ensemble_caption(result, frame, name), 1.0,
                                                "probability of presence", lines=lines, below=below)))
    with atomic_path(file) as tmp:
        images[0].save(tmp, format="GIF", save_all=True, append_images=images[1:], duration=duration_ms, loop=0,
                       optimize=False)
    return file


# -- time series ------------------------------------------------------------------------------------

SERIES = (
    ("particles_released", "released", "#7f7f7f"),
    ("particles_afloat", "afloat", "#1f77b4"),
    ("particles_stranded", "stranded", "#8c564b"),
    ("particles_gone", "gone", "#d62728"),
)
"""The series a run's file may hold on its time coordinate, in the order they are drawn: (variable, label,
colour)."""


def time_unit(span: float) -> tuple[str, float]:
    """The unit of time that suits a run of ``span`` seconds, and its length in seconds: a short idealised
    run in seconds, an hour or so in minutes, a forecast in hours."""
    if span < 120:
        return "seconds", 1.0
    if span < 7200:
        return "minutes", 60.0
    return "hours", 3600.0


def particle_series(dataset: Any) -> dict[str, NDArray[np.float64]]:
    """The particle counts of a run's dataset at its kept frames, by label: released, afloat, stranded and
    gone where the file has them, else the particles alive (afloat) that every file has."""
    series = {label: np.asarray(dataset[name].values, dtype=np.float64)
              for name, label, _ in SERIES if name in dataset.variables}
    if not series and "particles_alive" in dataset.variables:
        series["afloat"] = np.asarray(dataset["particles_alive"].values, dtype=np.float64)
    return series


def timeseries_figure(dataset: Any, *, dpi: int = 100, name: str | None = None) -> Any:
    """The matplotlib figure of the particles over time (since the release) of a run's dataset:
    released, afloat, stranded and gone where the file has them, else the particles afloat."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    seconds = np.asarray(dataset["elapsed_time"].values, dtype=np.float64)
    unit, per = time_unit(float(seconds.max()) if seconds.size else 0.0)
    hours = seconds / per
    figure = Figure(figsize=(6.4, 3.2), dpi=dpi, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    colours = {label: colour for _, label, colour in SERIES}
    for label, values in particle_series(dataset).items():
        axes.plot(hours, values, label=label, color=colours[label], linewidth=1.6, marker="o" if hours.size < 30 else None,
                  markersize=3)
    axes.set_xlabel(f"{unit} since the release")
    axes.set_ylabel("particles")
    axes.set_ylim(bottom=0)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="best", fontsize="small", framealpha=0.8)
    axes.set_title(f"{name or dataset.attrs.get('map_name', 'run')}: particles over time", fontsize="medium", wrap=True)
    return figure


def save_timeseries_png(dataset: Any, file: str | Path, *, dpi: int = 100, name: str | None = None) -> Path:
    """Writes ``timeseries_figure`` of a run's dataset as a PNG; returns its path."""
    return _write_figure(timeseries_figure(dataset, dpi=dpi, name=name), Path(file), dpi)

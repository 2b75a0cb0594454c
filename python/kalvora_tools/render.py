"""Pictures of a run: RGB frames by NumPy colour lookup, a PNG with a colour bar, an animated GIF.

A frame is built as palette indices (land, water, particle, source and a 252-level perceptual
colour ramp for the smoothed density) and coloured through one table, so rendering a 300 x 300 step
costs about a millisecond, and the same indices feed the GIF without any colour quantisation.
"""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from kalvora_tools.io import atomic_path

if TYPE_CHECKING:
    import kalvora
    from kalvora_tools.run import RunRecord

__all__ = [
    "VIRIDIS",
    "PALETTE",
    "LAND",
    "WATER",
    "PARTICLE",
    "SOURCE",
    "LEVELS",
    "frame_indices",
    "render_frame",
    "render_state",
    "render_record",
    "save_png",
    "save_gif",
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

LAND, WATER, PARTICLE, SOURCE = 0, 1, 2, 3
FIRST_LEVEL = 4
LEVELS = 256 - FIRST_LEVEL  # colour levels for density in (0, vmax]
PALETTE: NDArray[np.uint8] = np.empty((256, 3), dtype=np.uint8)
PALETTE[LAND] = (221, 206, 168)
PALETTE[WATER] = (205, 226, 240)
PALETTE[PARTICLE] = (255, 255, 255)
PALETTE[SOURCE] = (214, 39, 40)
# Low densities fade into the water colour, so the faint edge of a plume reads as a tint rather
# than as a dark box around it; from a fifth of the cap on, the colour map shows at full strength.
_fraction = np.arange(1, LEVELS + 1, dtype=np.float64) / LEVELS
_opacity = np.sqrt(np.clip(_fraction / 0.2, 0.0, 1.0))[:, None]
_map = VIRIDIS[np.round(np.linspace(0, 255, LEVELS)).astype(np.intp)].astype(np.float64)
PALETTE[FIRST_LEVEL:] = np.round(_opacity * _map + (1.0 - _opacity) * PALETTE[WATER]).astype(np.uint8)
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
) -> NDArray[np.uint8]:
    """Palette indices of a frame, shape (X * scale, Y * scale).

    ``grid`` is the map (1 water) and ``density`` the smoothed density, both indexed [x, y];
    ``positions`` are (n, 2) particle positions (x, y) in cell units, drawn one pixel each, and
    ``sources`` (n, 2) cells marked by a cross. Marks are drawn on water only, so land keeps its
    colour and the coastline stays readable.
    """
    water = np.asarray(grid) == 1
    values = np.asarray(density, dtype=np.float64)
    if values.shape != water.shape:
        raise ValueError(f"density shape {values.shape} differs from the map shape {water.shape}")
    if scale < 1:
        raise ValueError(f"scale must be 1 or more, not {scale}")
    # land and water first; colour levels only where there is density (a plume is a small part of a map)
    index: NDArray[np.uint8] = np.asarray(water, dtype=np.uint8)  # WATER is 1 and LAND is 0
    hot = np.flatnonzero(water.ravel() & (values.ravel() > 0.0))
    levels = np.clip(np.ceil(values.ravel()[hot] * (LEVELS / vmax)), 1, LEVELS).astype(np.uint8)
    index.ravel()[hot] = levels + np.uint8(FIRST_LEVEL - 1)
    if scale > 1:
        index = np.repeat(np.repeat(index, scale, axis=0), scale, axis=1)
        water = np.repeat(np.repeat(water, scale, axis=0), scale, axis=1)
    rows, cols = index.shape
    if positions is not None:
        points = np.asarray(positions, dtype=np.float64).reshape(-1, 2)
        points = points[np.isfinite(points).all(axis=1)]
        r = np.clip(np.floor(points[:, 0] * scale), 0, rows - 1).astype(np.intp)
        c = np.clip(np.floor(points[:, 1] * scale), 0, cols - 1).astype(np.intp)
        on_water = water[r, c]
        index[r[on_water], c[on_water]] = PARTICLE
    if sources is not None:
        cells = np.asarray(sources, dtype=np.int64).reshape(-1, 2)
        arm = max(1, scale)
        for x, y in cells:
            cr, cc = x * scale + scale // 2, y * scale + scale // 2
            for dr, dc in [(0, 0)] + [(s * k, 0) for k in range(1, arm + 1) for s in (-1, 1)] + [
                (0, s * k) for k in range(1, arm + 1) for s in (-1, 1)
            ]:
                pr, pc = cr + dr, cc + dc
                if 0 <= pr < rows and 0 <= pc < cols and water[pr, pc]:
                    index[pr, pc] = SOURCE
    return index


def render_frame(
    grid: ArrayLike,
    density: ArrayLike,
    positions: ArrayLike | None = None,
    sources: ArrayLike | None = None,
    *,
    vmax: float = 1.0,
    scale: int = 1,
) -> NDArray[np.uint8]:
    """An RGB uint8 frame of shape (X * scale, Y * scale, 3); see ``frame_indices``.

    The frame is a strided view of a 4-byte-per-pixel image (``numpy.ascontiguousarray`` packs it).
    """
    index = frame_indices(grid, density, positions, sources, vmax=vmax, scale=scale)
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
    return render_frame(
        record.grid,
        record.density[frame],
        record.positions_at(frame) if particles else None,
        record.sources,
        vmax=vmax,
        scale=scale,
    )


def gif_scale(shape: tuple[int, ...]) -> int:
    """Pixels per cell for animations: larger for small maps, so every map gives a readable GIF."""
    return max(1, 400 // max(shape))


def save_gif(
    record: RunRecord, file: str | Path, *, scale: int | None = None, duration_ms: int = 60, vmax: float = 1.0
) -> Path:
    """Writes an animated GIF of the kept frames (looping); returns its path."""
    from PIL import Image

    file = Path(file)
    scale = gif_scale(record.grid.shape) if scale is None else scale
    palette = PALETTE.tobytes()
    images = []
    for frame in range(record.frames):
        image = Image.fromarray(
            frame_indices(
                record.grid,
                record.density[frame],
                record.positions_at(frame),
                record.sources,
                vmax=vmax,
                scale=scale,
            )
        )
        image.putpalette(palette)
        images.append(image)
    with atomic_path(file) as tmp:
        images[0].save(
            tmp,
            format="GIF",
            save_all=True,
            append_images=images[1:],
            duration=duration_ms,
            loop=0,
            optimize=False,
        )
    return file


def save_png(record: RunRecord, file: str | Path, *, frame: int = -1, vmax: float = 1.0, dpi: int = 100) -> Path:
    """Writes a PNG of one kept frame (the last by default) with a colour bar and a title."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import ListedColormap, Normalize
    from matplotlib.figure import Figure

    file = Path(file)
    rows, cols = record.grid.shape
    image = render_frame(record.grid, record.density[frame], None, None, vmax=vmax)
    width = 6.4
    figure = Figure(figsize=(width, max(3.0, width * rows / cols * 0.85)), dpi=dpi, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.imshow(image, interpolation="nearest", origin="upper", extent=(-0.5, cols - 0.5, rows - 0.5, -0.5))
    points = record.positions_at(frame)
    if points.size:
        axes.scatter(points[:, 1], points[:, 0], s=0.6, c="white", linewidths=0, alpha=0.8, label="particles")
    axes.scatter(
        record.sources[:, 1], record.sources[:, 0], s=40, marker="x", c="#d62728", linewidths=1.5, label="sources"
    )
    axes.set_xlim(-0.5, cols - 0.5)
    axes.set_ylim(rows - 0.5, -0.5)
    axes.set_xlabel("y (map column)")
    axes.set_ylabel("x (map row)")
    scenario = record.scenario
    geo_map = scenario.geo_map()
    if geo_map is not None:
        from kalvora_tools.geo import decorate_axes

        decorate_axes(axes, geo_map.grid)
    step = int(record.steps[frame])
    alive = int(record.counts[frame])
    axes.set_title(f"{scenario.map_name}: step {step}, {alive} particles, seed {scenario.seed}")
    colours = ListedColormap(PALETTE[FIRST_LEVEL:].astype(np.float64) / 255.0, name="kalvora")
    bar = figure.colorbar(ScalarMappable(Normalize(0.0, vmax), colours), ax=axes, shrink=0.85)
    bar.set_label("smoothed density (particles / cell cap)")
    legend: Any = axes.legend(loc="lower left", fontsize="small", framealpha=0.7)
    if points.size:
        # the particle dots are too small and too pale to read in the legend
        legend.legend_handles[0].set_sizes([12.0])
        legend.legend_handles[0].set_alpha(1.0)
        legend.legend_handles[0].set_color("black")
    with atomic_path(file) as tmp:
        figure.savefig(tmp, format="png", dpi=dpi)
    return file

"""A plain-Python model of the simulator, written from the behaviour the module promises.

It repeats every draw, every floating-point grouping and every diagnostic line of the C++ core, so a
seeded run of the model and of the module must agree bit for bit. It is slow and meant only for small
maps in the tests. Python floats are IEEE doubles and ``math`` calls the C maths library, so double
arithmetic carries over unchanged; the emission credit is kept in ``numpy.float32`` and the two
extended-precision divisions of the random current field use ``numpy.longdouble`` (the x87 80-bit
type on x86-64 Linux).
"""

from __future__ import annotations

import math

import numpy as np

from mt_reference import Outputs

# The long double nearest to pi (64-bit mantissa 0xC90FDAA22168C235 times 2**-62).
PI_LONG = np.longdouble("3.141592653589793238462643383279502884")
PI = math.pi

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

MOVE_IN = "something weird happened, erased particle where should be none, move in at "
MOVE_OUT = "something weird happened, erased particle where should be none, move out at "
SPAWN_OUTSIDE = "something really bad happened with simulator, particle spawned outside map"
LOOKED_TOO_LONG = "looked for too long"
NO_WATER = "no water cell to place the sources on"


class ModelError(RuntimeError):
    """An error that the module raises as RuntimeError with the same message."""


class Generator(Outputs):
    """The 32-bit outputs of std::mt19937 seeded with a 32-bit value, with the four drawing rules.

    ``RandomState(seed)`` initialises MT19937 with the classic integer seeding, the same as
    ``std::mt19937(seed)``; outputs are fetched in blocks to keep the model fast.
    """

    BLOCK = 4096

    def __init__(self, seed: int) -> None:
        self.seed(seed)

    def seed(self, seed: int) -> None:
        self._bits = np.random.RandomState(seed % 2**32)._bit_generator
        self._buffer: list[int] = []
        self._pos = 0
        self.used = 0

    def next(self) -> int:
        if self._pos == len(self._buffer):
            self._buffer = self._bits.random_raw(self.BLOCK).tolist()
            self._pos = 0
        value = self._buffer[self._pos]
        self._pos += 1
        self.used += 1
        return value


def cell_of(value: float) -> int | None:
    """Truncates one coordinate toward zero to a 32-bit int; None when it is NaN or does not fit."""
    if math.isnan(value) or math.isinf(value):
        return None
    cell = math.trunc(value)
    if cell < INT32_MIN or cell > INT32_MAX:
        return None
    return cell


_RINGS: dict[int, list[tuple[int, int]]] = {}


def ring(r: int) -> list[tuple[int, int]]:
    """The offsets of ring r in scan order (dx outer, dy inner), by the truncated root of dx*dx + dy*dy."""
    offsets = _RINGS.get(r)
    if offsets is None:
        offsets = [
            (dx, dy)
            for dx in range(-r, r + 1)
            for dy in range(-r, r + 1)
            if math.trunc(math.sqrt(float(dx * dx + dy * dy))) == r
        ]
        _RINGS[r] = offsets
    return offsets


def format_row(values: tuple[float, float]) -> str:
    """A row of doubles as the matrix library prints it: %g, right-aligned to the widest, one blank."""
    texts = ["%g" % v for v in values]
    width = max(len(t) for t in texts)
    return " ".join(t.rjust(width) for t in texts)


def linspaced(n: int) -> list[int]:
    """n integers from 0 to n inclusive under the integer linear-spacing rule."""
    if n <= 0:
        return []
    if n == 1:
        return [1]
    q = n // (n - 1)
    return [k * q for k in range(n)]


def ieee_div(a: float, b: float) -> float:
    """a / b with IEEE semantics (division by zero gives inf or nan instead of an exception)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.float64(a) / np.float64(b))


class ReferenceSimulator:
    def __init__(
        self,
        grid,
        dt: float = 10.0,
        kw: float = 0.5,
        kc: float = 1.0,
        gamma: float = 1.0,
        flow: float = 50.0,
        number_of_sources: int = 3,
        max_contamination_value: int = 5,
        source_fuel: int = 1000,
        random_seed: int = 7,
        triangular: bool = False,
    ) -> None:
        if random_seed == -1:
            raise ValueError("the model needs an explicit seed")
        base = np.asarray(grid, dtype=np.int32)
        if base.ndim == 1:
            base = base.reshape(-1, 1)
        self.base = base
        self.x_size, self.y_size = (int(n) for n in base.shape)
        # cell values as Python ints, indexed [x][y]
        self.cells = base.tolist()
        self.visitable = [
            (x, y) for y in range(self.y_size) for x in range(self.x_size) if self.cells[x][y] == 1
        ]
        self.visitable_set = set(self.visitable)

        self.dt = float(dt)
        self.kw = float(kw)
        self.kc = float(kc)
        self.gamma = float(gamma)
        self.flow = float(flow)
        self.number_of_sources = int(number_of_sources)
        self.max_contamination_value = int(max_contamination_value)
        self.source_fuel = int(source_fuel)
        self.random_seed = int(random_seed)
        self.triangular = bool(triangular)

        self.emission_credit = np.float32(0.0)
        self.initiated = False
        self.has_episode = False
        self.step_count = 0
        self.current_scale = 1.0
        self.current_exponent = 1.2
        self.printed: list[str] = []

        self.source_points = np.zeros((2, self.number_of_sources), dtype=np.int32)
        self.contamination_position = np.zeros((0, 0), dtype=np.float64)
        self.density = np.zeros((0, 0), dtype=np.int32)
        self.u = np.zeros((0, 0), dtype=np.float64)
        self.v = np.zeros((0, 0), dtype=np.float64)
        self.wind_speed = np.zeros(0, dtype=np.float64)

        xs = np.array(linspaced(self.x_size), dtype=np.int32).reshape(1, self.x_size)
        ys = np.array(linspaced(self.y_size), dtype=np.int32).reshape(self.y_size, 1)
        self.x = np.repeat(xs, self.y_size, axis=0)
        self.y = np.repeat(ys, self.x_size, axis=1)

        self.rng = Generator(self.random_seed)
        self._make_kernel()

        # working state: particles as a list of [x, y], counts as nested lists [x][y]
        self._particles: list[list[float]] = []
        self._counts: list[list[int]] = []

    # ------------------------------------------------------------------ helpers

    def _make_kernel(self) -> None:
        sigma = 1.0
        s = (2.0 * sigma) * sigma
        self.kernel = [[0.0] * 5 for _ in range(5)]
        self.kernel_sum = 0.0
        for a in range(5):
            for b in range(5):
                r = math.sqrt(float((a - 2) ** 2 + (b - 2) ** 2))
                self.kernel[a][b] = math.exp(-(r * r) / s) / (PI * s)
                self.kernel_sum = self.kernel_sum + self.kernel[a][b]

    def _print(self, line: str) -> None:
        self.printed.append(line)

    def _cell(self, px: float, py: float) -> tuple[int, int] | None:
        """The cell of a position when it lies inside the map, else None."""
        cx = cell_of(px)
        cy = cell_of(py)
        if cx is None or cy is None:
            return None
        if 0 <= cx <= self.x_size - 1 and 0 <= cy <= self.y_size - 1:
            return cx, cy
        return None

    def _fail(self, message: str) -> None:
        self._print(message)
        raise ModelError(message)

    def _sync(self) -> None:
        """Publishes the working lists as the arrays the module exposes."""
        n = len(self._particles)
        if n:
            self.contamination_position = np.array(self._particles, dtype=np.float64).T.copy()
        else:
            self.contamination_position = np.zeros((2, 0), dtype=np.float64)
        self.density = np.array(self._counts, dtype=np.int32).reshape(self.x_size, self.y_size)

    # ------------------------------------------------------------------ reset

    def reset(self, seed: int = -1, points=None) -> None:
        if seed != -1:
            self.random_seed = seed
            self.rng.seed(seed)
        self.initiated = True
        self.step_count = 0

        given = np.zeros((0, 0), dtype=np.int32) if points is None else np.asarray(points, dtype=np.int32)
        if given.ndim == 1:
            given = given.reshape(-1, 1)
        rows, cols = given.shape
        if rows * cols == 0:
            if self.number_of_sources > 0 and not self.visitable:
                self._fail(NO_WATER)
            sources = []
            for _ in range(self.number_of_sources):
                k = self.rng.integer(0, len(self.visitable) - 1)
                sources.append(self.visitable[k])
        elif cols != self.number_of_sources or rows != 2:
            self._fail(
                "bad source points shape %dx%d when it should be %dx2" % (cols, rows, self.number_of_sources)
            )
        else:
            sources = []
            for k in range(cols):
                px, py = int(given[0, k]), int(given[1, k])
                if not self.visitable:
                    self._fail("bad source point position %d,%d is not visitable" % (px, py))
                if px > self.x_size - 1 or py > self.y_size - 1:
                    self._fail("bad source point position %d,%d is out of bounds" % (px, py))
                if (px, py) not in self.visitable_set:
                    self._fail("bad source point position %d,%d is not visitable" % (px, py))
                sources.append((px, py))

        self.source_points = np.array(sources, dtype=np.int32).reshape(-1, 2).T.copy()
        self.wind_speed = np.array([self.rng.real(-1.0, 1.0), self.rng.real(-1.0, 1.0)], dtype=np.float64)
        self._particles = [[float(sx), float(sy)] for sx, sy in sources]
        if self.triangular:
            self._triangular_field()
        else:
            self._random_field()
        self._counts = [[0] * self.y_size for _ in range(self.x_size)]
        for px, py in self._particles:
            self._counts[math.trunc(px)][math.trunc(py)] += 1
        self.has_episode = True
        self._sync()

    def _triangular_field(self) -> None:
        ys, xs_ = self.y_size, self.x_size
        u = [[0.0] * xs_ for _ in range(ys)]
        v = [[0.0] * xs_ for _ in range(ys)]
        if self.number_of_sources > 0 and ys >= 3 and xs_ >= 3:
            sx = float(self.source_points[0, 0])
            sy = float(self.source_points[1, 0])
            for row in range(1, ys - 1):
                for col in range(1, xs_ - 1):
                    dx = float(col) - sx
                    dy = float(row) - sy
                    if dx == 0.0 and dy == 0.0:
                        k1 = self.rng.integer(-1, 1)
                        u[row][col] = float(k1) * self.current_scale
                        k2 = self.rng.integer(-1, 1)
                        v[row][col] = float(k2) * self.current_scale
                    elif abs(dx) > abs(dy):
                        v[row][col] = (self.current_scale * dx) / math.pow(abs(dx), self.current_exponent)
                    else:
                        u[row][col] = (self.current_scale * dy) / math.pow(abs(dy), self.current_exponent)
        self.u = np.array(u, dtype=np.float64).reshape(ys, xs_)
        self.v = np.array(v, dtype=np.float64).reshape(ys, xs_)

    def _random_field(self) -> None:
        a1 = self.rng.integer(0, self.y_size - 1)
        a2 = self.rng.integer(0, self.x_size - 1)
        r1 = self.rng.real(3.0, 100.0)
        r2 = self.rng.real(3.0, 100.0)
        r3 = self.rng.real(3.0, 100.0)
        r4 = self.rng.real(3.0, 100.0)
        fa = float(PI_LONG / np.longdouble(r1))
        fb = PI / r2
        fc = float(PI_LONG / np.longdouble(r3))
        fd = PI / r4
        ys, xs_ = self.y_size, self.x_size
        u = [[0.0] * xs_ for _ in range(ys)]
        v = [[0.0] * xs_ for _ in range(ys)]
        xg = self.x.tolist()
        yg = self.y.tolist()
        for i in range(ys):
            for j in range(xs_):
                d1 = float(xg[i][j] - a1)
                d2 = float(yg[i][j] - a2)
                u[i][j] = math.sin(d1 * fa) * math.cos(d2 * fb)
                v[i][j] = -math.cos(d1 * fc) * math.sin(d2 * fd)
        self.u = np.array(u, dtype=np.float64).reshape(ys, xs_)
        self.v = np.array(v, dtype=np.float64).reshape(ys, xs_)

    # ------------------------------------------------------------------ relocation

    def get_closest_neighbourgh(self, px: float, py: float) -> tuple[float, float]:
        limit = self.x_size // 3 + self.y_size // 3
        cap = self.max_contamination_value
        for r in range(1, limit + 1):
            candidates = []
            for dx, dy in ring(r):
                qx = px + float(dx)
                qy = py + float(dy)
                cell = self._cell(qx, qy)
                if cell is None:
                    continue
                cx, cy = cell
                if self.cells[cx][cy] == 1 and self._counts[cx][cy] < cap:
                    candidates.append((qx, qy))
            if candidates:
                k = self.rng.integer(0, len(candidates) - 1)
                return candidates[k]
        self._print(LOOKED_TOO_LONG)
        return px, py

    # ------------------------------------------------------------------ step

    def step(self) -> None:
        if not self.initiated or not self.has_episode:
            raise ModelError("Environment not initiated!")
        self._sweep()
        self._emit()
        self.step_count += 1
        self._sync()

    def _sweep(self) -> None:
        parts = self._particles
        counts = self._counts
        cap = self.max_contamination_value
        wx = self.kw * float(self.wind_speed[0])
        wy = self.kw * float(self.wind_speed[1])
        ulist = self.u.tolist()
        vlist = self.v.tolist()
        i = 0
        while i < len(parts):
            ox, oy = parts[i]
            cx, cy = math.trunc(ox), math.trunc(oy)
            s0, s1 = self.rng.offset(self.gamma)
            c0 = self.kc * vlist[cy][cx]
            c1 = self.kc * ulist[cy][cx]
            nx = ((c0 + wx) * self.dt + s0) + ox
            ny = ((c1 + wy) * self.dt + s1) + oy
            target = self._cell(nx, ny)
            if target is None:
                counts[cx][cy] -= 1
                if counts[cx][cy] < 0:
                    self._print(MOVE_OUT + str(self.step_count) + format_row((ox, oy)))
                del parts[i]
            elif self.cells[target[0]][target[1]] != 1:
                pass
            else:
                counts[cx][cy] -= 1
                if counts[cx][cy] < 0:
                    self._print(MOVE_IN + str(self.step_count) + "  " + format_row((ox, oy)))
                    counts[cx][cy] = 0
                if counts[target[0]][target[1]] >= cap:
                    nx, ny = self.get_closest_neighbourgh(nx, ny)
                parts[i] = [nx, ny]
                tx, ty = math.trunc(nx), math.trunc(ny)
                counts[tx][ty] += 1
            i += 1

    def _emit(self) -> None:
        n = self.source_points.shape[1]
        if n == 0 or self.source_fuel <= 0:
            return
        for j in range(n):
            if self.source_fuel <= 0:
                continue
            self.emission_credit = np.float32(float(self.emission_credit) + self.flow)
            while float(self.emission_credit) * self.dt > 1.0 and self.source_fuel > 0:
                self._release(j)
                self.emission_credit = np.float32(float(self.emission_credit) - 1.0)

    def _release(self, j: int) -> None:
        sx = int(self.source_points[0, j])
        sy = int(self.source_points[1, j])
        s0, s1 = self.rng.offset(self.gamma)
        px = s0 + float(sx)
        py = s1 + float(sy)
        cell = self._cell(px, py)
        if cell is None:
            self._print(SPAWN_OUTSIDE)
            return
        if self.cells[cell[0]][cell[1]] == 0:
            px, py = float(sx), float(sy)
            cell = (sx, sy)
        if self._counts[cell[0]][cell[1]] >= self.max_contamination_value:
            px, py = self.get_closest_neighbourgh(px, py)
        self._particles.append([px, py])
        self._counts[math.trunc(px)][math.trunc(py)] += 1
        self.source_fuel -= 1

    # ------------------------------------------------------------------ density output

    def get_normalized_density(self, gaussian: bool = True) -> np.ndarray:
        out = np.zeros((self.x_size, self.y_size), dtype=np.float64)
        if not self.has_episode:
            return out
        counts = self._counts
        cap = float(self.max_contamination_value)
        if not gaussian:
            for x, y in self.visitable:
                out[x, y] = ieee_div(float(counts[x][y]), cap)
            return out
        kernel = self.kernel
        for x, y in self.visitable:
            divisor = self.kernel_sum
            value = 0.0
            for a in range(5):
                i = x - 2 + a
                if i < 2 or i > self.x_size - 3:
                    for b in range(5):
                        divisor -= kernel[a][b]
                    continue
                for b in range(5):
                    j = y - 2 + b
                    if j < 2 or j > self.y_size - 2 or self.cells[i][j] == 0:
                        divisor -= kernel[a][b]
                    else:
                        value = value + ieee_div(float(counts[i][j]) * kernel[a][b], cap)
            out[x, y] = ieee_div(value, divisor)
        return out

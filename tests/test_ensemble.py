"""Ensembles: members that depend only on (base_seed, index), exact statistics whatever the executor, and
clear errors for bad settings. The Dask executor has its own file (test_ensemble_dask.py)."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from kalvora_tools.ensemble import Ensemble, run_ensemble
from kalvora_tools.ensemble import executors as ex
from kalvora_tools.ensemble.reduce import Tally, coast_mask, combine, merge
from kalvora_tools.ensemble.result import _plan, _result
from kalvora_tools.outputs import netcdf, pictures
from kalvora_tools.places import maps
from kalvora_tools.run import build_simulator
from kalvora_tools.run import run as run_single
from kalvora_tools.scenario import Scenario, ScenarioError

# a short spill in the cove: small enough for a few processes, long enough to reach the coast
COVE = Scenario(map="cove", sources=[(50, 50), (40, 60)], steps=30, flow=8.0, source_fuel=300)


def small(members: int = 6, **settings) -> Ensemble:
    settings.setdefault("perturb", {"kw": (0.3, 0.7), "gamma": (0.5, 1.5)})
    settings.setdefault("source_jitter", 3)
    return Ensemble(COVE, members=members, base_seed=11, **settings)


def assert_same_data(a, b):
    for name, value in a.data_variables().items():
        other = b.data_variables()[name]
        assert value.dtype == other.dtype and value.shape == other.shape, name
        assert value.tobytes() == other.tobytes(), name


# -------------------------------------------------------------------------------------------- members


def test_member_depends_only_on_base_seed_and_index():
    four, eight = small(4), small(8)
    assert [four.member(i) for i in range(4)] == [eight.member(i) for i in range(4)]
    # the same sequence as SeedSequence(base_seed).spawn(n)[i], for any n
    spawned = np.random.SeedSequence(11).spawn(8)[5]
    assert eight.member(5).seed == int(spawned.generate_state(1, np.uint32)[0] >> 1)
    other = dataclasses.replace(eight, base_seed=12)
    assert {m.seed for m in map(eight.member, range(8))}.isdisjoint(other.member(i).seed for i in range(8))


def test_member_draws_stay_in_their_ranges_and_jitter_lands_on_water():
    ensemble = small(40)
    grid = maps.load("cove")
    members = [ensemble.member(i) for i in range(40)]
    kw = np.array([m.kw for m in members])
    gamma = np.array([m.gamma for m in members])
    assert ((0.3 <= kw) & (kw <= 0.7)).all() and kw.std() > 0.05
    assert ((0.5 <= gamma) & (gamma <= 1.5)).all()
    assert {m.kc for m in members} == {COVE.kc} and {m.flow for m in members} == {COVE.flow}
    assert all(0 <= m.seed <= 2**31 - 1 for m in members)
    moved = np.array([m.sources for m in members])  # (members, sources, 2)
    base = np.array(COVE.sources)
    assert np.abs(moved - base).max() <= 3 and len({m.sources for m in members}) > 30
    assert (grid[moved[..., 0], moved[..., 1]] == 1).all()
    # perturbing one more keyword leaves the draws of the others alone
    more = small(40, perturb={"kw": (0.3, 0.7), "gamma": (0.5, 1.5), "flow": (4.0, 9.0)})
    assert [m.kw for m in map(more.member, range(40))] == kw.tolist()


def test_first_members_of_a_larger_ensemble_give_the_smaller_result():
    smaller = run_ensemble(small(4), every=10, executor="serial", progress=False)
    larger = small(8)
    plan = _plan(larger, 10, (0.05, 0.2, 0.5), (10.0, 50.0, 90.0), 20)
    tally = Tally(plan)
    tally.add_all(ex.run_members(larger, plan, [3, 1, 0, 2]))
    first_four = _result(dataclasses.replace(larger, members=4), plan, 10, "serial", tally.statistics())
    assert_same_data(smaller, first_four)


# ------------------------------------------------------------------------------------------ executors


@pytest.fixture(scope="module")
def serial_result():
    return run_ensemble(small(), every=10, executor="serial", progress=False)


@pytest.mark.parametrize(
    ("executor", "workers"), [("threads", 2), ("threads", 1), ("processes", 2), ("processes", 1)]
)
def test_executors_give_the_serial_bytes(serial_result, executor, workers):
    result = run_ensemble(small(), every=10, executor=executor, workers=workers, progress=False)
    assert result.executor == executor
    assert_same_data(serial_result, result)


def test_threads_without_the_batch_engine_give_the_same_bytes(serial_result, monkeypatch):
    monkeypatch.setattr(ex, "native_batch", lambda: None)
    assert_same_data(serial_result, run_ensemble(small(), every=10, executor="threads", workers=2, progress=False))


class _PerStep:
    """The batch engine without its call that steps from one kept frame to the next: one call per step."""

    def __init__(self, native):
        self._native = native

    def __getattr__(self, name):
        if name == "step_observe_many":
            raise AttributeError(name)
        return getattr(self._native, name)


@pytest.mark.parametrize("workers", [1, 3, 8])
@pytest.mark.parametrize("calls", ["one per kept frame", "one per step"])
def test_threads_give_the_serial_bytes_at_any_worker_count(serial_result, monkeypatch, workers, calls):
    """The members (of unequal cost: their perturbed settings differ) stepped together natively, their
    arrivals recorded natively after every step, on any number of the batch engine's threads."""
    if ex.native_batch() is None:
        pytest.skip("the batch engine is not built")
    if calls == "one per step":
        native = ex.native_batch()
        monkeypatch.setattr(ex, "native_batch", lambda: _PerStep(native))
    result = run_ensemble(small(), every=10, executor="threads", workers=workers, progress=False)
    assert_same_data(serial_result, result)


def _members(sources, seed):
    """Reset simulators of the cove, one per list of sources."""
    sims = []
    for k, source in enumerate(sources):
        sim = build_simulator(dataclasses.replace(COVE, sources=source, seed=seed + k))
        sim.reset(_seed=seed + k, _source_points_pos=np.array(source, dtype=np.int32).T.copy())
        sims.append(sim)
    return sims


def test_step_observe_many_records_what_stepping_and_looking_after_each_step_records():
    from kalvora_tools import _native

    sources = [[(50, 50)], [(50, 50), (40, 60), (45, 55)], [(40, 60)]]  # one member three times the others
    mine, theirs = _members(sources, 5), _members(sources, 5)
    cells = int(np.prod(_native.map_of(mine[0]).shape))
    never = np.iinfo(np.int32).max
    firsts = [np.full(cells, never, dtype=np.int32) for _ in mine]
    _native.step_observe_many(mine, firsts, 1, 7, 3)
    _native.step_observe_many(mine, firsts, 8, 5, 1)
    y_size = _native.map_of(mine[0]).shape[1]
    for sim, first, other in zip(mine, firsts, theirs):
        want = np.full(cells, never, dtype=np.int32)
        for step in range(1, 13):
            other.step()
            cell = np.array(other.contamination_position).astype(np.intp)
            flat = cell[0] * y_size + cell[1]
            fresh = flat[want[flat] > step]
            want[fresh] = step
        assert np.array_equal(first, want)
        assert np.array_equal(np.array(sim.contamination_position), np.array(other.contamination_position))
    assert len({int((f != never).sum()) for f in firsts}) > 1  # the members differ


def _arrivals_of_a_loop(sim, steps, cells, y_size, since=0, want=None):
    """Steps ``sim`` and records its first arrivals in Python, as the native observer should."""
    never = np.iinfo(np.int32).max
    want = np.full(cells, never, dtype=np.int32) if want is None else want
    for step in range(since + 1, since + steps + 1):
        sim.step()
        cell = np.array(sim.contamination_position).astype(np.intp)
        flat = cell[0] * y_size + cell[1]
        want[flat[want[flat] > step]] = step
    return want


@pytest.mark.parametrize(
    "lists",
    [
        [[0, 1, 2, 3], [0, 1, 2, 3], [0, 1, 2, 3]],  # the same list: the second call is ordered by the first's times
        [[0, 1, 2, 3], [3, 2, 1, 0], [1, 3]],  # the same members in another order, then a part of them
        [[0, 1], [0, 1, 2, 3], [2, 3], [0, 1, 2, 3]],  # lists of other lengths between calls on one list
    ],
    ids=["same", "reordered-and-part", "other-lengths"],
)
def test_step_observe_many_on_changing_lists_records_what_a_loop_records(lists):
    from kalvora_tools import _native

    sources = [[(50, 50), (40, 60), (45, 55)], [(50, 50)], [(40, 60)], [(45, 55), (50, 50)]]
    mine, theirs = _members(sources, 9), _members(sources, 9)
    cells = int(np.prod(_native.map_of(mine[0]).shape))
    y_size = _native.map_of(mine[0]).shape[1]
    never = np.iinfo(np.int32).max
    firsts = [np.full(cells, never, dtype=np.int32) for _ in mine]
    wants = [np.full(cells, never, dtype=np.int32) for _ in mine]
    made = [0] * len(mine)
    for picked in lists:
        steps = 4
        # each member's own step count goes on; a call numbers its steps from the first member's
        start = made[picked[0]]
        if any(made[k] != start for k in picked):
            for k in picked:  # bring the members of the list level first
                while made[k] < max(made[j] for j in picked):
                    _native.step_observe_many([mine[k]], [firsts[k]], made[k] + 1, 1, 1)
                    _arrivals_of_a_loop(theirs[k], 1, cells, y_size, made[k], wants[k])
                    made[k] += 1
            start = made[picked[0]]
        _native.step_observe_many([mine[k] for k in picked], [firsts[k] for k in picked], start + 1, steps, 3)
        for k in picked:
            _arrivals_of_a_loop(theirs[k], steps, cells, y_size, made[k], wants[k])
            made[k] += steps
    for sim, other, first, want in zip(mine, theirs, firsts, wants):
        assert np.array_equal(first, want)
        assert np.array_equal(np.array(sim.contamination_position), np.array(other.contamination_position))


def test_step_observe_many_refuses_before_stepping():
    import kalvora
    from kalvora_tools import _native

    sims = _members([[(50, 50)], [(40, 60)]], 2)
    cells = int(np.prod(_native.map_of(sims[0]).shape))
    good = [np.zeros(cells, dtype=np.int32) for _ in sims]
    before = [np.array(s.contamination_position) for s in sims]
    fresh = kalvora.kalvora(_native.map_of(sims[0]), _random_seed=1)
    for args, error, message in [
        ((sims, good[:1], 1, 3, 2), ValueError, "one first-arrival array per simulator"),
        ((sims, [good[0], good[1].astype(np.int64)], 1, 3, 2), TypeError, "must be an int32 array"),
        ((sims, [good[0], good[1][:-1]], 1, 3, 2), ValueError, "contiguous int32 array of the map's"),
        (([sims[0], sims[0]], good, 1, 3, 2), ValueError, "appears twice"),
        ((sims, good, 1, -1, 2), ValueError, "steps must be 0 or more"),
        ((sims, good, 0, 3, 2), ValueError, "must lie in 1"),
        (([sims[0], fresh], good, 1, 3, 2), RuntimeError, "simulator 1: Environment not initiated"),
    ]:
        with pytest.raises(error, match=message):
            _native.step_observe_many(*args)
    for sim, positions in zip(sims, before):
        assert np.array_equal(np.array(sim.contamination_position), positions)
    assert all((g == 0).all() for g in good)


def test_a_map_file_travels_to_remote_workers_as_its_cells(tmp_path):
    file = tmp_path / "cove.csv"
    file.write_bytes(maps.path("cove").read_bytes())
    ensemble = Ensemble(dataclasses.replace(COVE, map=str(file)), members=3, base_seed=4, source_jitter=2)
    from_file = run_ensemble(ensemble, every=10, executor="serial", progress=False)
    shipped = ex.portable(ensemble)
    assert isinstance(shipped.scenario.map, np.ndarray)
    assert ex.portable(small()).scenario.map == "cove"  # a built-in map goes by name
    file.unlink()  # a remote worker has no such file
    assert_same_data(from_file, run_ensemble(shipped, every=10, executor="serial", progress=False))


def test_merge_order_and_grouping_do_not_change_a_bit():
    ensemble = small(5)
    plan = _plan(ensemble, 7, (0.1,), (50.0,), 8)
    parts = ex.run_members(ensemble, plan, range(5))
    a = merge(parts)
    b = merge([merge([parts[4], parts[2]]), parts[0], merge([parts[3], parts[1]])])
    for name in ("keys", "counts", "mean", "hist_keys", "hist", "first_cells", "first_steps", "member_rows", "member_sources"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes(), name
    # the dense route (partials back from dense sums, used for large ones) gives the same statistics
    first = Tally(plan)
    first.add_all([parts[3], parts[4]])
    dense = combine(plan, [first.partial(), parts[1], combine(plan, [parts[2], parts[0]])])
    assert dense.members == 5
    assert combine(plan, parts).keys.tobytes() == a.keys.tobytes()  # small partials are merged by sorting
    stats = []
    for whole in (a, dense):
        tally = Tally(plan)
        tally.add(whole)
        stats.append(tally.statistics())
    for name in ("probability_of_presence", "mean_density", "exceedance_probability", "density_percentile",
                 "arrival_probability", "first_arrival_step", "member_rows", "member_sources"):
        assert getattr(stats[0], name).tobytes() == getattr(stats[1], name).tobytes(), name


def test_result_shapes_and_ranges(serial_result):
    r = serial_result
    grid = maps.load("cove")
    frames = (4, *grid.shape)  # steps 0, 10, 20, 30
    assert r.steps.tolist() == [0, 10, 20, 30]
    assert r.probability_of_presence.shape == r.mean_density.shape == r.arrival_probability.shape == frames
    assert r.exceedance_probability.shape == (3, *frames) and r.density_percentile.shape == (3, *frames)
    for name in ("probability_of_presence", "mean_density", "exceedance_probability", "arrival_probability"):
        values = getattr(r, name)
        assert values.min() >= 0 and values.max() <= 1, name
    # probabilities are multiples of 1/members
    counts = r.probability_of_presence.astype(np.float64) * 6
    assert np.allclose(counts, np.round(counts), rtol=0, atol=1e-5)
    # reached by a step: never less than present at that step, and never decreasing
    assert (r.arrival_probability >= r.probability_of_presence).all()
    assert (np.diff(r.arrival_probability, axis=0) >= 0).all()
    # exceedance falls as the threshold rises; percentiles rise with the percentile
    assert (np.diff(r.exceedance_probability, axis=0) <= 0).all()
    assert (np.diff(r.density_percentile, axis=0) >= 0).all()
    assert ((r.first_arrival_step >= 0) == (r.arrival_probability[-1] > 0)).all()
    assert np.isnan(r.coast_exposure[~r.coast]).all() and not np.isnan(r.coast_exposure[r.coast]).any()
    assert r.member_index.tolist() == list(range(6))
    assert r.member_sources.shape == (6, 2, 2) and (r.member_alive > 0).all()
    assert [small().member(i).seed for i in range(6)] == r.member_seed.tolist()
    assert r.member_kw.tolist() == [small().member(i).kw for i in range(6)]


def test_first_arrival_matches_a_step_by_step_recount():
    """The tracker follows particle positions; the recount reads each member's count grid at every step."""
    ensemble = small(3)
    result = run_ensemble(ensemble, every=7, executor="serial", progress=False)
    first = np.full(maps.load("cove").shape, -1)
    reached_by = []
    for i in range(3):
        scenario = ensemble.member(i).scenario(COVE)
        sim = build_simulator(scenario)
        sim.reset(_seed=scenario.seed, _source_points_pos=scenario.source_matrix())
        own = np.full(first.shape, -1)
        for step in range(COVE.steps + 1):
            if step:
                sim.step()
            fresh = (sim.density > 0) & (own < 0)
            own[fresh] = step
        first = np.where((own >= 0) & ((first < 0) | (own < first)), own, first)
        reached_by.append([(own >= 0) & (own <= s) for s in result.steps])
    assert np.array_equal(result.first_arrival_step, first)
    assert np.array_equal(result.arrival_probability, (np.mean(reached_by, axis=0)).astype(np.float32))


class SameSeed(Ensemble):
    """Every member with member 0's seed: all members identical."""

    def member(self, index):
        return dataclasses.replace(super().member(index), seed=super().member(0).seed)


# open water with a source by the edge: particles reach the outer cells, whose smoothed density is 0
EDGE = Scenario(map=np.ones((24, 24), dtype=np.int32), sources=[(22, 12)], steps=12, flow=6.0, source_fuel=200)


@pytest.mark.parametrize(
    "ensemble",
    [
        pytest.param(Ensemble(COVE, members=1, base_seed=5), id="one-member"),
        pytest.param(SameSeed(COVE, members=4, base_seed=5), id="identical-members"),
        pytest.param(Ensemble(EDGE, members=1, base_seed=2), id="particles-at-the-map-edge"),
    ],
)
def test_sanity_one_run_gives_zero_one_probabilities(ensemble):
    scenario = ensemble.member(0).scenario(ensemble.scenario)
    result = run_ensemble(ensemble, every=4, executor="serial", progress=False, thresholds=(0.1, 0.4), bins=10)
    record = run_single(scenario, every=4)
    present = record.density_plain > 0
    assert set(np.unique(result.probability_of_presence)) <= {0.0, 1.0}
    assert np.array_equal(result.probability_of_presence, present.astype(np.float32))
    # the mean of equal members is the member's smoothed density (summed in fixed point, so within 1e-12)
    smoothed = []
    sim = build_simulator(scenario)
    sim.reset(_seed=scenario.seed, _source_points_pos=scenario.source_matrix())
    for step in range(scenario.steps + 1):
        if step:
            sim.step()
        if step in result.steps:
            smoothed.append(sim.get_normalized_density(True))
    smoothed = np.array(smoothed)
    assert np.allclose(result.mean_density, smoothed, rtol=0, atol=1e-7)
    for k, threshold in enumerate((0.1, 0.4)):
        assert np.array_equal(result.exceedance_probability[k], (smoothed >= threshold).astype(np.float32))
    # every percentile is the upper edge of the one member's bin (0 where it has no density)
    edge = (np.ceil(smoothed * 10) / 10).astype(np.float32)
    for p in range(3):
        assert np.allclose(result.density_percentile[p], edge, atol=1e-6)
    reached = np.maximum.accumulate(present, axis=0)
    assert (result.arrival_probability >= reached).all()


def test_percentiles_follow_the_histogram():
    """With 6 members the 10th percentile is the smallest value, the 50th the third smallest: they are 0
    exactly where at least 1, or at least 3, members have no density at all."""
    result = run_ensemble(
        small(6), every=10, executor="serial", progress=False, percentiles=(10, 50, 100), thresholds=(1e-12,), bins=5
    )
    p10, p50, p100 = result.density_percentile
    positive = result.exceedance_probability[0] * 6  # members with any density
    assert np.array_equal(p10 == 0, positive < 5.5)
    assert np.array_equal(p50 == 0, positive < 3.5)
    assert np.array_equal(p100 == 0, positive < 0.5)
    assert (p100 >= p50).all() and (p50 >= p10).all()
    assert set(np.unique(p100).tolist()) <= {0.0, np.float32(0.2), np.float32(0.4), np.float32(0.6), np.float32(0.8), 1.0}
    # the highest percentile is the upper edge of the largest member density, which the mean cannot exceed
    assert (result.mean_density <= p100 + 1e-6).all()


def test_coast_mask():
    grid = np.array([[1, 1, 1, 1], [1, 1, 0, 1], [1, 1, 1, 1], [1, 1, 1, 1]], dtype=np.int32)
    expected = np.array([[0, 1, 1, 1], [0, 1, 0, 1], [0, 1, 1, 1], [0, 0, 0, 0]], dtype=bool)
    assert np.array_equal(coast_mask(grid), expected)


# ------------------------------------------------------------------------------------------- bad input


@pytest.mark.parametrize(
    ("settings", "run_options", "message"),
    [
        ({"members": 0}, {}, "members must be from 1"),
        ({"members": 2.5}, {}, "members must be an integer"),
        ({"base_seed": -1}, {}, "base_seed must be 0 or more"),
        ({"perturb": {"dt": (1.0, 2.0)}}, {}, "cannot perturb 'dt'"),
        ({"perturb": {"kw": (0.6, 0.4)}}, {}, "low 0.6 is above high 0.4"),
        ({"perturb": {"kw": (0.1, float("inf"))}}, {}, "finite bounds"),
        ({"perturb": {"kw": 0.5}}, {}, "(low, high) pair"),
        ({"source_jitter": -2}, {}, "source_jitter must be 0 or more"),
        ({"scenario": dataclasses.replace(COVE, sources=None)}, {}, "source_jitter needs the scenario's sources"),
        ({"scenario": dataclasses.replace(COVE, sources=[(500, 2)])}, {}, "source 500,2 is outside"),
        ({"scenario": dataclasses.replace(COVE, steps=-1)}, {}, "steps must be an integer from 0 to 2147483647"),
        ({}, {"every": 0}, "every must be an integer of 1 or more"),
        ({}, {"thresholds": (0.0,)}, "thresholds must be distinct fractions"),
        ({}, {"thresholds": (0.2, 0.2)}, "thresholds must be distinct fractions"),
        ({}, {"percentiles": (0, 50)}, "percentiles must be in (0, 100]"),
        ({}, {"bins": 0}, "bins must be an integer from 1"),
        ({}, {"executor": "gpu"}, "unknown executor 'gpu'"),
        ({}, {"workers": 0}, "workers must be an integer from 1 to 1024, not 0"),
        ({}, {"workers": 100000}, "workers must be an integer from 1 to 1024, not 100000"),
        ({}, {"executor": "processes", "address": "tcp://127.0.0.1:1"}, "an address is for the dask executor"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_bad_settings_are_refused_with_a_clear_message(settings, run_options, message):
    values = {"scenario": COVE, "members": 3, "source_jitter": 2, **settings}
    with pytest.raises(ScenarioError) as caught:  # EnsembleError is a ScenarioError
        run_ensemble(Ensemble(**values), progress=False, **{"executor": "serial", **run_options})
    assert message in str(caught.value)


def test_dask_missing_names_the_extra(monkeypatch):
    import builtins

    real_import = builtins.__import__

    def no_distributed(name, *args, **kwargs):
        if name == "distributed" or name.startswith("distributed."):
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_distributed)
    with pytest.raises(ImportError, match=r"pip install 'kalvora\[dask\]'"):
        run_ensemble(small(2), executor="dask", progress=False)


# ---------------------------------------------------------------------------------------------- files


def test_netcdf_file_is_cf_and_the_same_bytes_whatever_the_executor(serial_result, tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("netCDF4")
    threads = run_ensemble(small(), every=10, executor="threads", workers=2, progress=False)
    a = netcdf.save_ensemble_netcdf(serial_result, tmp_path / "a" / "cove.nc")
    b = netcdf.save_ensemble_netcdf(threads, tmp_path / "b" / "cove.nc")
    assert a.read_bytes() == b.read_bytes()
    assert sorted(p.name for p in a.parent.iterdir()) == ["cove.nc"]  # no temporary file left behind
    with xr.open_dataset(a, mask_and_scale=False) as ds:
        assert ds.attrs["Conventions"] == "CF-1.8"
        assert ds["probability_of_presence"].dims == ("time", "x", "y")
        assert ds["exceedance_probability"].dims == ("threshold", "time", "x", "y")
        assert ds["density_percentile"].dims == ("percentile", "time", "x", "y")
        assert ds["density_percentile"].attrs["bin_width"] == 1 / 20
        assert ds["first_arrival_step"].dims == ds["coast_exposure"].dims == ("x", "y")
        assert ds["member_seed"].dims == ("realization",) and ds["member_source_x"].dims == ("realization", "source")
        assert ds["realization"].attrs["standard_name"] == "realization" and ds["realization"].values.tolist() == list(range(6))
        assert ds["threshold"].values.tolist() == [0.05, 0.2, 0.5] and ds["kept_step"].values.tolist() == [0, 10, 20, 30]
        water = serial_result.grid == 1
        for name, value in serial_result.data_variables().items():
            if name not in ("member_sources", "member_index"):
                stored = ds[name].values
                if name in ON_WATER:  # NaN on land, the result's own values on water
                    assert np.isnan(stored[..., ~water]).all(), name
                    stored = np.where(water, stored, value)
                if name == "member_seed":  # 31-bit seeds, stored as CF's 32-bit integers
                    value = value.astype(np.int32)
                assert stored.tobytes() == value.tobytes(), name
        assert ds["member_source_y"].values.tolist() == serial_result.member_sources[..., 1].tolist()
        attrs = ds.attrs
        assert (attrs["ensemble_members"], attrs["ensemble_base_seed"], attrs["ensemble_source_jitter"]) == (6, 11, 3)
        assert attrs["ensemble_perturb"] == "kw=0.3:0.7;gamma=0.5:1.5"
        assert (attrs["map_name"], attrs["every"], attrs["steps"]) == ("cove", 10, 30)
        assert Scenario.from_toml(attrs["scenario"]).keywords() == COVE.keywords()
        assert "executor" not in " ".join(attrs)


def test_png_and_gif(serial_result, tmp_path):
    Image = pytest.importorskip("PIL.Image")
    pytest.importorskip("matplotlib")
    png = pictures.save_ensemble_png(serial_result, tmp_path / "cove.png")
    gif = pictures.save_ensemble_gif(serial_result, tmp_path / "cove.gif")
    with Image.open(png) as image:
        assert image.format == "PNG" and image.size[0] >= 400
    with Image.open(gif) as image:
        # 4 pixels per cell on a 100 x 100 map, a caption above and the colour bar of the probability below
        assert image.n_frames == serial_result.frames and image.size == (400, 20 + 400 + 34)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cove.gif", "cove.png"]


ON_WATER = ("probability_of_presence", "mean_density", "exceedance_probability", "density_percentile",
            "arrival_probability", "stranding_probability")


def test_a_result_converts_to_xarray_in_memory_with_land_apart_from_clean_water(serial_result):
    xr = pytest.importorskip("xarray")
    ds = serial_result.to_xarray()
    assert isinstance(ds, xr.Dataset)
    land = serial_result.grid != 1
    for name in ON_WATER:
        values = ds[name].values
        assert np.isnan(values[..., land]).all(), name
        assert np.array_equal(values[..., ~land], getattr(serial_result, name)[..., ~land]), name
    assert (ds["probability_of_presence"].values[..., ~land] == 0).any(), "clean water stays 0"


def test_an_ensemble_on_a_region_records_the_region_as_its_map():
    pytest.importorskip("xarray")
    scenario = Scenario(region="dover-strait", sources_deg=[(51.0, 1.45)], steps=4, flow=3.0, source_fuel=20)
    result = run_ensemble(Ensemble(scenario, members=2), every=4, executor="serial", progress=False)
    ds = result.to_xarray()
    assert (ds.attrs["map_name"], ds.attrs["map_source"]) == ("dover-strait", "region dover-strait")
    assert ds["latitude"].dims == ("latitude",) and ds["latitude"].values[0] > ds["latitude"].values[-1], "north first"
    assert ds["probability_of_presence"].dims == ("time", "latitude", "longitude")


def _with_highest(result, highest):
    """The result with its probability of presence scaled so that its largest value is ``highest``."""
    p = result.probability_of_presence
    scaled = (p * np.float32(highest / p[-1].max())).astype(np.float32)
    return dataclasses.replace(result, probability_of_presence=scaled)


@pytest.mark.parametrize(("highest", "top", "contours"), [
    (0.23, 0.25, [0.1]),
    (0.5, 0.5, [0.1]),
    (0.61, 0.65, [0.1, 0.5]),
    (1.0, 1.0, [0.1, 0.5, 0.9]),
])
def test_the_probability_picture_is_scaled_to_its_data(serial_result, highest, top, contours):
    pytest.importorskip("matplotlib")
    from matplotlib.contour import ContourSet

    from kalvora_tools.outputs.pictures import probability_figure

    figure = probability_figure(_with_highest(serial_result, highest))
    axes, bar = figure.axes
    assert bar.get_ylim() == pytest.approx((0.0, top))
    assert f"highest probability of presence {highest:.0%}" in axes.get_title()
    assert "model time 300 s" in axes.get_title()
    drawn = [c for c in axes.get_children() if isinstance(c, ContourSet)]
    assert [list(c.levels) for c in drawn] == [pytest.approx(contours)]
    labels = drawn[0].labelTexts
    assert labels and all(t.get_fontsize() >= 9 and t.get_bbox_patch() is not None for t in labels)


def test_a_probability_picture_without_any_contour_reached():
    pytest.importorskip("matplotlib")
    from matplotlib.contour import ContourSet

    from kalvora_tools.outputs.pictures import probability_figure

    result = run_ensemble(small(2), every=10, executor="serial", progress=False)
    figure = probability_figure(_with_highest(result, 0.05), name="plata")
    axes, bar = figure.axes
    assert not any(isinstance(c, ContourSet) for c in axes.get_children())
    assert bar.get_ylim() == pytest.approx((0.0, 0.05)) and axes.get_title().startswith("plata (cove): 2 members")


def test_a_results_repr_is_one_line_without_its_arrays(serial_result):
    text = repr(serial_result)
    assert "\n" not in text and len(text) < 300 and "array(" not in text
    assert text.startswith(f"EnsembleResult({serial_result.members} members on ")


CTRL_C_CHILD = """
import os, signal, sys, threading, time
from kalvora_tools.ensemble import Ensemble, run_ensemble, executors
from kalvora_tools.scenario import Scenario

native = executors.native_batch()
stepping = threading.Event()


class Watched:
    def __getattr__(self, name):
        return getattr(native, name)

    def step_observe_many(self, *args):
        stepping.set()
        if LATE:  # the signal lands before the stepping thread enters the batch call
            time.sleep(0.5)
        return native.step_observe_many(*args)


executors.native_batch = lambda: Watched()
threading.Thread(target=lambda: (stepping.wait(), os.kill(os.getpid(), signal.SIGINT)), daemon=True).start()
# a billion steps to the first kept frame: hours of stepping, unless Ctrl-C stops it
scenario = Scenario(map="cove", sources=[(50, 50)], steps=2_000_000_000, flow=8.0, source_fuel=300)
try:
    run_ensemble(Ensemble(scenario, members=4, base_seed=1), every=1_000_000_000, executor="threads", workers=2,
                 progress=False)
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("late", [False, True], ids=["while-stepping", "before-the-call-starts"])
def test_ctrl_c_stops_the_members_stepping_between_kept_frames(late):
    """The members step to the next kept frame in a thread of their own; Ctrl-C in the main thread must
    stop that stepping too, not wait for it to reach the frame, also when it lands just before the
    stepping thread enters its call (a cancel then has nothing to stop yet)."""
    if ex.native_batch() is None:
        pytest.skip("the batch engine is not built")
    import subprocess
    import sys

    code = f"LATE = {late}\n" + CTRL_C_CHILD
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "interrupted" in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize("members", [1, 5])
def test_a_frame_added_for_all_members_at_once_sums_what_each_keep_gives(members):
    """``Tally.add_frame`` (the threads path's kept frames) must leave the sums that each member's
    ``keep`` and ``add`` leave: densities exactly at a threshold and at a bin's edge, a cell held with
    no density (next to the edge), cells held by several particles, arrivals repeated, a member with no
    density at all, and fixed-point sums near the top of a cell's range."""
    from kalvora_tools.ensemble.reduce import MemberTracker, Plan
    from kalvora_tools.ensemble.spec import Member

    plan = Plan(shape=(4, 5), kept=(0, 3, 6), thresholds=(0.05, 0.2, 0.5), bins=4)
    rng = np.random.default_rng(members)
    density = rng.choice([0.0, 0.05, 0.2, 0.25, 0.5, 0.7, 1.0, 1e-13], size=(members, 4, 5))
    density[-1] = 0.0 if members > 1 else density[-1]
    density[:, 0, 0] = 3000.3  # fixed-point sums of five beyond float64's integers
    occupied = [np.array([0, 0, 18, 7, 7, 3], dtype=np.intp) + k % 2 for k in range(members)]
    arrived = [np.array([19, 7, 19, 2 + k], dtype=np.intp) for k in range(members)]
    one_by_one, at_once = Tally(plan), Tally(plan)
    for k in range(members):
        member = Member(index=k, seed=k, kw=0.0, kc=0.0, gamma=0.0, flow=0.0, sources=None)
        tracker = MemberTracker(plan, member)
        tracker._arrived = [arrived[k][:2], arrived[k][2:]]
        tracker._occupied = occupied[k]
        tracker.keep(1, density[k])
        one_by_one.add(tracker.finish(1, np.zeros((0, 2), dtype=np.int32)))
    at_once.add_frame(1, density, occupied, arrived)
    assert np.array_equal(at_once._counts, one_by_one._counts)
    assert np.array_equal(at_once._mean, one_by_one._mean)
    assert np.array_equal(at_once._hist, one_by_one._hist)
    assert at_once._counts[plan.cells :].any()  # the frame's own rows, not frame 0's
    with pytest.raises(ValueError, match="as many occupied"):
        at_once.add_frame(1, density, occupied[:-1], arrived[:-1])

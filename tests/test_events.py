"""The simulator's event counters: each line it prints is also counted by kind, and the counts reach Python
through ``_native.describe(sim)["events"]`` and ``status_many``, so nothing has to read the lines."""

from __future__ import annotations

import struct
from collections import Counter

import numpy as np
import pytest

import kalvora
from golden_scenarios import SCENARIOS, Fd1Capture
from kalvora_tools import _native
from kalvora_tools.diagnostics import KINDS, classify
from test_snapshot import follow


def counted_lines(printed: bytes) -> Counter[str]:
    return Counter(classify(line) for line in printed.decode().splitlines())


def test_the_kinds_are_the_diagnostics_kinds_the_simulator_can_count() -> None:
    # The missing-map line comes before any simulator exists, so it has no counter.
    assert _native.EVENT_KINDS == tuple(kind.name for kind in KINDS if kind.name != "missing_map")


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_counts_match_the_printed_lines(scenario) -> None:
    with Fd1Capture() as capture:
        sim = kalvora.kalvora(scenario.make_map(), **scenario.keywords)
        printed = capture.take() + follow([sim], scenario.program, capture)[0]
    lines = counted_lines(printed)
    events = _native.describe(sim)["events"]
    assert list(events) == list(_native.EVENT_KINDS)
    assert events == {kind: lines[kind] for kind in _native.EVENT_KINDS}
    assert list(_native.status_many([sim])[0, 3:]) == list(events.values())


def test_every_kind_is_counted_and_kept_apart() -> None:
    # A 3 x 3 sea: a drawn seed, refused source points, spawns off the map, and full cells with no room.
    with Fd1Capture() as capture:
        sim = kalvora.kalvora(np.ones((3, 3), np.int32), _random_seed=-1, _number_of_sources=1, _gamma=3.0,
                              _max_contamination_value=1, _source_fuel=40)
        for bad in (np.array([[9], [0]], np.int32), np.array([[0, 1], [0, 1]], np.int32)):
            with pytest.raises(RuntimeError):
                sim.reset(_source_points_pos=bad)
        sim.reset(_seed=1)
        for _ in range(12):
            sim.step()
        printed = capture.take()
    events = _native.describe(sim)["events"]
    lines = counted_lines(printed)
    assert events == {kind: lines[kind] for kind in _native.EVENT_KINDS}
    assert events["random_seed"] == 1 and events["bad_source"] == 2
    assert events["spawn_outside"] > 0 and events["no_free_cell"] > 0


def test_counts_live_from_construction_and_survive_resets_clones_and_snapshots() -> None:
    with Fd1Capture():
        sim = kalvora.kalvora(np.ones((4, 4), np.int32), _random_seed=-1, _gamma=4.0, _source_fuel=30)
        sim.reset()
        for _ in range(5):
            sim.step()
        before = _native.describe(sim)["events"]
        sim.reset()
    assert before["random_seed"] == 1 and before["spawn_outside"] > 0
    assert _native.describe(sim)["events"] == before, "a reset does not clear the counts"
    for copy in (_native.clone(sim), _native.restore(_native.snapshot(sim))):
        assert _native.describe(copy)["events"] == before
    fresh = kalvora.kalvora(np.ones((4, 4), np.int32), _random_seed=2)
    assert set(_native.describe(fresh)["events"].values()) == {0}


def test_a_version_1_snapshot_restores_with_no_counts() -> None:
    with Fd1Capture():
        sim = kalvora.kalvora(np.ones((5, 5), np.int32), _random_seed=-1)
        sim.reset()
        for _ in range(3):
            sim.step()
    data = _native.snapshot(sim)
    # Version 1 is version 3 without the event counts and, after them, the release counts and the
    # stranded state of a simulator that does not strand (2 x u64, a flag, an empty flag list, a 0 x 0 grid).
    tail = 8 * len(_native.EVENT_KINDS) + 8 + 8 + 1 + 8 + 8
    old = data[:8] + struct.pack("<I", 1) + data[12:-tail]
    restored = _native.restore(old)
    assert set(_native.describe(restored)["events"].values()) == {0}
    assert _native.snapshot(restored)[: len(data) - tail] == data[: len(data) - tail]

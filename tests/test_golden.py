"""Every bit the simulator shows, replayed against traces recorded with the straightforward implementation.

A failure names the scenario, the first record (reset or step) that differs and the first field in it. If a
change is meant to alter results, re-record with tools/make_golden.py and say why in the commit.
"""

import json
from pathlib import Path

import pytest

from golden_scenarios import FIELDS, SCENARIOS, SHORT, decode, encode, replay

GOLDEN = json.loads((Path(__file__).parent / "data" / "golden.json").read_text())


def test_traces_cover_exactly_the_scenarios():
    assert GOLDEN["fields"] == list(FIELDS)
    assert sorted(GOLDEN["scenarios"]) == sorted(s.name for s in SCENARIOS)


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_scenario_repeats_bit_for_bit(scenario):
    stored = GOLDEN["scenarios"][scenario.name]
    expected = decode(stored["records"])
    labels, records = [], []
    for label, digests in replay(scenario):
        short = [d[:SHORT] for d in digests]
        k = len(records)
        if k >= len(expected):
            pytest.fail(f"{scenario.name}: more records than recorded ({len(expected)}), extra at {label}")
        if short != expected[k]:
            field = FIELDS[next(i for i, (a, b) in enumerate(zip(short, expected[k])) if a != b)]
            pytest.fail(f"{scenario.name}: first difference at record {k} ({label}), field {field}")
        labels.append(label)
        records.append(digests)
    assert len(records) == len(expected), f"{scenario.name}: the run ended after {labels[-1]}"
    # the short digests all matched; the chain of full digests checks the remaining bits
    assert encode(records)[1] == stored["chain"], f"{scenario.name}: full digests differ from the recorded chain"

"""Records the golden traces of tests/golden_scenarios.py into tests/data/golden.json.

Run it only with an implementation you trust (the traces pin every bit of its output):

    python tools/make_golden.py            # writes tests/data/golden.json
    python tools/make_golden.py --check    # replays and compares instead of writing
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import kalvora  # noqa: E402
from golden_scenarios import FIELDS, SCENARIOS, encode, replay  # noqa: E402

GOLDEN = ROOT / "tests" / "data" / "golden.json"


def record() -> dict:
    traces = {}
    for scenario in SCENARIOS:
        started = time.perf_counter()
        events, records = [], []
        for label, digests in replay(scenario):
            events.append(label)
            records.append(digests)
        lines, chain = encode(records)
        traces[scenario.name] = {"records": lines, "chain": chain}
        print(f"{scenario.name:32s} {len(lines):4d} records  {time.perf_counter() - started:6.2f} s")
    return {"kalvora_version": kalvora.__version__, "fields": list(FIELDS), "scenarios": traces}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="compare with the stored traces instead of writing")
    parser.add_argument("--out", type=Path, default=GOLDEN)
    args = parser.parse_args()
    data = record()
    if args.check:
        stored = json.loads(args.out.read_text())
        same = stored["scenarios"] == data["scenarios"]
        print("traces match" if same else "traces DIFFER")
        return 0 if same else 1
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(data, indent=0, separators=(",", ":")) + "\n")
    print(f"wrote {args.out} ({args.out.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

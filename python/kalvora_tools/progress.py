"""kalvora-run's progress on standard error: a bar over the steps (of a run) or the members (of an
ensemble), then one over the files being written, naming each file while it is written. Without tqdm
(the ``cli`` extra) nothing is shown."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

__all__ = ["Progress"]

_SHOWN: list[Progress] = []  # the bars on the screen now


class Progress:
    """Progress of one command: ``step`` while simulating (``unit`` says what is counted: steps of a run,
    members of an ensemble), then ``writing``/``written`` for each output."""

    def __init__(
        self, steps: int, outputs: int, *, enabled: bool = True, prefix: str = "kalvora-run", unit: str = "step"
    ) -> None:
        self._prefix = prefix
        self._unit = unit
        self._steps = steps
        self._outputs = outputs
        self._bar: Any = None
        self._tqdm: Any = None
        if enabled and sys.stderr is not None:  # None when the process started with standard error closed
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self._tqdm = tqdm

    def _open(self, **options: Any) -> Any:
        if self not in _SHOWN:
            _SHOWN.append(self)
        return self._tqdm(file=sys.stderr, **options)

    @staticmethod
    def on_screen() -> bool:
        """True while a bar is on the screen (its line is not ended yet)."""
        return bool(_SHOWN)

    def step(self, n: int = 1) -> None:
        """Counts ``n`` steps (or members) done (the bar appears with the first)."""
        if self._tqdm is None:
            return
        if self._bar is None:
            self._bar = self._open(total=self._steps, unit=self._unit, desc=self._prefix)
        self._bar.update(n)

    def writing(self, file: str | Path) -> None:
        """Says that ``file`` is being written (the first call ends the step bar)."""
        if self._tqdm is None:
            return
        name = Path(file).name
        if self._bar is not None and self._bar.unit != "file":
            self._bar.close()
            self._bar = None
        if self._bar is None:
            self._bar = self._open(
                total=self._outputs, unit="file", desc=f"{self._prefix}: writing {name}",
                bar_format="{desc} ({n_fmt}/{total_fmt} written) [{elapsed}]",
            )
        else:
            self._bar.set_description_str(f"{self._prefix}: writing {name}")

    def written(self) -> None:
        if self._bar is not None and self._bar.unit == "file":
            self._bar.update(1)

    def close(self) -> None:
        if self._bar is not None:
            if self._bar.unit == "file":
                self._bar.set_description_str(f"{self._prefix}: done", refresh=False)
            self._bar.close()
            self._bar = None
        if self in _SHOWN:
            _SHOWN.remove(self)

"""The error of the forcing room, and the lazy import of its optional libraries."""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["ForcingError", "need", "FORCING_EXTRA"]

FORCING_EXTRA = "pip install '.[forcing]' in the kalvora checkout"
"""How to add the forcing room's libraries to kalvora built from its checkout (no package index serves it);
the errors name the command for the installation at hand."""


class ForcingError(ValueError):
    """A forcing, a duration or a start time that cannot drive a run; the message says why in one line."""


def need(module: str) -> ModuleType:
    """Imports an optional library of the forcing room, or says which extra installs it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        from kalvora_tools.install import install_hint

        raise ForcingError(f"wind and currents from data need {module.split('.')[0]}: {install_hint('forcing')}") from None

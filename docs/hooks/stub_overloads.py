"""A Griffe extension for the API reference: a function a type stub declares only as overloads (as a stub
must) is kept as a member, with its overloads, instead of vanishing from the page.

Loaded by mkdocstrings (mkdocs.yml, ``extensions``) and by the reference test (tests/test_docs.py)."""

from __future__ import annotations

from typing import Any

import griffe


class StubOverloads(griffe.Extension):
    def on_module_members(self, *, mod: griffe.Module, **kwargs: Any) -> None:
        for name, overloads in list(mod.overloads.items()):
            if name in mod.members or not overloads:
                continue
            # the first overload carries the docstring; all of them are shown as the signatures
            function = overloads[0]
            mod.set_member(name, function)
            function.overloads = list(overloads)
            del mod.overloads[name]

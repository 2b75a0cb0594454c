"""The former home of the pictures, kept so that code written against it still runs: they now live in
``kalvora_tools.outputs.pictures``."""

from __future__ import annotations

from kalvora_tools.outputs.pictures import *  # noqa: F403

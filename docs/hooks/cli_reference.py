"""MkDocs hook: writes the command-line reference from kalvora-run's own argument parser at build time.

A page that holds the line ``<!-- kalvora-run options -->`` gets, in its place, the usage line, the
description, one table per option group (every option, its metavar and its help text, defaults included)
and the epilog, so the reference cannot drift from what the command accepts.
"""

from __future__ import annotations

import argparse
import importlib
from typing import Any

MARKER = "<!-- kalvora-run options -->"


def _parser() -> argparse.ArgumentParser:
    parser = importlib.import_module("kalvora_tools.cli.main").build_parser()
    assert isinstance(parser, argparse.ArgumentParser)
    return parser


def _cell(text: str) -> str:
    return text.replace("|", "\\|").replace("\n", " ")


def _invocation(parser: argparse.ArgumentParser, action: argparse.Action) -> str:
    formatter = parser._get_formatter()
    return ", ".join(f"`{part}`" for part in formatter._format_action_invocation(action).split(", "))


def _help(parser: argparse.ArgumentParser, action: argparse.Action) -> str:
    if not action.help:
        return ""
    return _cell(parser._get_formatter()._expand_help(action))


def render(parser: argparse.ArgumentParser) -> str:
    """The reference of ``parser`` as Markdown."""
    usage = parser.format_usage().strip()
    lines = ["```text", usage, "```", "", parser.description or "", ""]
    for group in parser._action_groups:
        actions = [a for a in group._group_actions if a.help is not argparse.SUPPRESS]
        if not actions:
            continue
        title = group.title or "options"
        lines += [f"### {title[0].upper()}{title[1:]}", ""]
        if group.description:
            lines += [group.description, ""]
        lines += ["| Option | Meaning |", "|---|---|"]
        lines += [f"| {_invocation(parser, a)} | {_help(parser, a)} |" for a in actions]
        lines.append("")
    if parser.epilog:
        lines += [parser.epilog, ""]
    return "\n".join(lines)


def on_page_markdown(markdown: str, **kwargs: Any) -> str:
    if MARKER not in markdown:
        return markdown
    return markdown.replace(MARKER, render(_parser()))

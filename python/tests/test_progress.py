# SPDX-License-Identifier: Apache-2.0
"""edof.stack(progress=...): every stage that runs, named in order; a
fraction that never goes back and reaches 1 only at the end; a function
that raises stops the stack; a bar on request."""

import re
import sys

import numpy as np
import pytest

import edof
from stacks import focus_stack

NO_ALIGN = ["adding frames", "matching exposure", "filtering", "moving parts", "fusing"]
ALIGNED = ["adding frames", "aligning", "matching exposure", "scoring again", "filtering", "moving parts", "fusing"]


def _shifted(frames=4):
    """Frames that each show the scene 2 pixels further right: aligned,
    every frame is resampled and scored again."""
    wide = focus_stack(frames, 100, 180, 3, np.uint8, seed=5, grain=2)
    return np.stack([wide[k, 10:90, 10 + 2 * k : 150 + 2 * k] for k in range(frames)])


def _stages(reports):
    stages = []
    for r in reports:
        if not stages or stages[-1] != r.stage:
            stages.append(r.stage)
    return stages


@pytest.mark.parametrize(
    "make, options, stages, length_known",
    [
        (lambda f: f, {"align": None}, NO_ALIGN, True),
        (lambda f: [frame for frame in f], {"align": None, "match": False}, [NO_ALIGN[0]] + NO_ALIGN[2:], True),
        (lambda f: iter(list(f)), {"align": None}, NO_ALIGN, False),
        (lambda f: _shifted(), {"align": "similarity"}, ALIGNED, True),
    ],
    ids=["array", "list, unmatched", "iterator", "aligned"],
)
def test_progress_names_every_stage_with_a_fraction_that_only_grows(make, options, stages, length_known):
    frames = make(focus_stack(4, 48, 64, 3, np.uint8, seed=2))
    reports = []
    result = edof.stack(frames, progress=reports.append, **options)
    assert _stages(reports) == stages
    fractions = [r.fraction for r in reports]
    assert fractions == sorted(fractions)
    assert fractions[-1] == 1.0 and all(f < 1.0 for f in fractions[:-1])
    last = reports[-1]
    assert last.done == last.total
    adding = [r for r in reports if r.stage == "adding frames"]
    assert [r.done for r in adding] == [1, 2, 3, 4]
    assert [r.total for r in adding] == [4 if length_known else 0] * 4
    if not length_known:
        assert all(r.fraction == 0 for r in adding)
    for r in reports:
        assert isinstance(r, edof.Progress)
        assert 0 <= r.done <= max(r.total, r.done)
    # Reporting changes nothing of the result.
    quiet = edof.stack(make(focus_stack(4, 48, 64, 3, np.uint8, seed=2)), **options)
    assert np.array_equal(result.composite, quiet.composite)
    assert np.array_equal(result.index, quiet.index)


class Stop(Exception):
    pass


@pytest.mark.parametrize("stage", ["adding frames", "aligning", "scoring again", "fusing"])
def test_what_the_function_raises_stops_the_stack_and_comes_out(stage):
    reports = []

    def progress(report):
        reports.append(report)
        if report.stage == stage:
            raise Stop(stage)

    with pytest.raises(Stop, match=stage):
        edof.stack(_shifted(), align="similarity", progress=progress)
    # Stopped at once: no report after the one that raised.
    assert reports[-1].stage == stage and [r.stage for r in reports].count(stage) == 1


def test_a_bar_on_request(capsys, monkeypatch):
    frames = focus_stack(4, 48, 64, 3, np.uint8, seed=2)
    edof.stack(frames, align=None, progress=True)
    shown = capsys.readouterr().err
    assert "fusing" in shown and "100%" in shown, shown
    # Without tqdm: a line of text, redrawn.
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    edof.stack(frames, align=None, progress=True)
    shown = capsys.readouterr().err
    assert shown.startswith("\r[") and re.search(r"\] 100% fusing (\d)/\1\x1b\[K\n$", shown), shown
    assert shown.count("\n") == 1


@pytest.mark.parametrize("progress", ["yes", 1])
def test_progress_is_a_function_true_or_none(progress):
    with pytest.raises(TypeError, match="progress must be a function, True or None"):
        edof.stack(focus_stack(2, 16, 16, 3, np.uint8), align=None, progress=progress)

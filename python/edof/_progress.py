# SPDX-License-Identifier: Apache-2.0
"""The progress of `edof.stack`: the engine's reports handed to the caller's
function, or shown as a bar (tqdm's, in a terminal or a notebook, where it
is installed; a line of text on standard error otherwise)."""

from __future__ import annotations

import ctypes
import sys
from typing import Any, Callable, NamedTuple, Optional

Progress = NamedTuple("Progress", [("stage", str), ("fraction", float), ("done", int), ("total", int)])
Progress.__doc__ = """How far `stack` has come, as its `progress` function is told.

    Attributes
    ----------
    stage : str
        What the engine is doing, in the order they come: 'adding frames',
        'aligning', 'matching exposure', 'scoring again', 'filtering',
        'moving parts', 'fusing'. A stage the stack does not need is never
        named.
    fraction : float
        Of the whole work, from 0 to 1: it never goes back, and is 1 only in
        the last report, once the stack is done.
    done, total : int
        The stage's steps done and in all (frames, or 1 for a stage of one
        step); total is 0 while the frames of an iterator are added, whose
        length is not known yet.
    """


class _Report(ctypes.Structure):
    """EdofStackProgress, as edof_stack.h declares it."""

    _fields_ = [
        ("stage", ctypes.c_char_p),
        ("done", ctypes.c_int),
        ("total", ctypes.c_int),
        ("fraction", ctypes.c_double),
    ]


_ProgressFunction = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_Report))


class _Bar:
    """A bar of the reports: tqdm's where it is installed, else a line of
    text redrawn on standard error."""

    def __init__(self) -> None:
        try:
            from tqdm.auto import tqdm
        except ImportError:
            self._tqdm: Any = None
        else:
            self._tqdm = tqdm(total=100, unit="%", bar_format="{desc}: {percentage:3.0f}%|{bar}| {postfix}")

    def __call__(self, report: Progress) -> None:
        steps = f"{report.done}/{report.total}" if report.total else str(report.done)
        if self._tqdm is not None:
            self._tqdm.set_description_str(report.stage, refresh=False)
            self._tqdm.set_postfix_str(steps, refresh=False)
            self._tqdm.n = 100 * report.fraction
            self._tqdm.refresh()
            return
        filled = int(30 * report.fraction)
        bar = "#" * filled + "." * (30 - filled)
        sys.stderr.write(f"\r[{bar}] {int(100 * report.fraction):3d}% {report.stage} {steps}\x1b[K")
        if report.fraction >= 1:
            sys.stderr.write("\n")
        sys.stderr.flush()

    def close(self) -> None:
        if self._tqdm is not None:
            self._tqdm.close()


class _Reporter:
    """The engine's progress function, calling `show` with each report. What
    `show` raises stops the stack, and is kept for the caller to raise."""

    def __init__(self, show: Callable[[Progress], Any], bar: Optional[_Bar]) -> None:
        self._show = show
        self._bar = bar
        self.failure: Optional[BaseException] = None
        self.function = _ProgressFunction(self._report)  # alive as long as the reporter

    def _report(self, user: Any, report: Any) -> int:
        r = report.contents
        try:
            self._show(Progress(r.stage.decode("utf-8", "replace"), float(r.fraction), int(r.done), int(r.total)))
            return 0
        except BaseException as e:  # noqa: B902 - nothing may unwind into C
            if self.failure is None:
                self.failure = e
            return 1

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _reporter(progress: Any) -> Optional[_Reporter]:
    """The reporter that `stack`'s `progress` asks for, or None."""
    if progress is None or progress is False:
        return None
    if progress is True:
        bar = _Bar()
        return _Reporter(bar, bar)
    if callable(progress):
        return _Reporter(progress, None)
    raise TypeError(f"progress must be a function, True or None, not {type(progress).__name__}")

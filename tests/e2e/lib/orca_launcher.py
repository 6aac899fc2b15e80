#!/usr/bin/python3
"""Starts Orca 43 for a test: its arguments are Orca's.

Orca writes its debug file block-buffered and never flushes it while it
runs, so the file is opened line-buffered here; and Orca refuses to start
beside any other Orca of the same user on the machine (it looks through all
processes), even one on another desktop's bus, so that check sees only this
desktop: a test's Orca talks to its own private buses alone.
"""
import builtins
import runpy
import sys

debug_file = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--debug-file=")), None)
real_open = builtins.open


def line_buffered_open(file, mode="r", *args, **kwargs):
    if debug_file is not None and file == debug_file and "w" in mode:
        return real_open(file, mode, buffering=1, encoding="utf-8")
    return real_open(file, mode, *args, **kwargs)


builtins.open = line_buffered_open
sys.argv[0] = "/usr/bin/orca"
orca = runpy.run_path("/usr/bin/orca", run_name="orca_launcher")
orca["main"].__globals__["otherOrcas"] = lambda: []
sys.exit(orca["main"]())

#!/usr/bin/env python3
"""Prints what scripts/bench-compare.sh measured: for each benchmark the median over the runs of the
earlier version ("old") and of this one ("new"), their ratio, then the aims (growth from 1,500 to 15,000
files, each roll-back over its update, installs and updates over the hand pipeline that syncs) for both.

Usage: bench-compare-report.py <folder> <runs> <new label> <old label>"""
import json
import re
import statistics
import sys
from pathlib import Path

folder, runs, new_label, old_label = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
SIDES = ("old", "new")
TABLE_LINE = re.compile(
    r"^(\S+)\s+[\d.]+MB\s+(\d+) \(\s*\d+-\s*\d+\)\s+(\d+) \(\s*\d+-\s*\d+\)\s+[\d.]+x\s+(\d+) \(")


def read_run(side, i):
    """Benchmark name -> ms, with each install's median and its hand pipelines' from the printed table."""
    times = {}
    try:
        data = json.loads((folder / f"{side}-{i}.json").read_text())
    except (OSError, ValueError):
        return times
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ms")]
        times[b["name"].split("/iterations")[0]] = b["real_time"] * scale
    try:
        text = re.sub(r"\x1b\[[0-9;]*m", "", (folder / f"{side}-{i}.txt").read_text(errors="replace"))
    except OSError:
        return times
    for line in text.splitlines():
        m = TABLE_LINE.match(line)
        if m:
            times[f"BM_Install/{m.group(1)}"] = float(m.group(2))
            times[f"HandInstall/{m.group(1)}"] = float(m.group(3))
            times[f"HandSyncedInstall/{m.group(1)}"] = float(m.group(4))
    return times


medians = {}
loads = {side: [] for side in SIDES}
for side in SIDES:
    per_name = {}
    for i in range(1, runs + 1):
        for name, ms in read_run(side, i).items():
            per_name.setdefault(name, []).append(ms)
        load_file = folder / f"{side}-{i}.load"
        if load_file.exists():
            loads[side].append(load_file.read_text().strip())
    medians[side] = {name: statistics.median(v) for name, v in per_name.items()}

print(f"\nmedians of {runs} alternating runs, ms (old: {old_label}, new: {new_label})")
for side in SIDES:
    print(f"load (1, 5, 15 min) at each {side} run: " + "; ".join(loads[side]))
names = sorted(set(medians["old"]) | set(medians["new"]))
print(f"\n{'benchmark':<44} {'old':>9} {'new':>9} {'new/old':>8}")
for name in names:
    old, new = medians["old"].get(name), medians["new"].get(name)
    ratio = f"{new / old:8.2f}" if old and new else f"{'':>8}"
    print(f"{name:<44} {old if old is not None else float('nan'):9.0f} "
          f"{new if new is not None else float('nan'):9.0f} {ratio}")


def ratio_line(what, a, b, aim=None):
    cells = []
    for side in SIDES:
        ta, tb = medians[side].get(a), medians[side].get(b)
        cells.append(f"{ta / tb:7.2f}x" if ta and tb else f"{'-':>8}")
    met = ""
    if aim is not None:
        ta, tb = medians["new"].get(a), medians["new"].get(b)
        if ta and tb:
            met = f"  (aim at most {aim}x: {'met' if ta / tb <= aim else 'NOT MET'})"
    print(f"{what:<58} {cells[0]} {cells[1]}{met}")


print(f"\n{'ratio':<58} {'old':>8} {'new':>8}")
for change in ("Update", "Uninstall", "RollBack"):
    ratio_line(f"{change}: 15,000 files / 1,500", f"BM_{change}15000Files", f"BM_{change}1500Files", 10.5)
for change in ("Uninstall", "Verify", "Update", "RollBack"):
    ratio_line(f"two terminals, {change}: 15,000 files / 1,500", f"BM_TwoTerminals{change}15000Sets",
               f"BM_TwoTerminals{change}1500Sets", 10.5)
ratio_line("install: 15,000 files / 1,500", "BM_Install/15000files", "BM_Install/1500files", 10.5)
for n in ("1500", "15000"):
    ratio_line(f"roll-back / update, {n} files", f"BM_RollBack{n}Files", f"BM_Update{n}Files", 1.5)
    ratio_line(f"roll-back / update, {n} files, two terminals", f"BM_TwoTerminalsRollBack{n}Sets",
               f"BM_TwoTerminalsUpdate{n}Sets", 1.5)
ratio_line("install of 20 MB / synced hand pipeline", "BM_Install/20MB", "HandSyncedInstall/20MB", 0.35)
ratio_line("install of 1,500 files / synced hand pipeline", "BM_Install/1500files", "HandSyncedInstall/1500files",
           0.5)
ratio_line("install of 15,000 files / synced hand pipeline", "BM_Install/15000files",
           "HandSyncedInstall/15000files")
for n in ("1500", "15000"):
    ratio_line(f"update of {n} files / synced hand pipeline", f"BM_Update{n}Files",
               f"BM_HandPipelineSyncedUpdate{n}Files", 0.8)
old, new = medians["old"].get("BM_Deploy1500Files"), medians["new"].get("BM_Deploy1500Files")
if old and new:
    print(f"fresh deploy of 1,500 files: {new:.0f} ms against {old:.0f} ms before "
          f"({'no slower' if new <= old else 'SLOWER'})")

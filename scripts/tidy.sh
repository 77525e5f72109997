#!/usr/bin/env bash
# Runs clang-tidy with the checkout's .clang-tidy over the back end's sources (apps/shell/src without the
# window layer; not the tests, not the generated sources) and fails on any finding.
#
# usage: scripts/tidy.sh BUILD_DIR [SOURCE...]
#   BUILD_DIR  a configured build folder (the top CMakeLists exports compile_commands.json; a configure
#              is enough: the one generated header the sources include, build_config.hpp, is written by
#              it). In a batched (unity) build each batch is checked as one source: the headers are read
#              once a batch instead of once a file, a fifth of the time, and findings still name the file
#              and line they are in.
#   SOURCE     only these sources (default: every back-end source or batch in compile_commands.json)
#
# A source that passed is remembered in ${XDG_CACHE_HOME:-$HOME/.cache}/zarvio/tidy/ under a digest of
# the .clang-tidy file, clang-tidy's version, the compile command and the source's preprocessed text
# (what clang-tidy reads, headers included): a warm run checks again only what changed, and the
# preprocessing costs a small part of a check. TIDY_JOBS sets the parallel runs (default: the cores).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -lt 1 || ! -f $1/compile_commands.json ]]; then
  echo "usage: scripts/tidy.sh BUILD_DIR [SOURCE...]  (BUILD_DIR holds compile_commands.json)" >&2
  exit 2
fi
export ZRV_TIDY_ROOT=$here ZRV_TIDY_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/zarvio/tidy
exec python3 - "$@" <<'PY'
import concurrent.futures
import hashlib
import json
import os
import pathlib
import shlex
import subprocess
import sys
import time

root = pathlib.Path(os.environ["ZRV_TIDY_ROOT"])
cache = pathlib.Path(os.environ["ZRV_TIDY_CACHE"])
build = pathlib.Path(sys.argv[1]).resolve()
sources_root = root / "apps/shell/src"
only = {str(pathlib.Path(s).resolve()) for s in sys.argv[2:]}

def is_back_end(source):
    """A back-end source, or a batch of them in a batched (unity) build; the window layer is not checked."""
    if source.is_relative_to(sources_root):
        return not source.is_relative_to(sources_root / "shell") and source.name != "main.cpp"
    return source.parent.name == "Unity" and source.parent.parent.name.startswith("zrv_")

def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])

entries = []
for entry in json.loads((build / "compile_commands.json").read_text(encoding="utf-8")):
    source = pathlib.Path(entry["directory"], entry["file"]).resolve()
    if not is_back_end(source) or (only and str(source) not in only):
        continue
    entries.append((source, entry))
if not entries:
    sys.exit(f"tidy: no back-end source in {build / 'compile_commands.json'}")

version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True, check=True).stdout
config = (root / ".clang-tidy").read_bytes()

def preprocessed(entry):
    """The source as clang-tidy's parser sees it: the compile command with -E in place of -c/-o."""
    args, out = [], []
    words = arguments(entry)[1:]
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word != "-c":
            args.append(word)
    run = subprocess.run(["clang++", "-E", *args], cwd=entry["directory"], capture_output=True)
    return run.stdout if run.returncode == 0 else None

def check(item):
    source, entry = item
    text = preprocessed(entry)
    stamp = None
    if text is not None:
        digest = hashlib.sha256()
        for part in (config, version.encode(), "\0".join(arguments(entry)).encode(), text):
            # The checkout's own path is left out: a fresh clone in the same place, or elsewhere, is the
            # same source.
            part = part.replace(str(root).encode(), b"@ROOT@")
            digest.update(hashlib.sha256(part).digest())
        stamp = cache / digest.hexdigest()
        if stamp.exists():
            stamp.touch()
            return source, True, ""
    run = subprocess.run(["clang-tidy", "-p", str(build), "--quiet", str(source)], cwd=root,
                         capture_output=True, text=True)
    if run.returncode != 0:
        return source, False, run.stdout + run.stderr
    if stamp is not None:
        cache.mkdir(parents=True, exist_ok=True)
        stamp.touch()
    return source, False, ""

jobs = int(os.environ.get("TIDY_JOBS") or len(os.sched_getaffinity(0)))
failed = cached = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for source, from_cache, findings in pool.map(check, entries):
        cached += from_cache
        if findings:
            failed += 1
            print(findings, end="" if findings.endswith("\n") else "\n", flush=True)

# Stamps unused for a month belong to sources long since changed.
month_ago = time.time() - 30 * 24 * 3600
for stamp in cache.glob("*") if cache.is_dir() else []:
    if stamp.stat().st_mtime < month_ago:
        stamp.unlink(missing_ok=True)

print(f"tidy: {len(entries)} sources, {cached} unchanged since they passed, {failed} with findings")
sys.exit(1 if failed else 0)
PY

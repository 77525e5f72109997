#!/usr/bin/env python3
"""Fails when a back-end file includes a header of a higher layer.

The layers and their folders come from apps/shell/src/layers.txt (the build reads the same table). A file
may include headers of its own layer and of the layers below; the generated build_config.hpp and system
headers (<...>) are free. Every violation is listed as file:line, then the script exits with 1.

usage: check-layers.py [SOURCE_ROOT]   (default: apps/shell/src of this checkout)
"""
import pathlib
import re
import sys

FREE_HEADERS = {"build_config.hpp"}
CODE_SUFFIXES = {".cpp", ".hpp", ".h", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_layers(root):
    """Maps each top-level folder (or file) of the source root to (rank, layer name)."""
    owner = {}
    rank = 0
    for line in (root / "layers.txt").read_text(encoding="utf-8").splitlines():
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) < 3:
            sys.exit(f"layers.txt: a layer needs a name, a target and its folders: {line!r}")
        name, folders = words[0], words[2:]
        for folder in folders:
            if folder in owner:
                sys.exit(f"layers.txt: {folder} is listed in two layers")
            owner[folder] = (rank, name)
        rank += 1
    return owner


def top_part(root, path):
    """The top-level folder (or the file's own name when it lies at the top) of a path under root."""
    return path.relative_to(root).parts[0]


def included_part(root, source, header):
    """The top-level part of an included header: beside the including file when it is there, else from
    the source root (the include path)."""
    beside = (source.parent / header).resolve()
    if beside.is_file() and beside.is_relative_to(root):
        return top_part(root, beside)
    return pathlib.PurePosixPath(header).parts[0]


def main():
    here = pathlib.Path(__file__).resolve().parent.parent
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else here / "apps/shell/src").resolve()
    owner = read_layers(root)
    problems = []
    files = sorted(p for p in root.rglob("*") if p.is_file() and p.suffix in CODE_SUFFIXES)
    for source in files:
        part = top_part(root, source)
        if part not in owner:
            problems.append(f"{source.relative_to(root)}: {part} belongs to no layer (add it to layers.txt)")
            continue
        rank, layer = owner[part]
        lines = source.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) in FREE_HEADERS:
                continue
            target = included_part(root, source, match.group(1))
            if target not in owner:
                problems.append(f"{source.relative_to(root)}:{number}: includes \"{match.group(1)}\", "
                                f"which is in no layer")
                continue
            target_rank, target_layer = owner[target]
            if target_rank > rank:
                problems.append(f"{source.relative_to(root)}:{number}: {layer} includes \"{match.group(1)}\" "
                                f"of the higher layer {target_layer}")
    if problems:
        print(f"layer check: {len(problems)} include(s) against the layers of {root}:")
        for p in problems:
            print(f"  {p}")
        return 1
    print(f"layer check: {len(files)} files keep their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a back-end file includes a header of a higher layer, or forward-declares a type that a
higher layer defines.

The layers and their folders come from apps/shell/src/layers.txt (the build reads the same table). A file
may include headers of its own layer and of the layers below; the generated build_config.hpp and system
headers (<...>) are free. A forward declaration (`class X;` / `struct X;` at namespace scope) names the
type as surely as an include does: the type's home is found by a light scan of the headers for its
definition (`class X {`, `struct X final : Base {` ... at namespace scope, with its namespaces). Every
violation is listed as file:line, then the script exits with 1.

usage: check-layers.py [SOURCE_ROOT]   (default: apps/shell/src of this checkout)
       check-layers.py --self-test     (runs the check on small trees of its own)
"""
import pathlib
import re
import sys
import tempfile

FREE_HEADERS = {"build_config.hpp"}
CODE_SUFFIXES = {".cpp", ".hpp", ".h", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
HEADER_SUFFIXES = {".hpp", ".h"}

# What the declaration scan must not read: comments, string and character literals (kept as blanks of
# the same lines, so that offsets still give line numbers), and preprocessor lines.
NOT_CODE = re.compile(r'R"([^(\s]*)\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''
                      r'|//[^\n]*|/\*(?:.|\n)*?\*/|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', re.MULTILINE)
# The tokens that matter to it: a namespace's opening, a type's definition or forward declaration, braces.
DECLARATIONS = re.compile(
    r'(?P<namespace>\bnamespace\s+(?P<ns>[\w:]+)\s*\{)'
    r'|(?P<enum>\benum\s+(?:class|struct)\s+\w+)'
    r'|\b(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(?P<name>\w+)\s*'
    r'(?:(?P<declared>;)|(?:final\s*)?(?::[^;{}()]*)?(?P<defined>\{))'
    r'|(?P<open>\{)|(?P<close>\})')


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


def code_only(text):
    return NOT_CODE.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def scan_types(text):
    """The types a file defines and forward-declares at namespace scope: two lists of (qualified name,
    line). Braces that open anything but a namespace (a class, a function, an enum) hide what lies
    inside them."""
    defined, declared = [], []
    scopes = []  # the namespace's name for each open brace, None for any other brace
    code = code_only(text)
    for m in DECLARATIONS.finditer(code):
        at_namespace_scope = all(scope is not None for scope in scopes)
        if m.group("namespace"):
            scopes.append(m.group("ns"))
        elif m.group("enum"):
            continue
        elif m.group("name"):
            if at_namespace_scope:
                found = (declared if m.group("declared") else defined)
                found.append(("::".join(scopes + [m.group("name")]), code.count("\n", 0, m.start()) + 1))
            if m.group("defined"):
                scopes.append(None)
        elif m.group("open"):
            scopes.append(None)
        elif m.group("close") and scopes:
            scopes.pop()
    return defined, declared


def type_homes(root, files, owner):
    """Maps each type defined at namespace scope in a header to the lowest layer rank defining it."""
    homes = {}
    for header in files:
        if header.suffix not in HEADER_SUFFIXES or top_part(root, header) not in owner:
            continue
        rank = owner[top_part(root, header)][0]
        defined, _ = scan_types(header.read_text(encoding="utf-8", errors="replace"))
        for name, _line in defined:
            homes[name] = min(rank, homes.get(name, rank))
    return homes


def check(root):
    """The violations under a source root, as file:line texts, and the number of files read."""
    owner = read_layers(root)
    problems = []
    files = sorted(p for p in root.rglob("*") if p.is_file() and p.suffix in CODE_SUFFIXES)
    homes = type_homes(root, files, owner)
    layer_names = {rank: name for rank, name in owner.values()}
    for source in files:
        part = top_part(root, source)
        if part not in owner:
            problems.append(f"{source.relative_to(root)}: {part} belongs to no layer (add it to layers.txt)")
            continue
        rank, layer = owner[part]
        text = source.read_text(encoding="utf-8", errors="replace")
        for name, number in scan_types(text)[1]:
            if homes.get(name, rank) > rank:
                problems.append(f"{source.relative_to(root)}:{number}: {layer} declares {name}, a type of "
                                f"the higher layer {layer_names[homes[name]]}")
        lines = text.splitlines()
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
    return problems, len(files)


def self_test():
    """Runs the check on small trees: a forward declaration of a higher layer's type fails with its
    file:line; one of an own or lower layer's type, of a same-named type in another namespace, of a
    nested class or inside a comment passes."""
    layers = "low t_low low\nhigh t_high high\n"
    high = ("#pragma once\nnamespace zrv {\nnamespace net {\nstruct [[nodiscard]] Link final : Base {\n"
            "  class Inner { };\n};\n}  // namespace net\nclass Queue\n    : public Base {\n  int f() { return 0; }\n};\n"
            "enum class Mode { A };\n}  // namespace zrv\n")
    clean = ("#pragma once\n#include <memory>\nnamespace zrv {\nclass Store { };\nclass Store2;\n"
             "struct Link;  // no zrv::Link: zrv::net::Link is another type\n"
             "namespace other { class Queue; }\nclass Inner;\n/* class Queue; */\n"
             "const char* kText = \"class Queue;\";\nenum class Mode;\n}  // namespace zrv\n")
    cases = [
        ("clean", clean, []),
        ("declares a higher type",
         "#pragma once\nnamespace zrv {\nclass Store;\n\nclass Queue;\nnamespace net {\nstruct Link;\n}\n}\n",
         ["low/state.hpp:5: low declares zrv::Queue, a type of the higher layer high",
          "low/state.hpp:7: low declares zrv::net::Link, a type of the higher layer high"]),
        ("nested namespace spelling", "namespace zrv::net {\nstruct Link;\n}\n",
         ["low/state.hpp:2: low declares zrv::net::Link, a type of the higher layer high"]),
    ]
    failures = 0
    for title, low_header, expected in cases:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "layers.txt").write_text(layers, encoding="utf-8")
            for folder, name, text in (("low", "state.hpp", low_header), ("low", "store.hpp", clean.replace(
                    "class Store2;", "").replace("class Store { };", "class Store2 { };")), ("high", "queue.hpp", high)):
                (root / folder).mkdir(exist_ok=True)
                (root / folder / name).write_text(text, encoding="utf-8")
            found, _ = check(root)
            if found != expected:
                failures += 1
                print(f"layer check self-test: {title}: expected {expected}, found {found}")
    print(f"layer check self-test: {len(cases) - failures} of {len(cases)} cases pass")
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    here = pathlib.Path(__file__).resolve().parent.parent
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else here / "apps/shell/src").resolve()
    problems, count = check(root)
    if problems:
        print(f"layer check: {len(problems)} include(s) or declaration(s) against the layers of {root}:")
        for p in problems:
            print(f"  {p}")
        return 1
    print(f"layer check: {count} files keep their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())

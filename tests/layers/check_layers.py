#!/usr/bin/env python3
"""Checks the includes of every module of src/ against the module order and the declarations.

A module (a folder of src/ named in MOXEL_MODULES of the top CMakeLists.txt) may include the
headers of the modules listed before it, never of itself's successors, and only of the modules
its moxel_module() call names; a module whose headers include another names it PUBLIC, so that
its users get it too. Headers under "<module>/internal/" are the module's own. The programs
under src/tools/ may include any module their CMakeLists links.

    check_layers.py SOURCE_DIR

Prints one line per wrong include and exits 1 when there is any.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def modules(root):
    text = (root / "CMakeLists.txt").read_text()
    m = re.search(r"set\(MOXEL_MODULES\s+([^)]*)\)", text)
    if not m:
        sys.exit("check_layers: no MOXEL_MODULES in CMakeLists.txt")
    return [w for w in re.sub(r"#.*", "", m.group(1)).split()]


def target_name(module):
    return "moxel_" + module.replace("/", "_")


def declared(cmake_text, call):
    """The PUBLIC and PRIVATE names of the first call(...) in cmake_text."""
    m = re.search(call + r"\(([^)]*)\)", re.sub(r"#.*", "", cmake_text), re.S)
    if not m:
        return None
    public, private, section = set(), set(), None
    for word in m.group(1).split():
        if word in ("PUBLIC", "PRIVATE", "INTERFACE", "SOURCES"):
            section = word
        elif section == "PUBLIC" or section == "INTERFACE":
            public.add(word)
        elif section == "PRIVATE":
            private.add(word)
    return public, private


def owner(include, mods):
    """The module whose header include names, or None (not one of ours)."""
    best = None
    for m in mods:
        if include.startswith(m + "/") and (best is None or len(m) > len(best)):
            best = m
    return best


def files_of(root, module, mods):
    base = root / "src" / module
    nested = {root / "src" / m for m in mods if m != module and m.startswith(module + "/")}
    for p in sorted(base.rglob("*")):
        if p.suffix not in (".h", ".cpp") or any(n in p.parents for n in nested):
            continue
        yield p


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    mods = modules(root)
    order = {m: i for i, m in enumerate(mods)}
    by_target = {target_name(m): m for m in mods}
    problems = []

    def check(path, module, public, private):
        is_header = path.suffix == ".h"
        for inc in INCLUDE.findall(path.read_text()):
            dep = owner(inc, mods)
            if dep is None or dep == module:
                continue
            rel = path.relative_to(root)
            if inc.startswith(dep + "/internal/"):
                problems.append(f"{rel}: includes {inc}, internal to {dep}")
            if module in order and order[dep] > order[module]:
                problems.append(f"{rel}: includes {inc} of {dep}, a module after {module}")
                continue
            names = {by_target.get(t) for t in public} | {by_target.get(t) for t in private}
            if dep not in names:
                problems.append(f"{rel}: includes {inc} of {dep}, which {module} does not name")
            elif is_header and module in order and dep not in {by_target.get(t) for t in public}:
                problems.append(f"{rel}: a header includes {inc}; {module} names {dep} PRIVATE, "
                                "not PUBLIC")

    for module in mods:
        cmake = root / "src" / module / "CMakeLists.txt"
        decl = declared(cmake.read_text(), "moxel_module")
        if decl is None:
            problems.append(f"{cmake.relative_to(root)}: no moxel_module() call")
            continue
        for path in files_of(root, module, mods):
            check(path, module, *decl)

    for tool in sorted((root / "src" / "tools").glob("*/CMakeLists.txt")):
        text = tool.read_text()
        public, private = set(), set()
        for call in re.finditer(r"target_link_libraries\(\s*\S+([^)]*)\)", re.sub(r"#.*", "", text)):
            p, q = declared("x(" + call.group(1) + ")", "x")
            public |= p
            private |= q
        for path in sorted(tool.parent.rglob("*")):
            if path.suffix in (".h", ".cpp"):
                check(path, "tools/" + tool.parent.name, public, private)

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} wrong include(s); see the module order in CMakeLists.txt")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that every #include stays within what its target links, and every link follows the
README's map of the code.

Each quoted or bracketed include that names a file of the project is mapped to the library that
owns the file (the library whose sources lie in the file's folder); the include is allowed when that
library is the includer's own target, one the target links (privately or publicly), or one those
pass on through their public links. A library's public header (not an internal one) reaches its
users as well, so what it includes must be among what the library passes on: a library it links
only privately does not do. Anything else compiles only because every target has the repository
root on its include path, and is reported.

What is checked: every library's sources and the headers in its folders; every program's (tests,
benchmarks, fuzz targets, tools) sources. Headers in folders no library owns (a test folder's
fixtures), and the header-only helpers of a library marked ZORVEL_STANDALONE_HEADERS (the tests'
support folder), count as part of each target that includes them, so their includes are checked
against that target's links.

The links themselves follow the map in README.md: a library may link only libraries of its own
row or of rows above it (a row's target column names its libraries; `dizevozidiz_<name>` stands
for every such name), and every library of the product (outside tests/, bench/ and fuzz/) has a
row.

Reads the map of targets that configuring writes (BUILD_DIR/zorvel-targets.json, see
scripts/layer-map.cmake). Usage, after `cmake -S . -B build`:
    ./scripts/layer-check.py [BUILD_DIR]
Exits 0 when every include and link is allowed, 1 listing the ones that are not, 2 when the map of
targets is missing.
"""

import json
import os
import re
import sys

HEADER_SUFFIXES = (".h", ".hpp", ".inc")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp") + HEADER_SUFFIXES
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
INTERNAL = re.compile(r"(Internal|_internal)\.h$")
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:(.*)>$")
LIBRARY_TYPES = ("STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY")


def under(path, folder):
    return path == folder or path.startswith(folder + os.sep)


class Project:
    def __init__(self, map_path):
        with open(map_path, encoding="utf-8") as f:
            data = json.load(f)
        self.source_dir = os.path.normpath(data["source_dir"])
        self.binary_dir = os.path.normpath(data["binary_dir"])
        self.targets = data["targets"]
        self.includes_cache = {}
        self.include_paths = {}
        # The library owning each folder that holds a library's sources.
        self.owners = {}
        for name, info in self.targets.items():
            if info["type"] not in LIBRARY_TYPES:
                continue
            for source in info["sources"]:
                if under(source, self.source_dir):
                    self.owners.setdefault(os.path.dirname(source), set()).add(name)

    def closure(self, name, links):
        """`name` and the libraries in its `links` with what those pass on through public links."""
        allowed = {name}
        pending = [d for d in links if not LINK_ONLY.match(d)]
        while pending:
            dependency = pending.pop()
            if dependency in allowed or dependency not in self.targets:
                continue
            allowed.add(dependency)
            pending += [d for d in self.targets[dependency]["interface_link_libraries"] if not LINK_ONLY.match(d)]
        return allowed

    def linked(self, name):
        """The libraries the sources of `name` may include from: itself, what it links (privately
        or publicly), and what those pass on."""
        info = self.targets[name]
        if info["type"] == "INTERFACE_LIBRARY":
            return self.closure(name, info["interface_link_libraries"])
        return self.closure(name, info["link_libraries"])

    def passed_on(self, name):
        """The libraries a public header of `name` may include from: those its users get too."""
        return self.closure(name, self.targets[name]["interface_link_libraries"])

    def include_path(self, name):
        """The folders in the source or build tree on the include path of `name`'s compilations:
        its own include folders, then those the libraries it links pass on."""
        if name not in self.include_paths:
            info = self.targets[name]
            folders = list(info["include_directories"])
            if info["type"] == "INTERFACE_LIBRARY":
                folders = list(info["interface_include_directories"])
            for dependency in sorted(self.linked(name) - {name}):
                folders += self.targets[dependency]["interface_include_directories"]
            path = []
            for folder in folders:
                folder = os.path.normpath(folder)
                if "$<" not in folder and folder not in path and (under(folder, self.source_dir)
                                                                   or under(folder, self.binary_dir)):
                    path.append(folder)
            self.include_paths[name] = path
        return self.include_paths[name]

    def standalone(self, name, path):
        """Whether `path`, in a folder of library `name`, is a header-only helper of its includers."""
        info = self.targets[name]
        if not info.get("standalone_headers") or not path.endswith(HEADER_SUFFIXES):
            return False
        stem = os.path.splitext(path)[0]
        return not any(os.path.splitext(s)[0] == stem for s in info["sources"])

    def owner(self, logical):
        """The library owning the file at `logical` (a path in the source tree), or None."""
        owners = self.owners.get(os.path.dirname(logical))
        if not owners:
            return None
        if len(owners) == 1:
            name = next(iter(owners))
            return None if self.standalone(name, logical) else name
        # Several libraries in one folder: the one with the source of the same name.
        stem = os.path.splitext(logical)[0]
        for name in sorted(owners):
            if any(os.path.splitext(s)[0] == stem for s in self.targets[name]["sources"]):
                return name
        return "|".join(sorted(owners))

    def resolve(self, name, includer, bracket, text):
        """(file, logical path) of an include, or None when it names no file of the project.
        A generated file in the build tree stands, for its owner, where its include text puts it
        in the source tree. Looked up as target `name`'s compilations look it up."""
        candidates = [] if bracket == "<" else [os.path.dirname(includer)]
        for folder in candidates + self.include_path(name):
            path = os.path.normpath(os.path.join(folder, text))
            if not os.path.isfile(path):
                continue
            if under(path, self.binary_dir):
                return path, self.generated_place(name, text)
            if under(path, self.source_dir):
                return path, path
            return None
        return None

    def generated_place(self, name, text):
        """Where a generated file included as `text` stands in the source tree: under the first
        source-tree folder of the include path where that lands in a library's folder."""
        places = [os.path.normpath(os.path.join(folder, text))
                  for folder in self.include_path(name) if under(folder, self.source_dir)]
        for place in places:
            if os.path.dirname(place) in self.owners:
                return place
        return places[0] if places else os.path.normpath(os.path.join(self.source_dir, text))

    def includes(self, path):
        if path not in self.includes_cache:
            found = []
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if match:
                            found.append((number, match.group(1), match.group(2)))
            except OSError:
                pass
            self.includes_cache[path] = found
        return self.includes_cache[path]

    def roots(self, name):
        info = self.targets[name]
        files = [s for s in info["sources"] if s.endswith(SOURCE_SUFFIXES) and under(s, self.source_dir)]
        if info["type"] in LIBRARY_TYPES:
            for folder in sorted({os.path.dirname(s) for s in files}):
                if name not in self.owners.get(folder, ()):
                    continue
                for entry in sorted(os.listdir(folder)):
                    path = os.path.join(folder, entry)
                    if (entry.endswith(HEADER_SUFFIXES) and os.path.isfile(path) and path not in files
                            and not self.standalone(name, path)):
                        files.append(path)
        return files

    def check(self, name):
        """The includes of target `name` that reach a library it may not include from, each as
        (file, line, include text, owning library, whether the library is linked privately)."""
        linked = self.linked(name)
        library = self.targets[name]["type"] in LIBRARY_TYPES
        passed_on = self.passed_on(name) if library else linked
        faults = []
        seen = set()
        # A library's public headers reach its users, who get only what it passes on; its sources
        # and internal headers may use its private links as well.
        pending = []
        for path in self.roots(name):
            public = library and path.endswith(HEADER_SUFFIXES) and not INTERNAL.search(path)
            pending.append((path, passed_on if public else linked))
        while pending:
            path, allowed = pending.pop(0)
            if (path, id(allowed)) in seen:
                continue
            seen.add((path, id(allowed)))
            for number, bracket, text in self.includes(path):
                resolved = self.resolve(name, path, bracket, text)
                if resolved is None:
                    continue
                file, logical = resolved
                owner = self.owner(logical)
                if owner is None:
                    # A fixture or helper of no library: part of whoever includes it.
                    pending.append((file, allowed))
                elif owner not in allowed:
                    faults.append((path, number, text, owner, owner in linked))
        return faults


def map_rows(readme):
    """The rows of the README's map of the code, top first: for each, the patterns of the target
    names its "target" column gives (`dizevozidiz_<name>` stands for every such name)."""
    rows = []
    in_table = False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if not in_table:
                in_table = len(cells) >= 3 and cells[:3] == ["layer", "folders", "target"]
                continue
            if not line.startswith("|"):
                break
            names = re.findall(r"`([^`]+)`", cells[2])
            if names:
                rows.append([re.compile(re.sub(r"<[^>]*>", "[a-z0-9_]+", n) + "$") for n in names])
    return rows


def order_faults(project):
    """Links that go against the README's map: a library linking one the map lists below it, and
    a library of the product (outside tests/, bench/ and fuzz/) the map has no row for."""
    readme = os.path.join(project.source_dir, "README.md")
    if not os.path.isfile(readme):
        return []
    rows = map_rows(readme)
    if not rows:
        return []

    def row_of(name):
        exact = [index for index, patterns in enumerate(rows) if any(p.pattern == name + "$" for p in patterns)]
        if exact:
            return exact[0]
        return next((index for index, patterns in enumerate(rows) if any(p.match(name) for p in patterns)), None)

    faults = []
    for name, info in sorted(project.targets.items()):
        if info["type"] not in LIBRARY_TYPES or info["type"] == "INTERFACE_LIBRARY":
            continue
        row = row_of(name)
        if row is None:
            sources = [os.path.relpath(s, project.source_dir) for s in info["sources"]]
            if any(not s.startswith(("tests/", "bench/", "fuzz/", "..")) for s in sources):
                faults.append(f"README.md: the map of the code has no row for the library {name}")
            continue
        for dependency in info["link_libraries"]:
            below = row_of(dependency) if dependency in project.targets else None
            if below is not None and below > row:
                faults.append(f"README.md: {name} links {dependency}, which the map of the code lists below it")
    return faults


def main(argv):
    build_dir = argv[1] if len(argv) > 1 else "build"
    map_path = os.path.join(build_dir, "zorvel-targets.json")
    if not os.path.isfile(map_path):
        print(f"layer-check: no {map_path}; configure the build tree first (cmake -S . -B {build_dir})",
              file=sys.stderr)
        return 2
    project = Project(map_path)
    faults = {}
    checked = 0
    for name in sorted(project.targets):
        checked += 1
        for path, number, text, owner, private in project.check(name):
            where = os.path.relpath(path, project.source_dir)
            faults.setdefault((where, number, text, owner, private), []).append(name)
    ordering = order_faults(project)
    for fault in ordering:
        print(fault)
    for (where, number, text, owner, private), names in sorted(faults.items()):
        includers = ", ".join(sorted(names))
        if private:
            print(f'{where}:{number}: includes "{text}" of {owner} in a public header, but {includers} '
                  f"links {owner} only privately (its users do not get it)")
        else:
            print(f'{where}:{number}: includes "{text}" of {owner}, which {includers} does not link')
    if faults or ordering:
        print(f"layer-check: {len(faults)} include(s) reach a library their target may not include from, "
              f"{len(ordering)} link(s) go against the README's map ({checked} targets checked)")
        return 1
    print(f"layer-check: every include of {checked} targets stays within what its target links, and every "
          f"link follows the README's map")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

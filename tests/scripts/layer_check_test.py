#!/usr/bin/env python3
"""The include check (scripts/layer-check.py) on a small CMake project of its own.

Each row of CASES is a little tree of libraries and programs in a folder of its own, with the
includes its files make and the faults the check must report for it (none for a sound tree). All
rows stand in one project, configured once with the map writer (scripts/layer-map.cmake) as the
real tree is; the check must report exactly the faults of the rows and fail. The sound rows alone,
in a second project, must pass.

Usage: layer_check_test.py CMAKE GENERATOR (ctest passes its own; run by hand with e.g.
`tests/scripts/layer_check_test.py cmake Ninja`).
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(REPOSITORY, "scripts", "layer-check.py")
MAP_WRITER = os.path.join(REPOSITORY, "scripts", "layer-map.cmake")
CMAKE = "cmake"
GENERATOR = None

# Every row has the libraries base, mid, hidden, other and top (each with a .cpp and a .h in its
# own folder, each linking base) and a test program; `links` are its CMake lines (`@` stands for
# the row's prefix of target names), `files` the includes of its files (paths in the row's folder),
# `faults` the includes the check must report: (file, include text, owning library, includers,
# "privately" or ""), and `order` the links it must report as going against the README's map.
CASES = [
    dict(label="a library including one it links passes",
         links="target_link_libraries(@top PRIVATE @other)",
         files={"top/top.cpp": ["other/other.h"]},
         faults=[]),
    dict(label="a library including one it does not link fails",
         links="",
         files={"top/top.cpp": ["other/other.h"]},
         faults=[("top/top.cpp", "other/other.h", "other", "top", "")]),
    dict(label="a library including a header one of its links passes on publicly passes",
         links="target_link_libraries(@top PRIVATE @mid)\ntarget_link_libraries(@mid PUBLIC @base)",
         files={"top/top.cpp": ["base/base.h"]},
         faults=[]),
    dict(label="a library including what one of its links links only privately fails",
         links="target_link_libraries(@top PRIVATE @mid)\ntarget_link_libraries(@mid PRIVATE @hidden)",
         files={"top/top.cpp": ["hidden/hidden.h"], "mid/mid.cpp": ["hidden/hidden.h"]},
         faults=[("top/top.cpp", "hidden/hidden.h", "hidden", "top", "")]),
    dict(label="a public header including a library linked only privately fails",
         links="target_link_libraries(@top PRIVATE @other)",
         files={"top/top.h": ["other/other.h"]},
         faults=[("top/top.h", "other/other.h", "other", "top", "privately")]),
    dict(label="a public header including a library linked publicly passes",
         links="target_link_libraries(@top PUBLIC @other)",
         files={"top/top.h": ["other/other.h"]},
         faults=[]),
    dict(label="an internal header may include a library linked privately",
         links="target_link_libraries(@top PRIVATE @other)",
         files={"top/top_internal.h": ["other/other.h"], "top/TopInternal.h": ["other/other.h"]},
         faults=[]),
    dict(label="a header nobody includes is still checked with its library",
         links="",
         files={"top/unused.h": ["other/other.h"]},
         faults=[("top/unused.h", "other/other.h", "other", "top", "")]),
    dict(label="a test program including a library it does not link fails",
         links="target_link_libraries(@top_test PRIVATE @top)",
         files={"tests/top_test.cpp": ["top/top.h", "other/other.h"]},
         faults=[("tests/top_test.cpp", "other/other.h", "other", "top_test", "")]),
    dict(label="a test program gets what its libraries pass on",
         links="target_link_libraries(@top_test PRIVATE @top)\ntarget_link_libraries(@top PUBLIC @other)",
         files={"tests/top_test.cpp": ["other/other.h"]},
         faults=[]),
    dict(label="a fixture of no library is checked for each program including it",
         links="target_link_libraries(@top_test PRIVATE @top)",
         files={"tests/top_test.cpp": ["tests/fixture.h"], "tests/fixture.h": ["other/other.h"]},
         faults=[("tests/fixture.h", "other/other.h", "other", "top_test", "")]),
    dict(label="a fixture of no library passes for a program linking what it includes",
         links="target_link_libraries(@top_test PRIVATE @top @other)",
         files={"tests/top_test.cpp": ["tests/fixture.h"], "tests/fixture.h": ["other/other.h"]},
         faults=[]),
    dict(label="a generated header belongs to the library of its folder",
         links="configure_file(${CMAKE_CURRENT_SOURCE_DIR}/other/version.h.in "
               "${CMAKE_CURRENT_BINARY_DIR}/generated/other/version.h)\n"
               "target_include_directories(@base PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)",
         files={"top/top.cpp": ["other/version.h"], "other/version.h.in": []},
         faults=[("top/top.cpp", "other/version.h", "other", "top", "")]),
    dict(label="a header-only helper of a support library stands on its includer's links",
         links="set_property(TARGET @mid PROPERTY ZORVEL_STANDALONE_HEADERS ON)\n"
               "target_link_libraries(@top_test PRIVATE @mid)\n"
               "target_link_libraries(@top PRIVATE @mid @other)",
         files={"mid/helper.h": ["other/other.h"], "top/top.cpp": ["mid/helper.h"],
                "tests/top_test.cpp": ["mid/helper.h"]},
         faults=[("mid/helper.h", "other/other.h", "other", "top_test", "")]),
    dict(label="a library linking one the map lists below it fails",
         links="target_link_libraries(@mid PRIVATE @top)",
         files={},
         faults=[], order=["@mid links @top, which the map of the code lists below it"]),
    dict(label="a library the map has no row for fails",
         links="add_library(@stray STATIC stray/stray.cpp)",
         files={"stray/stray.cpp": []},
         faults=[], order=["the map of the code has no row for the library @stray"]),
]

# The README of the projects: the map of the code, whose rows the libraries of every row follow.
README = """# Fixture

| layer | folders | target | what it is |
| --- | --- | --- | --- |
| bottom | `base/` | `<row>_base` | what every library stands on |
| | `hidden/`, `mid/`, `other/` | `<row>_hidden`, `<row>_mid`, `<row>_other` | the middle |
| top | `top/` | `<row>_top` | the top |
"""

LIBRARIES = ["base", "mid", "hidden", "other", "top"]
ORDER_FAULT = re.compile(r"^README.md: (?P<fault>.*)$")
FAULT = re.compile(r'^(?P<file>[^:]+):\d+: includes "(?P<text>[^"]+)" of (?P<owner>[^\s,]+)(?P<rest>.*)$')


def slug(label):
    return re.sub(r"[^a-z0-9]+", "_", label.lower()).strip("_")[:40]


def write_case(root, prefix, case):
    folder = os.path.join(root, prefix)
    files = {f"{name}/{name}.cpp": [f"{name}/{name}.h"] for name in LIBRARIES}
    files.update({f"{name}/{name}.h": [] for name in LIBRARIES})
    files["tests/top_test.cpp"] = []
    files.update(case["files"])
    for path, includes in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
        with open(os.path.join(folder, path), "w", encoding="utf-8") as f:
            f.write("#pragma once\n" if path.endswith(".h") else "")
            f.writelines(f'#include "{text}"\n' for text in includes)
    lines = [f"add_library({prefix}_{name} STATIC {name}/{name}.cpp)" for name in LIBRARIES]
    lines.append(f"target_include_directories({prefix}_base PUBLIC ${{CMAKE_CURRENT_SOURCE_DIR}})")
    lines += [f"target_link_libraries({prefix}_{name} PUBLIC {prefix}_base)" for name in LIBRARIES[1:]]
    lines.append(f"add_executable({prefix}_top_test tests/top_test.cpp)")
    lines.append(case["links"].replace("@", prefix + "_"))
    with open(os.path.join(folder, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def expected_faults(prefix, case):
    found = set()
    for file, text, owner, includers, privately in case["faults"]:
        names = ", ".join(f"{prefix}_{n}" for n in includers.split(", "))
        found.add((f"{prefix}/{file}", text, f"{prefix}_{owner}", names, privately))
    return found


def expected_order_faults(prefix, case):
    return {fault.replace("@", prefix + "_") for fault in case.get("order", [])}


def reported_order_faults(output):
    return {match["fault"] for match in map(ORDER_FAULT.match, output.splitlines()) if match}


def reported_faults(output):
    found = set()
    for line in output.splitlines():
        match = FAULT.match(line)
        if not match:
            continue
        rest = match["rest"]
        privately = "privately" if "only privately" in rest else ""
        names = re.search(r"(?:which|but) (.*?) (?:does not link|links )", rest)[1]
        found.add((match["file"], match["text"], match["owner"], names, privately))
    return found


def configure_and_check(root, cases):
    """Writes the rows into a project at `root`, configures it and runs the check: (exit code,
    output, the prefixes of the rows)."""
    prefixes = []
    for index, case in enumerate(cases):
        prefix = f"c{index}_{slug(case['label'])}"
        prefixes.append(prefix)
        write_case(root, prefix, case)
    with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\nproject(layer_check_fixture CXX)\n")
        f.writelines(f"add_subdirectory({p})\n" for p in prefixes)
        f.write(f"include({MAP_WRITER})\n")
    with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
        f.write(README)
    build = os.path.join(root, "build")
    command = [CMAKE, "-S", root, "-B", build] + (["-G", GENERATOR] if GENERATOR else [])
    configured = subprocess.run(command, capture_output=True, text=True)
    if configured.returncode != 0:
        raise AssertionError("the fixture does not configure:\n" + configured.stdout + configured.stderr)
    checked = subprocess.run([sys.executable, CHECK, build], capture_output=True, text=True)
    return checked.returncode, checked.stdout + checked.stderr, prefixes


class LayerCheck(unittest.TestCase):
    def test_reports_exactly_the_faulty_includes_of_each_row_and_fails(self):
        with tempfile.TemporaryDirectory(prefix="zorvel-layer-check-") as root:
            code, output, prefixes = configure_and_check(root, CASES)
            reported = reported_faults(output)
            ordering = reported_order_faults(output)
            for prefix, case in zip(prefixes, CASES):
                with self.subTest(case["label"]):
                    mine = {fault for fault in reported if fault[0].startswith(prefix + "/")}
                    self.assertEqual(mine, expected_faults(prefix, case), output)
                    mine = {fault for fault in ordering if f"{prefix}_" in fault}
                    self.assertEqual(mine, expected_order_faults(prefix, case), output)
            self.assertEqual(code, 1, output)

    def test_passes_a_tree_whose_includes_all_stay_within_their_links(self):
        sound = [case for case in CASES if not case["faults"] and not case.get("order")]
        with tempfile.TemporaryDirectory(prefix="zorvel-layer-check-") as root:
            code, output, _ = configure_and_check(root, sound)
            self.assertEqual(code, 0, output)
            self.assertIn("stays within what its target links, and every link follows the README's map", output)

    def test_a_build_tree_without_the_map_is_an_error(self):
        with tempfile.TemporaryDirectory(prefix="zorvel-layer-check-") as root:
            checked = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            self.assertEqual(checked.returncode, 2)
            self.assertIn("configure the build tree first", checked.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        CMAKE = sys.argv.pop(1)
    if len(sys.argv) > 1:
        GENERATOR = sys.argv.pop(1)
    unittest.main()

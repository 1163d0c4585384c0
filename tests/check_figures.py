#!/usr/bin/env python3
"""Figures in the README and docs/ that cannot drift. A count, size, rate or time is one of:

  - written into the page by this command, between `<!-- figure: KEY -->` and `<!-- /figure -->`,
    from what measures it now (FIGURES below): checked here, rewritten with --write;
  - measured once: the section holding it (the text under its heading) names the commit it was
    measured at (`abc1234`) and the command that measured it (`bash tools/...`, `ctest ...`);
  - one of the design's own numbers (CONSTANTS below), each checked against the source that
    defines it.

Anything else that reads as a figure (MEASURED below) fails the check.

    check_figures.py [--write] [--source=DIR] [--cases=black_box_test ARGS...]
                     [--updater-exe=update.exe] [--updater-exe64=x86-64/update.exe]

From the source tree, `python3 tests/check_figures.py --write` takes the build in build/native
and build/mingw, build/mingw64.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

# What reads as a figure: a time, a size, a share, a ratio, a count of runs or of tries.
MEASURED = re.compile(r"""(?x)
    \b\d[\d,]*(?:\.\d+)?\s?(?:ms|us|µs)\b
  | \b\d+(?:\.\d+)?\s(?:s|seconds?|min|minutes?|hours?)\b
  | \b\d[\d,]*\s(?:times\s)?of\s\d[\d,]*\b
  | \b\d[\d,]*\s(?:times|runs|rows)\b
  | \b\d[\d,]*(?:\.\d+)?\s?(?:KiB|MiB|GiB|GB|MB|kB|bytes)\b
  | \b\d+(?:\.\d+)?\s?%
  | \b\d+(?:\.\d+)?x\b
""")
COMMIT = re.compile(r"`[0-9a-f]{7,40}`")
COMMAND = re.compile(r"`(?:bash tools/|ctest |python3 |tests/|tools/|\.ci/run)[^`]*`")

# The design's own numbers, where the docs give them, and where the source defines each.
CONSTANTS = {
    "5 seconds": ("common/contract.h", r"WaitMs = 5000;"),  # the lock's and the end's waits
    "16 KiB": ("tests/pe_check_test.cpp", r"16u \* 1024"),  # update.exe's size limit
    # Sizes the tests and the benchmark make: a big process, a big staged build, a big download.
    "1 GiB": ("tests/standin_launcher.cpp", r"1 GiB"),
    "64 MiB": ("bench/update_bench.cpp", r"64 MiB|64 << 20"),
    "1 MiB": ("tests/power_cut_test.sh", r"1 MiB"),
    "4200 bytes": ("tests/launcher_shapes_test.cpp", r"< 4200"),  # an install that deep
    "2 seconds": ("tests/real_clients_test.py", r"time\.sleep\(2\)"),  # a started build runs on
    "201 runs": ("bench/update_bench.cpp", r"quick \? 5 : 201"),  # the benchmark's medians
    "4 KiB": ("tests/crash_states.py", r"4096"),  # the crash-state checker's data blocks
}


def gtest_rows(cases, test):
    listed = subprocess.run(cases + ["--gtest_list_tests"], check=True, capture_output=True,
                            text=True).stdout
    rows, inside = 0, False
    for line in listed.splitlines():
        if not line.startswith(" "):
            inside = line.strip() == test + "."
        elif inside:
            rows += 1
    return f"{rows:,}"


def figures(args):
    """KEY -> a function giving the figure now."""
    return {
        "rows Table/BadInput": lambda: gtest_rows(args.cases, "Table/BadInput"),
        "rows Table/UpdateCase": lambda: gtest_rows(args.cases, "Table/UpdateCase"),
        "rounds parent_death": lambda: re.search(
            r'"--rounds", type=int, default=(\d+)',
            open(os.path.join(args.source, "tests/parent_death_test.py")).read()).group(1),
        "bytes update.exe": lambda: f"{os.path.getsize(args.updater_exe):,}",
        "bytes update.exe x86-64": lambda: f"{os.path.getsize(args.updater_exe64):,}",
    }


FIGURE = re.compile(r"<!-- figure: ([\w ./-]+?) -->((?:(?!<!--).)*?)<!-- /figure -->", re.S)


def main():
    p = argparse.ArgumentParser(allow_abbrev=False)  # --cases' own arguments are not ours
    p.add_argument("--write", action="store_true")
    p.add_argument("--source", default=os.path.join(os.path.dirname(__file__), ".."))
    p.add_argument("--updater-exe")
    p.add_argument("--updater-exe64")
    p.add_argument("--cases", nargs=argparse.REMAINDER)
    args = p.parse_args()
    args.source = os.path.abspath(args.source)
    build = os.path.join(args.source, "build")
    args.updater_exe = args.updater_exe or os.path.join(build, "mingw/update.exe")
    args.updater_exe64 = args.updater_exe64 or os.path.join(build, "mingw64/update.exe")
    if not args.cases:
        native = os.path.join(build, "native")
        args.cases = [os.path.join(native, "tests/black_box_test"), "--platform=linux",
                      "--updater=" + os.path.join(native, "update"),
                      "--old=" + os.path.join(native, "tests/standin_old"),
                      "--new=" + os.path.join(native, "tests/standin_new")]
    now = figures(args)
    pages = [os.path.join(args.source, "README.md")] + sorted(
        os.path.join(args.source, "docs", n) for n in os.listdir(os.path.join(args.source, "docs"))
        if n.endswith(".md"))
    problems, generated = [], 0
    for page in pages:
        where = os.path.relpath(page, args.source)
        text = open(page, encoding="utf-8").read()

        def current(m):
            nonlocal generated
            key, value = m.group(1), m.group(2)
            if key not in now:
                problems.append(f"{where}: no figure {key!r}")
                return m.group(0)
            exe = args.updater_exe64 if key.endswith("x86-64") else args.updater_exe
            if key.startswith("bytes ") and not os.path.exists(exe):
                print(f"{where}: {key} not checked: no {exe}")
                return m.group(0)
            generated += 1
            figure = now[key]()
            if figure != value:
                if not args.write:
                    problems.append(f"{where}: {key} is {figure}, where the page says {value}")
                return m.group(0).replace(f"-->{value}<!--", f"-->{figure}<!--")
            return m.group(0)

        written = FIGURE.sub(current, text)
        if args.write and written != text:
            with open(page, "w", encoding="utf-8") as f:
                f.write(written)
            print(f"{where}: written")
        # Measured figures: each section that holds one names its commit and its command.
        body = FIGURE.sub("", re.sub(r"```.*?```", "", written, flags=re.S))
        sections = re.split(r"\n(?=#)", body)
        # A command the page's opening names (how to get each figure again) serves every section.
        opening = sections[0] if COMMAND.search(sections[0]) else ""
        for section in sections:
            plain = re.sub(r"<!--.*?-->", "", section)
            spoken = re.sub(r"`[^`]*`", "``", plain)
            found = [m.group(0).replace("\n", " ") for m in MEASURED.finditer(spoken)]
            found = [f for f in found if f not in CONSTANTS]
            if found and not (COMMIT.search(plain) and COMMAND.search(plain + opening)):
                heading = section.split("\n")[0] if section.startswith("#") else "(the opening)"
                problems.append(f"{where}: {heading!r} gives {', '.join(found)} and names no "
                                "commit and command that measured them")
    for constant, (path, pattern) in CONSTANTS.items():
        if not re.search(pattern, open(os.path.join(args.source, path)).read()):
            problems.append(f"the constant {constant} is no longer in {path} ({pattern})")
    for problem in problems:
        print("FAIL:", problem)
    print(f"{len(pages)} pages, {generated} written figures, {len(problems)} problems"
          + ("" if not problems else "; `python3 tests/check_figures.py --write` writes the "
             "figures of the build in build/"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

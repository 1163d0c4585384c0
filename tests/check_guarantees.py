#!/usr/bin/env python3
"""Every guarantee of docs/behaviour.md (a numbered item) names the tests that prove it, in a
"*Proved by:*" sentence, and every name there is a whole name of a test that exists: a test as
Suite.Name, a parameterised test as Suite.Name, a row of one as Suite.Name/Row, or as Row alone
where no other test has a row of that name, or a CTest suite. So does each step of a run in the
README, in parentheses at its end; and so does each row of an outcome table shown by another suite
(`<!-- shown by: NAME -->`).

  check_guarantees.py DOC SUITES_FILE -- PROGRAM ARG... [-- PROGRAM ARG...]

SUITES_FILE lists the CTest suites, one per line; each PROGRAM is a GoogleTest binary, run with its
ARGs and --gtest_list_tests.
"""
import os
import re
import subprocess
import sys


def gtest_names(argv, rows):
    """The whole names of the tests `argv` lists (Suite.Test, Prefix/Suite.Test/Row and, for a
    parameterised test, Suite.Test), and each row's own name into `rows` with the tests it is a row
    of."""
    listed = subprocess.run(argv + ["--gtest_list_tests"], check=True, capture_output=True,
                            text=True).stdout
    names, suite = set(), ""
    for line in listed.splitlines():
        if not line.startswith(" "):
            suite = line.split()[0]
        elif line.strip():
            full = suite + line.split()[0]
            names.add(full)
            if "/" in full:
                test = re.sub(r"/\w+$", "", full).split("/")[-1]  # Suite.Test of a row
                names.add(test)
                rows.setdefault(full.split("/")[-1], set()).add(test)
    return names


def main():
    doc, suites_file = sys.argv[1], sys.argv[2]
    programs, current = [], None
    for arg in sys.argv[3:]:
        if arg == "--":
            current = []
            programs.append(current)
        else:
            current.append(arg)
    known, rows = set(open(suites_file).read().split()), {}
    for argv in programs:
        known |= gtest_names(argv, rows)
    # A row's own name is a whole name where it is the row of one test only; where two tables
    # share it, the proof names the test too (Suite.Test/Row).
    known |= {row for row, tests in rows.items() if len(tests) == 1}
    known |= {f"{test}/{row}" for row, tests in rows.items() for test in tests}
    text = open(doc).read()
    items = re.split(r"\n(?=\d+\. \*\*)", text)
    problems, count = [], 0

    def check(where, proof, title=""):
        """Every name the proof (a match whose group 1 holds it) gives is a test's."""
        if not proof:
            problems.append(f"{where}{title} names no test")
            return
        for name in re.findall(r"`([^`]+)`", proof.group(1)):
            if name not in known:
                problems.append(f"{where}: no test {name}")

    for item in items:
        head = re.match(r"(\d+)\. \*\*(.+?)\*\*", item)
        if not head:
            continue
        count += 1
        proof = re.search(r"\*Proved by:\*(.*?)(?:\n\n|\n\d+\. |\n#|$)", item, re.S)
        check(f"guarantee {head.group(1)}", proof, f" ({head.group(2)})")
    # The README's steps of a run, each ending in the tests that prove it, in parentheses.
    readme = open(os.path.join(os.path.dirname(os.path.abspath(doc)), "..", "README.md")).read()
    steps = re.search(r"\nA run:\n\n(.*?)\n\n", readme, re.S)
    for step in re.split(r"\n(?=\d+\. )", steps.group(1) if steps else ""):
        number = step.split(".")[0]
        check(f"README step {number}", re.search(r"\(((?:`[^`]+`,?\s*)+)\)[;.]\s*$", step))
    if not steps:
        problems.append("README: no steps of a run")
    # The outcome tables' rows that another suite shows name it (tests/check_outcomes.py).
    root = os.path.join(os.path.dirname(os.path.abspath(doc)), "..")
    pages = ["README.md"] + ["docs/" + n for n in sorted(os.listdir(os.path.join(root, "docs")))
                             if n.endswith(".md")]
    for page in pages:
        text = open(os.path.join(root, page)).read()
        for name in re.findall(r"<!-- shown by: ([\w./]+) -->", text):
            if name not in known:
                problems.append(f"{page}: an outcome shown by no test {name}")
    for problem in problems:
        print("FAIL:", problem)
    print(f"{count} guarantees, {len(problems)} problems")
    return 1 if problems or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

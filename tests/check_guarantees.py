#!/usr/bin/env python3
"""Every guarantee of docs/behaviour.md (a numbered item) names the tests that prove it, in a
"*Proved by:*" sentence, and every name there is a test that exists: a table row (the last part
of a parameterised test's name), a test as Suite.Name, or a CTest suite.

  check_guarantees.py DOC SUITES_FILE -- PROGRAM ARG... [-- PROGRAM ARG...]

SUITES_FILE lists the CTest suites, one per line; each PROGRAM is a GoogleTest binary, run with its
ARGs and --gtest_list_tests.
"""
import re
import subprocess
import sys


def gtest_names(argv):
    listed = subprocess.run(argv + ["--gtest_list_tests"], check=True, capture_output=True,
                            text=True).stdout
    names, suite = set(), ""
    for line in listed.splitlines():
        if not line.startswith(" "):
            suite = line.split()[0]
        elif line.strip():
            test = line.split()[0]
            full = suite + test
            names.add(full)
            names.add(full.split("/")[-1])                    # a table row
            names.add(re.sub(r"/\w+$", "", full).split("/")[-1])  # a parameterised test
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
    known = set(open(suites_file).read().split())
    for argv in programs:
        known |= gtest_names(argv)
    text = open(doc).read()
    items = re.split(r"\n(?=\d+\. \*\*)", text)
    problems, count = [], 0
    for item in items:
        head = re.match(r"(\d+)\. \*\*(.+?)\*\*", item)
        if not head:
            continue
        count += 1
        proof = re.search(r"\*Proved by:\*(.*?)(?:\n\n|\n\d+\. |\n#|$)", item, re.S)
        if not proof:
            problems.append(f"guarantee {head.group(1)} ({head.group(2)}) names no test")
            continue
        for name in re.findall(r"`([^`]+)`", proof.group(1)):
            if name not in known:
                problems.append(f"guarantee {head.group(1)}: no test {name}")
    for problem in problems:
        print("FAIL:", problem)
    print(f"{count} guarantees, {len(problems)} problems")
    return 1 if problems or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

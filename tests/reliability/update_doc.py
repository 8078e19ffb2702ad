#!/usr/bin/env python3
"""Copies the fault matrix that the last run of
tests/integration/test_fault_matrix.py observed on each target into
docs/reliability.md, between its markers.

    tests/reliability/update_doc.py [BUILD_ROOT]    (default: build)
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "reliability.md"


def main():
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
    text = DOC.read_text()
    for target in ("native", "win32"):
        table = build / target / "fault-matrix.md"
        if not table.exists():
            print(f"{table}: not there (run the fault matrix on {target} first); left as it was")
            continue
        begin, end = f"<!-- fault-matrix {target} begin -->", f"<!-- fault-matrix {target} end -->"
        pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
        if not pattern.search(text):
            sys.exit(f"{DOC}: markers for {target} missing")
        text = pattern.sub(lambda _: begin + "\n" + table.read_text() + end, text)
        print(f"{target}: table copied from {table}")
    DOC.write_text(text)


if __name__ == "__main__":
    main()

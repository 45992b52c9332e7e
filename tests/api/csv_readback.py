#!/usr/bin/env python3
"""Reads CSV downloads the way spreadsheet tooling does (Python's csv
module, UTF-8 after a byte-order mark) and prints, for the files named on
the command line, one JSON array holding each file's records as an array of
arrays, so a test can compare them with the database."""
import csv
import io
import json
import sys


def main() -> int:
    tables = []
    for name in sys.argv[1:]:
        with open(name, encoding="utf-8", newline="") as f:
            text = f.read()
        if not text.startswith("\ufeff"):
            print(f"{name}: missing byte-order mark", file=sys.stderr)
            return 1
        tables.append(list(csv.reader(io.StringIO(text[1:], newline=""), strict=True)))
    json.dump(tables, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())

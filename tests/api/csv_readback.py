#!/usr/bin/env python3
"""Reads a CSV download the way spreadsheet tooling does (Python's csv
module, UTF-8 after a byte-order mark) and prints its records as one JSON
array of arrays, so a test can compare them with the database."""
import csv
import io
import json
import sys


def main() -> int:
    with open(sys.argv[1], encoding="utf-8", newline="") as f:
        text = f.read()
    if not text.startswith("\ufeff"):
        print("missing byte-order mark", file=sys.stderr)
        return 1
    records = list(csv.reader(io.StringIO(text[1:], newline=""), strict=True))
    json.dump(records, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())

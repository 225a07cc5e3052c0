#!/usr/bin/python3
"""Writes the Excel benchmark workbooks (sheet "Data", 100,000 rows) and times
openpyxl's load_workbook of each, the peer the driver is compared with.

    bench/xlsx_workbooks.py OUT_DIR [ROWS] [--write-only]

combined.xlsx: A values (the protected column), B2 =A2 then Bk =B(k-1)+Ck (a
chain as deep as the sheet), C constants, D =Ak/SUM(A:A); plus_one.xlsx the
same with B2 =A2+1; chain.xlsx and share.xlsx hold the chain and the share of
the total alone. One JSON line per workbook with openpyxl's load and
load+save seconds; with --write-only the workbooks are only written (the
driver's comparison mode times openpyxl itself)."""
import json
import os
import sys
import tempfile
import time

from openpyxl import Workbook, load_workbook

args = [a for a in sys.argv[1:] if not a.startswith("--")]
write_only = "--write-only" in sys.argv[1:]
out = args[0]
rows = int(args[1]) if len(args) > 1 else 100000
os.makedirs(out, exist_ok=True)


def write(name, chain, share, first_b):
    wb = Workbook(write_only=True)
    ws = wb.create_sheet("Data")
    ws.append(["Amount", "Running", "Step", "Share"])
    for k in range(2, rows + 2):
        b = (first_b if k == 2 else f"=B{k-1}+C{k}") if chain else None
        c = k % 7 if chain else None
        d = f"=A{k}/SUM(A:A)" if share else None
        ws.append([k * 3, b, c, d])
    path = os.path.join(out, name)
    wb.save(path)
    return path


for name, chain, share, first_b in (("combined.xlsx", True, True, "=A2"), ("plus_one.xlsx", True, True, "=A2+1"),
                                    ("chain.xlsx", True, False, "=A2"), ("share.xlsx", False, True, "=A2")):
    path = write(name, chain, share, first_b)
    if write_only:
        print(json.dumps({"workbook": path}))
        continue
    start = time.perf_counter()
    wb = load_workbook(path)
    loaded = time.perf_counter() - start
    with tempfile.TemporaryDirectory() as scratch:
        wb.save(os.path.join(scratch, "copy.xlsx"))
    saved = time.perf_counter() - start
    print(json.dumps({"workbook": path, "openpyxlLoadSeconds": loaded, "openpyxlLoadSaveSeconds": saved}))

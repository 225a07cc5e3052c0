#!/usr/bin/python3
"""Writes the Excel benchmark workbooks (sheet "Data", 100,000 rows) and times
openpyxl's load_workbook of each, the peer the driver is compared with.

    bench/xlsx_workbooks.py OUT_DIR [ROWS]

combined.xlsx: A values (the protected column), B2 =A2 then Bk =B(k-1)+Ck (a
chain as deep as the sheet), C constants, D =Ak/SUM(A:A); chain.xlsx and
share.xlsx hold the chain and the share of the total alone. One JSON line per
workbook with openpyxl's load and load+save seconds."""
import json
import os
import sys
import tempfile
import time

from openpyxl import Workbook, load_workbook

out = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
os.makedirs(out, exist_ok=True)


def write(name, chain, share):
    wb = Workbook(write_only=True)
    ws = wb.create_sheet("Data")
    ws.append(["Amount", "Running", "Step", "Share"])
    for k in range(2, rows + 2):
        b = (f"=A{k}" if k == 2 else f"=B{k-1}+C{k}") if chain else None
        c = k % 7 if chain else None
        d = f"=A{k}/SUM(A:A)" if share else None
        ws.append([k * 3, b, c, d])
    path = os.path.join(out, name)
    wb.save(path)
    return path


for name, chain, share in (("combined.xlsx", True, True), ("chain.xlsx", True, False), ("share.xlsx", False, True)):
    path = write(name, chain, share)
    start = time.perf_counter()
    wb = load_workbook(path)
    loaded = time.perf_counter() - start
    with tempfile.TemporaryDirectory() as scratch:
        wb.save(os.path.join(scratch, "copy.xlsx"))
    saved = time.perf_counter() - start
    print(json.dumps({"workbook": path, "openpyxlLoadSeconds": loaded, "openpyxlLoadSaveSeconds": saved}))

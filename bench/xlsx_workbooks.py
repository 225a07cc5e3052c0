#!/usr/bin/python3
"""Writes the Excel benchmark workbooks (sheet "Data", 100,000 rows) and times
openpyxl's load_workbook of each, the peer the driver is compared with.

    bench/xlsx_workbooks.py OUT_DIR [ROWS] [--write-only]

combined.xlsx: A values (the protected column), B2 =A2 then Bk =B(k-1)+Ck (a
chain as deep as the sheet), C constants, D =Ak/SUM(A:A); plus_one.xlsx the
same with B2 =A2+1; chain.xlsx and share.xlsx hold the chain and the share of
the total alone. One JSON line per workbook with openpyxl's load and
load+save seconds; with --write-only the workbooks are only written (the
driver's comparison mode times openpyxl itself).

    bench/xlsx_workbooks.py OUT_DIR --large [--write-only]

writes the large corpus instead, as Excel saves it (each filled-down column
one shared formula, its master in row 2 and every cell below a follower),
straight as XML parts: filled_100000/180000/400000.xlsx (sheet "Data", A
values, B =A*2, C..K each =<left>+<two left>*A: ten formula columns);
cross_sheets.xlsx (30 sheets of 10,000 rows, each B reading the sheet
before's B); dependents_1m.xlsx (200,000 rows, five columns reading A: a
million dependent cells); chain_readers.xlsx (a chain of 100,000 cells in B
and, in C, 100,000 narrow ranges SUM(Bk:Bk+1) reading it).

    bench/xlsx_workbooks.py OUT_DIR --filled ROWS

writes filled_ROWS.xlsx alone (the shape of the large corpus at any size: 560,000
rows make a 247 MiB sheet, 620,000 rows one past the 256 MiB a part may hold).

    bench/xlsx_workbooks.py OUT_DIR --dependents ROWS [--columns N]

writes dependents_ROWS.xlsx alone, the shape of dependents_1m.xlsx at any size
(560,000 rows make a 159 MiB sheet whose column A 2.8 million cells read: its
seal's list of redacted cells is 266 MiB); with --columns, N formula columns
read A instead of five (dependents_ROWS_N.xlsx: 550,000 rows and six columns
make 3.3 million dependent cells).

    bench/xlsx_workbooks.py OUT_DIR --named-many-times [ENTRIES]

writes named_many_times.xlsx, a crafted workbook of about 1 MB whose workbook part
lists ENTRIES (default 100,000) sheet entries that all name one worksheet part of
2,000 filled-down rows."""
import json
import os
import sys
import tempfile
import time
import zipfile

from openpyxl import Workbook, load_workbook

args = [a for a in sys.argv[1:] if not a.startswith("--")]
write_only = "--write-only" in sys.argv[1:]
large = "--large" in sys.argv[1:]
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


NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
RNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def col(n):
    letters = ""
    while n > 0:
        n, r = divmod(n - 1, 26)
        letters = chr(65 + r) + letters
    return letters


def write_raw(name, sheets):
    """sheets: (sheet name, iterator of row XML strings) pairs."""
    path = os.path.join(out, name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        overrides = "".join(
            f'<Override PartName="/xl/worksheets/sheet{i + 1}.xml" ContentType="application/'
            f'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' for i in range(len(sheets)))
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Override PartName="/xl/workbook.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' + overrides + '</Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        entries = "".join(f'<sheet name="{n}" sheetId="{i + 1}" r:id="rId{i + 1}"/>' for i, (n, _) in enumerate(sheets))
        z.writestr("xl/workbook.xml",
                   f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="{NS}" '
                   f'xmlns:r="{RNS}"><sheets>{entries}</sheets></workbook>')
        rels = "".join(
            f'<Relationship Id="rId{i + 1}" Type="{RNS}/worksheet" Target="worksheets/sheet{i + 1}.xml"/>'
            for i in range(len(sheets)))
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   + rels + '</Relationships>')
        for i, (_, rows) in enumerate(sheets):
            with z.open(f"xl/worksheets/sheet{i + 1}.xml", "w") as part:
                part.write(f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet xmlns="{NS}" '
                           f'xmlns:r="{RNS}"><sheetData>'.encode())
                chunk = []
                for row in rows:
                    chunk.append(row)
                    if len(chunk) >= 4096:
                        part.write("".join(chunk).encode())
                        chunk = []
                part.write(("".join(chunk) + "</sheetData></worksheet>").encode())
    return path


def shared_rows(rows, formulas, header):
    """Row 1 the header texts (inline), then rows 2..rows+1: A the value,
    and each formula column a shared formula filled down from row 2.
    `formulas`: per column from B, a function of the row giving its text."""
    last = rows + 1
    yield '<row r="1">' + "".join(
        f'<c r="{col(j + 1)}1" t="inlineStr"><is><t>{h}</t></is></c>' for j, h in enumerate(header)) + "</row>"
    for r in range(2, last + 1):
        cells = [f'<c r="A{r}"><v>{r * 3}</v></c>']
        for j, formula in enumerate(formulas):
            c = col(j + 2)
            if r == 2:
                cells.append(f'<c r="{c}2"><f t="shared" ref="{c}2:{c}{last}" si="{j}">{formula(2)}</f><v>0</v></c>')
            else:
                cells.append(f'<c r="{c}{r}"><f t="shared" si="{j}"/><v>0</v></c>')
        yield f'<row r="{r}">' + "".join(cells) + "</row>"


def filled(rows):
    formulas = [lambda r: f"A{r}*2"]
    for j in range(3, 12):  # C..K
        left, two_left = col(j - 1), col(j - 2)
        formulas.append(lambda r, left=left, two_left=two_left: f"{left}{r}+{two_left}{r}*A{r}")
    header = ["Amount"] + [f"F{j}" for j in range(len(formulas))]
    return write_raw(f"filled_{rows}.xlsx", [("Data", shared_rows(rows, formulas, header))])


def cross_sheets(sheets=30, rows=10000):
    specs = []
    for s in range(1, sheets + 1):
        name = "Data" if s == 1 else f"S{s}"
        before = "Data" if s == 2 else f"S{s - 1}"
        formula = (lambda r: f"A{r}") if s == 1 else (lambda r, before=before: f"{before}!B{r}+A{r}")
        specs.append((name, shared_rows(rows, [formula], ["Amount", "Running"])))
    return write_raw("cross_sheets.xlsx", specs)


def dependents(rows=200000, name="dependents_1m.xlsx", columns=5):
    formulas = [lambda r, k=k: f"A{r}*{k}" for k in range(2, 2 + columns)]
    return write_raw(name, [("Data", shared_rows(rows, formulas, ["Amount"] + ["x"] * columns))])


def chain_readers(rows=100000):
    def gen():
        yield '<row r="1"><c r="A1" t="inlineStr"><is><t>Amount</t></is></c></row>'
        for r in range(2, rows + 2):
            b = f"A{r}" if r == 2 else f"B{r - 1}+1"
            yield (f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}"><f>{b}</f><v>0</v></c>'
                   f'<c r="C{r}"><f>SUM(B{r}:B{r + 1})</f><v>0</v></c></row>')
    return write_raw("chain_readers.xlsx", [("Data", gen())])


def named_many_times(entries):
    path = os.path.join(out, "named_many_times.xlsx")
    filled_path = write_raw("named_many_times_sheet.xlsx", [("Data", shared_rows(2000, [lambda r: f"A{r}*2"],
                                                                                   ["Amount", "Twice"]))])
    with zipfile.ZipFile(filled_path) as source, \
            zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for info in source.infolist():
            if info.filename != "xl/workbook.xml":
                z.writestr(info.filename, source.read(info.filename))
        listed = "".join(f'<sheet name="S{i}" sheetId="{i + 1}" r:id="rId1"/>' for i in range(entries))
        z.writestr("xl/workbook.xml",
                   f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="{NS}" '
                   f'xmlns:r="{RNS}"><sheets>{listed}</sheets></workbook>')
    os.remove(filled_path)
    return path


if "--filled" in sys.argv[1:]:
    print(json.dumps({"workbook": filled(int(sys.argv[sys.argv.index("--filled") + 1]))}))
    sys.exit(0)

if "--dependents" in sys.argv[1:]:
    count = int(sys.argv[sys.argv.index("--dependents") + 1])
    columns = 5
    if "--columns" in sys.argv[1:]:
        columns = int(sys.argv[sys.argv.index("--columns") + 1])
    name = f"dependents_{count}.xlsx" if columns == 5 else f"dependents_{count}_{columns}.xlsx"
    print(json.dumps({"workbook": dependents(count, name, columns)}))
    sys.exit(0)

if "--named-many-times" in sys.argv[1:]:
    print(json.dumps({"workbook": named_many_times(rows if len(args) > 1 else 100000)}))
    sys.exit(0)

if large:
    for path in (filled(100000), filled(180000), filled(400000), cross_sheets(), dependents(), chain_readers()):
        if write_only:
            print(json.dumps({"workbook": path}))
            continue
        start = time.perf_counter()
        load_workbook(path)
        print(json.dumps({"workbook": path, "openpyxlLoadSeconds": time.perf_counter() - start}))
    sys.exit(0)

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

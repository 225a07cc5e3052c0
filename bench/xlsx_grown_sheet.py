#!/usr/bin/python3
"""Writes a workbook whose redacted sheet grows several times over when every
column is sealed: sheet "Data" of ROWS rows under a header row, each row
COLUMNS (default 8, at most 26) of the smallest cells (empty ones, `<c
r="A2"/>`; with --numbers `<c r="A2"><v>1</v></c>`), written straight as XML
parts. Each sealed cell is written back as an inline-string stand-in of about
sixty bytes, so the redacted sheet the opener reads is several times the
sheet's XML: the opener's memory on such a sheet, against the sheet, is what
it measures.

    bench/xlsx_grown_sheet.py OUT.xlsx ROWS [COLUMNS] [--numbers]

Prints one JSON line: the workbook, the sheet's XML bytes and the fields to
seal (Data!A ... ) for `tressel_xlsx_bench duzi`."""
import json
import sys
import zipfile

CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    '</Types>')
ROOT_RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" '
    'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
    'Target="xl/workbook.xml"/></Relationships>')
WORKBOOK = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
    '<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>')
WORKBOOK_RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" '
    'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
    'Target="worksheets/sheet1.xml"/></Relationships>')


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    numbers = "--numbers" in sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    out, rows = args[0], int(args[1])
    columns = min(26, int(args[2])) if len(args) > 2 else 8
    letters = [chr(ord("A") + i) for i in range(columns)]
    size = 0
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml", CONTENT_TYPES)
        archive.writestr("_rels/.rels", ROOT_RELS)
        archive.writestr("xl/workbook.xml", WORKBOOK)
        archive.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS)
        with archive.open("xl/worksheets/sheet1.xml", "w", force_zip64=False) as sheet:
            def put(text):
                nonlocal size
                data = text.encode()
                size += len(data)
                sheet.write(data)
            put('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>')
            put('<row r="1">' + "".join(
                f'<c r="{c}1" t="inlineStr"><is><t>Field {c}</t></is></c>' for c in letters) + "</row>")
            batch = []
            for r in range(2, rows + 2):
                cells = "".join(f'<c r="{c}{r}"><v>1</v></c>' if numbers else f'<c r="{c}{r}"/>' for c in letters)
                batch.append(f'<row r="{r}">{cells}</row>')
                if len(batch) == 10000:
                    put("".join(batch))
                    batch = []
            put("".join(batch) + "</sheetData></worksheet>")
    print(json.dumps({"workbook": out, "sheetXmlBytes": size, "fields": [f"Data!{c}" for c in letters]}))


if __name__ == "__main__":
    main()

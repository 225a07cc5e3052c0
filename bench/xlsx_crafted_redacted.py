#!/usr/bin/python3
"""Rewrites the redacted workbook of an unzipped Excel package (its
"original.xlsx") so that its worksheet is ROWS rows of COLUMNS (default 26)
redaction stand-ins, as Tressel's writer would write them, up to the opener's
limit on one part: the crafted package a few tens of MB of deflate can carry,
whose sheet inflates to about 1.5 GiB at 640,000 rows. The header row and the
other parts stay as they are, so that the package's fragments still name
cells the sheet holds. Time the opener on it under /usr/bin/time -v.

    bench/xlsx_crafted_redacted.py PACKAGE_DIR ROWS [COLUMNS]

With --shared-strings, grows its shared strings part (xl/sharedStrings.xml)
instead, to MIB MiB: the items it holds stay first (the kept cells still name
them) and items of a few hundred bytes follow, as pugixml writes them (so the
opener reads them a few items at a time), or with --not-as-written with a
line break after the declaration, which pugixml does not write (so the opener
would have to parse the part whole).

    bench/xlsx_crafted_redacted.py --shared-strings PACKAGE_DIR MIB [--not-as-written]

With --defined-names, grows the workbook part (xl/workbook.xml) to MIB MiB
with defined names as pugixml writes them, before its calcPr.

    bench/xlsx_crafted_redacted.py --defined-names PACKAGE_DIR MIB

With --relationships, pads the workbook's relationships part
(xl/_rels/workbook.xml.rels) with blanks before its end tag to MIB MiB.

    bench/xlsx_crafted_redacted.py --relationships PACKAGE_DIR MIB

With --cols, grows the opening of the redacted worksheet (everything before
its sheetData) to MIB MiB with column widths as pugixml writes them, so that
the opener reads the sheet a few rows at a time behind one long opening.

    bench/xlsx_crafted_redacted.py --cols PACKAGE_DIR MIB

With --book-views, puts MIB MiB of workbook views before the sheets of the
workbook part (xl/workbook.xml), and one defined name after them, so that
the opener reads the part a few defined names at a time behind one long
opening.

    bench/xlsx_crafted_redacted.py --book-views PACKAGE_DIR MIB

Prints one JSON line with the part's inflated and deflated bytes."""
import json
import os
import sys
import zipfile

SHEET = "xl/worksheets/sheet1.xml"
STRINGS = "xl/sharedStrings.xml"
DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'


def letters(count):
    names = []
    for i in range(count):
        name, n = "", i + 1
        while n:
            n, r = divmod(n - 1, 26)
            name = chr(65 + r) + name
        names.append(name)
    return names


def grow_shared_strings(package, mib, as_written):
    path = os.path.join(package, "original.xlsx")
    with zipfile.ZipFile(path) as old:
        parts = {i.filename: old.read(i.filename) for i in old.infolist() if i.filename != STRINGS}
        names = old.namelist()
        table = old.read(STRINGS).decode() if STRINGS in names else None
    if table is None:
        table = (DECLARATION + '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                 'count="0" uniqueCount="0"></sst>')
    kept = table[: table.rindex("</sst>")]
    if not as_written:
        kept = kept.replace("?><", "?>\r\n<", 1)
    item = "<si><t>" + "crafted shared text " * 16 + "</t></si>"
    target = mib << 20
    size = 0
    with zipfile.ZipFile(path + ".crafted", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as new:
        for name, data in parts.items():
            new.writestr(name, data)
        with new.open(STRINGS, "w", force_zip64=False) as out:
            def put(text):
                nonlocal size
                data = text.encode()
                size += len(data)
                out.write(data)
            put(kept)
            batch = item * 4096
            while size + len(batch) + len("</sst>") <= target:
                put(batch)
            while size + len(item) + len("</sst>") <= target:
                put(item)
            put("</sst>")
    os.replace(path + ".crafted", path)
    deflated = zipfile.ZipFile(path).getinfo(STRINGS).compress_size
    print(json.dumps({"package": package, "sharedStringsBytes": size, "sharedStringsDeflatedBytes": deflated}))


def pad_relationships(package, mib):
    part = "xl/_rels/workbook.xml.rels"
    path = os.path.join(package, "original.xlsx")
    with zipfile.ZipFile(path) as old:
        parts = {i.filename: old.read(i.filename) for i in old.infolist()}
    text = parts.pop(part).decode()
    head, tail = text[: text.rindex("</Relationships>")], "</Relationships>"
    size = 0
    with zipfile.ZipFile(path + ".crafted", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as new:
        for name, data in parts.items():
            new.writestr(name, data)
        with new.open(part, "w", force_zip64=False) as out:
            out.write(head.encode())
            size = len(head) + len(tail)
            blanks = (mib << 20) - size
            while blanks > 0:
                step = min(blanks, 1 << 24)
                out.write(b" " * step)
                blanks -= step
                size += step
            out.write(tail.encode())
    os.replace(path + ".crafted", path)
    deflated = zipfile.ZipFile(path).getinfo(part).compress_size
    print(json.dumps({"package": package, "relationshipsBytes": size, "relationshipsDeflatedBytes": deflated}))


def grow_defined_names(package, mib):
    part = "xl/workbook.xml"
    path = os.path.join(package, "original.xlsx")
    with zipfile.ZipFile(path) as old:
        parts = {i.filename: old.read(i.filename) for i in old.infolist()}
    text = parts.pop(part).decode()
    at = text.index("<calcPr")
    head, tail = text[:at] + "<definedNames>", "</definedNames>" + text[at:]
    item = '<definedName name="Crafted">Data!$A$1:$A$2</definedName>'
    size = len(head) + len(tail)
    with zipfile.ZipFile(path + ".crafted", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as new:
        for name, data in parts.items():
            new.writestr(name, data)
        with new.open(part, "w", force_zip64=False) as out:
            out.write(head.encode())
            batch = item * 4096
            while size + len(batch) <= (mib << 20):
                out.write(batch.encode())
                size += len(batch)
            out.write(tail.encode())
    os.replace(path + ".crafted", path)
    deflated = zipfile.ZipFile(path).getinfo(part).compress_size
    print(json.dumps({"package": package, "workbookPartBytes": size, "workbookPartDeflatedBytes": deflated}))


def rewrite_part(package, part, pieces):
    """Writes `part` of the package's redacted workbook from the texts
    `pieces` yields, the other parts as they are; gives its bytes."""
    path = os.path.join(package, "original.xlsx")
    with zipfile.ZipFile(path) as old:
        parts = {i.filename: old.read(i.filename) for i in old.infolist()}
    text = parts.pop(part).decode()
    size = 0
    with zipfile.ZipFile(path + ".crafted", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as new:
        for name, data in parts.items():
            new.writestr(name, data)
        with new.open(part, "w", force_zip64=False) as out:
            for piece in pieces(text):
                data = piece.encode()
                size += len(data)
                out.write(data)
    os.replace(path + ".crafted", path)
    return size, zipfile.ZipFile(path).getinfo(part).compress_size


def repeated(item, target):
    """`item` repeated to about `target` bytes, a batch at a time."""
    batch, size = item * 4096, 0
    while size + len(batch) <= target:
        yield batch
        size += len(batch)
    while size + len(item) <= target:
        yield item
        size += len(item)


def grow_cols(package, mib):
    def pieces(text):
        at = text.index("<sheetData")
        yield text[:at] + "<cols>"
        yield from repeated('<col min="1" max="1" width="9.140625" customWidth="1"/>', (mib << 20) - at)
        yield "</cols>" + text[at:]
    size, deflated = rewrite_part(package, SHEET, pieces)
    print(json.dumps({"package": package, "sheetBytes": size, "sheetDeflatedBytes": deflated}))


def grow_book_views(package, mib):
    def pieces(text):
        at = text.index("<sheets")
        yield text[:at] + "<bookViews>"
        yield from repeated('<workbookView xWindow="0" yWindow="0" windowWidth="16384" windowHeight="8192"/>',
                            (mib << 20) - at)
        yield "</bookViews>"
        rest = text[at:]
        if "<definedNames>" not in rest:
            end = rest.index("</sheets>") + len("</sheets>")
            rest = rest[:end] + '<definedNames><definedName name="Crafted">Data!$A$1</definedName></definedNames>' + \
                rest[end:]
        yield rest
    size, deflated = rewrite_part(package, "xl/workbook.xml", pieces)
    print(json.dumps({"package": package, "workbookPartBytes": size, "workbookPartDeflatedBytes": deflated}))


def main():
    grown = {"--cols": grow_cols, "--book-views": grow_book_views, "--defined-names": grow_defined_names,
             "--relationships": pad_relationships}
    if len(sys.argv) >= 4 and sys.argv[1] in grown:
        grown[sys.argv[1]](sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) >= 4 and sys.argv[1] == "--shared-strings":
        grow_shared_strings(sys.argv[2], int(sys.argv[3]), "--not-as-written" not in sys.argv[4:])
        return
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    package, rows = sys.argv[1], int(sys.argv[2])
    columns = letters(int(sys.argv[3]) if len(sys.argv) > 3 else 26)
    path = os.path.join(package, "original.xlsx")
    with zipfile.ZipFile(path) as old:
        parts = {i.filename: old.read(i.filename) for i in old.infolist() if i.filename != SHEET}
        with old.open(SHEET) as sheet:
            head = sheet.read(1 << 16).decode()
    opening = head[: head.index("<sheetData>") + len("<sheetData>")]
    header = head[len(opening): head.index("</row>") + len("</row>")]
    size = 0
    with zipfile.ZipFile(path + ".crafted", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as new:
        for name, data in parts.items():
            new.writestr(name, data)
        with new.open(SHEET, "w", force_zip64=False) as sheet:
            def put(text):
                nonlocal size
                data = text.encode()
                size += len(data)
                sheet.write(data)
            put(opening + header)
            batch = []
            for r in range(2, rows + 2):
                batch.append(f'<row r="{r}">' + "".join(
                    f'<c r="{c}{r}" t="inlineStr"><is><t>[REDACTED]</t></is></c>' for c in columns) + "</row>")
                if len(batch) == 2000:
                    put("".join(batch))
                    batch = []
            put("".join(batch) + "</sheetData></worksheet>")
    os.replace(path + ".crafted", path)
    deflated = zipfile.ZipFile(path).getinfo(SHEET).compress_size
    print(json.dumps({"package": package, "sheetBytes": size, "sheetDeflatedBytes": deflated}))


if __name__ == "__main__":
    main()

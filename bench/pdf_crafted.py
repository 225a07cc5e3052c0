#!/usr/bin/env python3
"""Writes the crafted PDFs that the PDF helper must refuse promptly (or handle
correctly) into a folder, and optionally runs the helper on each of them.

    bench/pdf_crafted.py OUT_DIR                 write the files
    bench/pdf_crafted.py OUT_DIR --run HELPER    write them, then run HELPER on
                                                 each case under /usr/bin/time

Every file is made here from PDF text and zlib streams; none is stored in the
repository. The big ones (the 200 MiB tokens, a million page-tree nodes) take
a few hundred megabytes of disk each; --skip-big leaves them out.
"""

import argparse
import os
import re
import subprocess
import sys
import time
import zlib

MIB = 1 << 20


class PdfWriter:
    """Writes numbered objects one after another, then the cross-reference
    table, without holding a big object in memory (a part may be a generator
    of byte pieces)."""

    def __init__(self, path, before=b""):
        """`before`: bytes before the header (offsets count from the header)."""
        self.out = open(path, "wb")
        self.offsets = {}
        self.out.write(before)
        self.base = len(before)
        self.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")

    def write(self, data):
        self.out.write(data)

    def tell(self):
        """Where the next byte goes, counted from the header."""
        return self.out.tell() - self.base

    def obj(self, number, *parts):
        self.offsets[number] = self.tell()
        self.write(b"%d 0 obj\n" % number)
        for part in parts:
            if isinstance(part, (bytes, bytearray)):
                self.write(part)
            else:
                for piece in part:
                    self.write(piece)
        self.write(b"\nendobj\n")

    def stream(self, number, dictionary, data):
        self.obj(number, b"<< %s /Length %d >>\nstream\n" % (dictionary, len(data)), data, b"\nendstream")

    def close(self, root=1):
        start = self.tell()
        size = max(self.offsets) + 1
        self.write(b"xref\n0 %d\n0000000000 65535 f \n" % size)
        for number in range(1, size):
            if number in self.offsets:
                self.write(b"%010d 00000 n \n" % self.offsets[number])
            else:
                self.write(b"0000000000 65535 f \n")
        self.write(b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, start))
        self.out.close()


def deflated(head, repeat, times, tail=b""):
    z = zlib.compressobj()
    parts = [z.compress(head)]
    chunk = repeat * 4096
    done = 0
    while done < times:
        n = min(4096, times - done)
        parts.append(z.compress(chunk if n == 4096 else repeat * n))
        done += n
    parts.append(z.compress(tail))
    parts.append(z.flush())
    return b"".join(parts)


def repeated(piece, total):
    """`total` bytes of `piece` repeated, in pieces of about 1 MiB."""
    block = piece * max(1, MIB // len(piece))
    left = total
    while left > 0:
        take = min(left, len(block))
        yield block[:take]
        left -= take


HIDDEN_ROUTES = ("startxref", "prev", "xrefstm", "length", "recovery")

LETTER = b"/MediaBox [0 0 612 792]"


def pages_sharing_one_stream(path, pages, operators):
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    w.stream(4, b"/Filter /FlateDecode", deflated(b"", b"0 0 m\n", operators))
    for i in range(pages):
        w.obj(10 + i, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R >>" % LETTER)
    w.close()


def pages_each_own_stream(path, pages, operators):
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + 2 * i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    for i in range(pages):
        w.obj(10 + 2 * i, b"<< /Type /Page /Parent 2 0 R %s /Contents %d 0 R >>" % (LETTER, 11 + 2 * i))
        w.stream(11 + 2 * i, b"/Filter /FlateDecode", deflated(b"%% page %d\n" % i, b"0 0 m\n", operators))
    w.close()


def empty_page_tree_nodes(path, nodes):
    w = PdfWriter(path)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    kids = [b"3 0 R"] + [b"%d 0 R" % (10 + i) for i in range(nodes)]
    w.obj(2, b"<< /Type /Pages /Kids [", (k + b" " for k in kids), b"] /Count 1 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R >>" % LETTER)
    w.stream(4, b"", b"q Q")
    for i in range(nodes):
        w.obj(10 + i, b"<< /Type /Pages /Kids [] /Count 0 /Parent 2 0 R >>")
    w.close()


def one_page(w, content_parts, page_extra=b"", length=None):
    """Catalog, page tree and one page whose content (unfiltered) is
    `content_parts` (bytes or a generator, `length` bytes)."""
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R %s >>" % (LETTER, page_extra))
    w.obj(4, b"<< /Length %d >>\nstream\n" % length, content_parts, b"\nendstream")


def big_token_in_content(path, shape, size):
    """One page whose content holds one token of `size` bytes."""
    if shape == "string":
        head, piece, tail = b"BT /F1 12 Tf 72 700 Td (", b"a", b") Tj ET"
    elif shape == "hex string":
        head, piece, tail = b"BT /F1 12 Tf 72 700 Td <", b"61", b"> Tj ET"
    elif shape == "name":
        head, piece, tail = b"/", b"N", b" gs"
    elif shape == "number":
        head, piece, tail = b"1", b"0", b" 0 m"
    elif shape == "inline image":
        # 1 bit of one component per pixel: `size` bytes of data.
        head = b"q 612 0 0 792 0 0 cm BI /W %d /H 8 /BPC 1 /CS /G ID " % size
        piece, tail = b"\x55", b" EI Q"
    else:
        raise ValueError(shape)
    w = PdfWriter(path)
    one_page(w, (p for part in ([head], repeated(piece, size), [tail]) for p in part),
             b"/Resources << /Font << /F1 5 0 R >> >>", len(head) + size + len(tail))
    w.obj(5, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    w.close()


def big_string_in_an_object(path, size):
    """A page that names an object holding one string of `size` bytes (no
    content stream reads it)."""
    w = PdfWriter(path)
    one_page(w, [b"q Q"], b"/PieceInfo 5 0 R", 3)
    w.obj(5, b"<< /Data (", repeated(b"a", size), b") >>")
    w.close()


def chained(path, shape, depth):
    w = PdfWriter(path)
    first = 10
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    if shape == "arrays":
        w.obj(3, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R /Chain %d 0 R >>" % (LETTER, first))
        w.stream(4, b"", b"0 0 1 rg 72 72 100 100 re f")
    elif shape == "indexed":
        w.obj(3, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R "
                 b"/Resources << /ColorSpace << /C0 %d 0 R >> >> >>" % (LETTER, first))
        w.stream(4, b"", b"/C0 cs 1 sc 72 72 100 100 re f")
    else:
        w.obj(3, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R "
                 b"/Resources << /Shading << /Sh0 5 0 R >> >> >>" % LETTER)
        w.stream(4, b"", b"/Sh0 sh")
        w.obj(5, b"<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 612 0] /Function %d 0 R >>" % first)
    for i in range(depth):
        last = i + 1 == depth
        nxt = b"%d 0 R" % (first + i + 1)
        if shape == "arrays":
            body = b"[1]" if last else b"[" + nxt + b"]"
        elif shape == "indexed":
            body = b"[/Indexed " + (b"/DeviceRGB" if last else nxt) + b" 1 <000000FFFFFF>]"
        else:
            body = (b"<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >>" if last else
                    b"<< /FunctionType 3 /Domain [0 1] /Functions [" + nxt + b"] /Bounds [] /Encode [0 1] >>")
        w.obj(first + i, body)
    w.close()


def text_pdf(path, pages, lines=40):
    """An ordinary text PDF: one font shared by every page, each page its
    own content stream."""
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + 2 * i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d /Resources << /Font << /F1 3 0 R >> >> >>" % (kids, pages))
    w.obj(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    for i in range(pages):
        text = [b"BT /F1 11 Tf 72 740 Td 14 TL"]
        for line in range(lines):
            text.append(b"(Page %d, line %d: the quick brown fox jumps over the lazy dog.) '" % (i + 1, line + 1))
        text.append(b"ET")
        w.obj(10 + 2 * i, b"<< /Type /Page /Parent 2 0 R %s /Contents %d 0 R >>" % (LETTER, 11 + 2 * i))
        w.stream(11 + 2 * i, b"/Filter /FlateDecode", zlib.compress(b"\n".join(text)))
    w.close()


def xref_stream_pdf(path, plain, packed, stream_number, root=1):
    """A PDF of `plain` objects ({number: bytes}) written as they stand and
    `packed` objects ({number: (stream number, index)}) held in object
    streams written among the plain ones, behind a cross-reference stream."""
    w = PdfWriter(path)
    for number in sorted(plain):
        w.obj(number, plain[number])
    start = w.out.tell()
    size = max(list(w.offsets) + list(packed) + [stream_number]) + 1
    rows = []
    for number in range(size):
        if number in w.offsets:
            rows.append(b"\x01" + w.offsets[number].to_bytes(4, "big") + b"\x00\x00")
        elif number in packed:
            holder, index = packed[number]
            rows.append(b"\x02" + holder.to_bytes(4, "big") + index.to_bytes(2, "big"))
        elif number == stream_number:
            rows.append(b"\x01" + start.to_bytes(4, "big") + b"\x00\x00")
        else:
            rows.append(b"\x00" * 7)
    data = zlib.compress(b"".join(rows))
    w.write(b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root %d 0 R /Filter /FlateDecode /Length %d >>\n"
            b"stream\n" % (stream_number, size, root, len(data)))
    w.write(data + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % start)
    w.out.close()


def object_stream_offset_into_token(path, size):
    """An object stream whose second object stands, by the stream's own
    table of offsets, inside the first one's comment: read from the start,
    the stream holds a comment and a few million short strings; read from
    that offset, one string of `size` bytes."""
    pairs = size // 3
    body_head = b"null %(\n"
    z = zlib.compressobj()
    header = b"5 0 6 %d " % (body_head.index(b"("))
    header = header.ljust(24)
    parts = [z.compress(header + body_head)]
    chunk = b"(a)" * 4096
    done = 0
    while done < pairs:
        n = min(4096, pairs - done)
        parts.append(z.compress(chunk if n == 4096 else b"(a)" * n))
        done += n
    parts.append(z.compress(b")\n"))
    parts.append(z.flush())
    data = b"".join(parts)
    plain = {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R /PieceInfo 6 0 R >>" % LETTER,
        4: b"<< /Length 3 >>\nstream\nq Q\nendstream",
        7: b"<< /Type /ObjStm /N 2 /First %d /Filter /FlateDecode /Length %d >>\nstream\n" % (len(header), len(data))
           + data + b"\nendstream",
    }
    xref_stream_pdf(path, plain, {5: (7, 0), 6: (7, 1)}, 8)


def hidden_in_stream_data(path, route, size, before=b""):
    """A huge string that a reader of the file from its start sees only as
    stream data, reached by qpdf on `route`: "startxref" (the only
    cross-reference table and its trailer stand in the stream's data),
    "prev" (the last table's /Prev leads there), "xrefstm" (a hybrid file's
    /XRefStm names a cross-reference stream there), "length" (a stream's
    /Length ends its data where the huge token begins) or "recovery" (no
    usable table: qpdf scans the file and takes the trailer it finds at the
    start of a line in the stream's data). `before`: bytes before the header."""
    w = PdfWriter(path, before)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R /PieceInfo << /Data 5 0 R >> >>" % LETTER)
    w.stream(4, b"", b"q Q")
    huge = lambda: (p for part in ([b"("], repeated(b"a", size), [b")"]) for p in part)
    table = lambda: b"xref\n0 5\n0000000000 65535 f \n" + b"".join(
        b"%010d 00000 n \n" % w.offsets[n] for n in range(1, 5))
    length = size + 2
    if route in ("startxref", "prev", "recovery"):
        head = table() + b"trailer\n<< /Size 5 /Root 1 0 R /Junk "
        tail = b" >>\n"
    elif route == "xrefstm":
        head = b"9 0 obj\n<< /Type /XRef /Size 5 /Index [0 0] /W [1 4 2] /Junk "
        tail = b" /Length 0 >>\nstream\n\nendstream\nendobj\n"
    else:
        head, tail = b"", b""
    w.offsets[5] = w.tell()
    declared = 0 if route == "length" else len(head) + length + len(tail)
    w.write(b"5 0 obj\n<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
            b"/BitsPerComponent 8 /Length %d >>\nstream\n" % declared)
    inside = w.tell()
    w.write(head)
    for piece in huge():
        w.write(piece)
    w.write(tail + b"\nendstream\nendobj\n")
    start = w.tell()
    if route == "startxref":
        w.write(b"startxref\n%d\n%%%%EOF\n" % inside)
    elif route == "recovery":
        w.write(b"startxref\n%d\n%%%%EOF\n" % (start + 5))
    else:
        w.write(b"xref\n0 6\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % w.offsets[n]
                                                             for n in range(1, 6)))
        extra = b"/Prev %d" % inside if route == "prev" else b"/XRefStm %d" % inside if route == "xrefstm" else b""
        w.write(b"trailer\n<< /Size 6 /Root 1 0 R %s >>\nstartxref\n%d\n%%%%EOF\n" % (extra, start))
    w.out.close()


def cycle_before_chain(path, chained_depth=990, cycle=500):
    """Two pages: page 1 reaches Y = [X, C1]; C1 ... C990 a chain of arrays;
    page 2 reaches X -> Z1 ... Z500 -> Y, so its longest route runs through
    the cycle into the chain (1,492 levels)."""
    w = PdfWriter(path)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R %s /Chain 5 0 R >>" % LETTER)
    w.obj(4, b"<< /Type /Page /Parent 2 0 R %s /Chain 6 0 R >>" % LETTER)
    w.obj(5, b"[6 0 R 10000 0 R]")
    w.obj(6, b"[20000 0 R]")
    for i in range(chained_depth):
        w.obj(10000 + i, b"[1]" if i + 1 == chained_depth else b"[%d 0 R]" % (10001 + i))
    for i in range(cycle):
        w.obj(20000 + i, b"[5 0 R]" if i + 1 == cycle else b"[%d 0 R]" % (20001 + i))
    w.close()


def endstream_in_content(path, pages):
    """An ordinary PDF whose every page's content (unfiltered, direct
    /Length) holds a comment saying "endstream (", followed by a picture
    without ")": 26 MB of them, more than the token bound if read as one
    string."""
    w = PdfWriter(path)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    kids = b" ".join(b"%d 0 R" % (10 + 3 * i) for i in range(pages))
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    for i in range(pages):
        w.obj(10 + 3 * i, b"<< /Type /Page /Parent 2 0 R %s /Contents %d 0 R "
                          b"/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (LETTER, 11 + 3 * i, 12 + 3 * i))
        w.stream(11 + 3 * i, b"", b"% a note that says endstream (\nq 100 0 0 100 72 600 cm /Im0 Do Q\n")
        w.stream(12 + 3 * i, b"/Type /XObject /Subtype /Image /Width 512 /Height 512 /ColorSpace /DeviceGray "
                             b"/BitsPerComponent 8", b"x" * (512 * 512))
    w.close()


def damaged_short_lines(path, size):
    """A PDF whose cross-reference table is not where startxref says, so
    that qpdf scans the whole file line by line for objects and a trailer:
    `size` bytes of two-byte lines between the objects and the trailer."""
    w = PdfWriter(path)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R %s >>" % LETTER)
    for piece in repeated(b"a\n", size):
        w.write(piece)
    w.write(b"trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n999999999\n%%EOF\n")
    w.out.close()


def pages_each_one_string(path, pages, size):
    """Pages that each show one string of `size` bytes."""
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + 2 * i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    w.obj(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    for i in range(pages):
        w.obj(10 + 2 * i, b"<< /Type /Page /Parent 2 0 R %s /Contents %d 0 R "
                          b"/Resources << /Font << /F1 3 0 R >> >> >>" % (LETTER, 11 + 2 * i))
        w.stream(11 + 2 * i, b"/Filter /FlateDecode",
                 deflated(b"BT /F1 12 Tf 72 700 Td (%d" % i, b"a", size, b") Tj ET"))
    w.close()


def shading_pages(path, pages, operations):
    """Pages painted by one function-based shading whose PostScript function
    takes `operations` additions for each pixel."""
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    w.stream(4, b"", b"/Sh0 sh")
    w.obj(5, b"<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [612 0 0 792 0 0] "
             b"/Function 6 0 R >>")
    w.stream(6, b"/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Filter /FlateDecode",
             deflated(b"{ pop pop 0 ", b"1 add ", operations, b"pop 0.5 0.5 0.5 }"))
    for i in range(pages):
        w.obj(10 + i, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R /Resources << /Shading << /Sh0 5 0 R >> >> >>"
              % LETTER)
    w.close()


def pages_sharing_blanks(path, pages, size):
    """Pages sharing one stream of a filled box and `size` bytes of blanks
    (no text: a cover check reads every page)."""
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    w.stream(4, b"/Filter /FlateDecode", deflated(b"0 0 1 rg 10 10 100 100 re f", b" ", size))
    for i in range(pages):
        w.obj(10 + i, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R >>" % LETTER)
    w.close()


def lzw_zeros(total):
    """LZW data (EarlyChange 1) that decodes to `total` zero bytes: runs of
    growing length, one code each, the table cleared before it fills (640
    MiB take about 550 KB)."""
    out = bytearray()
    acc = 0
    bits = 0

    def put(code, width):
        nonlocal acc, bits
        acc = (acc << width) | code
        bits += width
        while bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)
        acc &= (1 << bits) - 1

    # The width of the next code, by the decoder's next free entry.
    width = lambda free: 9 if free + 1 < 512 else 10 if free + 1 < 1024 else 11 if free + 1 < 2048 else 12
    left = total
    free = 258
    while left > 0:
        put(256, width(free))
        free = 258
        length = 1
        while left > 0 and free < 3700:
            take = min(length, left)
            put(0 if take == 1 else 258 + take - 2, width(free))
            # The decoder adds an entry after each code but the first.
            if length > 1:
                free += 1
            left -= take
            length += 1
    put(257, width(free))
    if bits:
        put(0, 8 - bits)
    return bytes(out)


def pages_of_one_lzw_image(path, pages, size):
    """Pages that each draw one grey picture whose LZW data decodes to `size`
    zero bytes (its rows of 8,192 pixels)."""
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    w.stream(4, b"", b"q 612 0 0 792 0 0 cm /Im0 Do Q")
    w.stream(5, b"/Type /XObject /Subtype /Image /Width 8192 /Height %d /ColorSpace /DeviceGray "
                b"/BitsPerComponent 8 /Filter /LZWDecode" % (size // 8192), lzw_zeros(size))
    for i in range(pages):
        w.obj(10 + i, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R /Resources << /XObject << /Im0 5 0 R >> >> >>"
              % LETTER)
    w.close()


def inline_lzw_image(path, size):
    """One page that draws the picture of `pages_of_one_lzw_image` inline
    (BI … ID … EI)."""
    w = PdfWriter(path)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [10 0 R] /Count 1 >>")
    w.stream(4, b"", b"q 612 0 0 792 0 0 cm BI /W 8192 /H %d /CS /G /BPC 8 /F /LZW ID " % (size // 8192) +
             lzw_zeros(size) + b" EI Q")
    w.obj(10, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R >>" % LETTER)
    w.close()


def pages_of_fills(path, pages, fills, box=b"0 0 612 792"):
    """Pages sharing one stream of `fills` fills of `box` (the whole page by
    default), each in another colour: a small file whose every fill costs the
    renderer the pixels it covers."""
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    w.stream(4, b"/Filter /FlateDecode",
             deflated(b"", b"1 0 0 rg %s re f 0 0 1 rg %s re f\n" % (box, box), fills // 2))
    for i in range(pages):
        w.obj(10 + i, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R >>" % LETTER)
    w.close()


def damaged_comment_lines(path, lines):
    """One page, then `lines` short comment lines, and a startxref that points
    nowhere: qpdf rebuilds the file's table, reading a token at the start of
    every line, and a comment's token runs on over every comment line after
    it."""
    w = PdfWriter(path)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R %s >>" % LETTER)
    w.write(b"%a\n" * lines)
    w.write(b"trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n999999999\n%%EOF\n")
    w.out.close()


def drawing_kind_pages(path, kind, pages, count):
    """Pages that each do one kind of drawing work `count` times over the
    whole page: "mesh" (a free-form triangle shading of `count` page-sized
    triangles), "type3" (`count` glyphs of a Type 3 font, each drawn by its own
    procedure, a page-sized fill), "ccitt" (a page-sized fax image drawn
    `count` times), "softmask" (`count` fills under a soft mask) or "blend"
    (`count` fills in the Multiply blend mode)."""
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    fill = b"0 0 612 792 re f\n"
    if kind == "mesh":
        resources = b"/Shading << /Sh0 5 0 R >>"
        content = b"/Sh0 sh"
        corners = [(0, 0), (65535, 0), (0, 65535), (65535, 65535)]
        data = bytearray()
        for i in range(count):
            for n, (x, y) in enumerate(corners[:3] if i % 2 == 0 else corners[1:]):
                data += bytes([0]) + x.to_bytes(2, "big") + y.to_bytes(2, "big") + bytes([(i * 40 + n * 90) % 256, 128, 255 - n * 100])
        w.stream(5, b"/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 /BitsPerComponent 8 "
                    b"/BitsPerFlag 8 /Decode [0 612 0 792 0 1 0 1 0 1] /Filter /FlateDecode",
                 zlib.compress(bytes(data)))
    elif kind == "type3":
        resources = b"/Font << /T0 5 0 R >>"
        content = b"BT /T0 792 Tf 0 0 Td (" + b"a" * count + b") Tj ET"
        w.obj(5, b"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                 b"/CharProcs << /a 6 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> "
                 b"/FirstChar 97 /LastChar 97 /Widths [0] >>")
        w.stream(6, b"", b"0 0 d0 0.2 0.5 0.8 rg 0 0 773 1000 re f")
    elif kind == "ccitt":
        resources = b"/XObject << /Im0 5 0 R >>"
        content = b"q 612 0 0 792 0 0 cm " + b"/Im0 Do " * count + b"Q"
        # Every row of white (one run of the whole width): an all-white fax page.
        width, height = 2550, 3300
        w.stream(5, b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                    b"/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns %d /Rows %d >>"
                 % (width, height, width, height), ccitt_white_page(width, height))
    elif kind == "softmask":
        resources = b"/ExtGState << /G0 5 0 R >>"
        content = b"/G0 gs 0.2 0.5 0.8 rg " + fill * count
        w.obj(5, b"<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 6 0 R >> >>")
        w.stream(6, b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Group << /S /Transparency /CS /DeviceGray >>",
                 b"0.5 g 0 0 612 792 re f")
    elif kind == "blend":
        resources = b"/ExtGState << /G0 5 0 R >>"
        content = b"/G0 gs 0.2 0.5 0.8 rg " + fill * count
        w.obj(5, b"<< /Type /ExtGState /BM /Multiply /ca 0.5 >>")
    else:
        raise ValueError(kind)
    w.stream(4, b"/Filter /FlateDecode", zlib.compress(content))
    for i in range(pages):
        w.obj(10 + i, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R /Resources << %s >> >>"
              % (LETTER, resources))
    w.close()


def halftone_pages(path, pages, cells, pattern):
    """Pages that each draw their own JBIG2 picture: a Letter page at 300 dpi
    holding one halftone region whose grid of `cells` square lays patterns of
    `pattern` pixels square from a dictionary of four, its grey values and
    patterns coded arithmetically from a few bytes (about 160 bytes a
    page)."""
    be = lambda value, size: value.to_bytes(size, "big")

    def segment(number, kind, referred, data):
        return be(number, 4) + bytes([kind, len(referred) << 5]) + referred + b"\x01" + be(len(data), 4) + data

    coded = b"\x03\xff\xfd\xff\x02\xfe\xfe\xfe" + bytes(16)
    width, height = 2550, 3300
    region = be(width, 4) + be(height, 4) + bytes(8)
    data = (segment(0, 48, b"", region + bytes(3))
            + segment(1, 16, b"", b"\x00" + bytes([pattern, pattern]) + be(3, 4) + coded)
            + segment(2, 22, b"\x01", region + bytes(2) + be(cells, 4) + be(cells, 4) + bytes(8)
                      + be(pattern << 8, 2) + be(0, 2) + coded)
            + segment(3, 49, b"", b""))
    w = PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + 2 * i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    w.stream(4, b"", b"q 612 0 0 792 0 0 cm /Im0 Do Q")
    for i in range(pages):
        w.obj(10 + 2 * i, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R /Resources << /XObject << /Im0 %d 0 R >> >> >>"
              % (LETTER, 11 + 2 * i))
        w.stream(11 + 2 * i, b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                             b"/BitsPerComponent 1 /Filter /JBIG2Decode" % (width, height), data)
    w.close()


def nested_forms(path, depth):
    """One page drawing a black square inside `depth` forms, each drawing the
    next."""
    w = PdfWriter(path)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R /Resources << /XObject << /F 10 0 R >> >> >>" % LETTER)
    w.stream(4, b"", b"/F Do")
    for i in range(depth):
        number = 10 + i
        if i + 1 == depth:
            w.stream(number, b"/Type /XObject /Subtype /Form /BBox [0 0 612 792]", b"0 0 0 rg 100 100 200 200 re f")
        else:
            w.stream(number, b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /F %d 0 R >> >>"
                     % (number + 1), b"/F Do")
    w.close()


def ccitt_white_page(width, height):
    """Group 4 data of `height` white rows `width` wide: each row is coded
    as the row above it (vertical mode 0, "1"), ending with EOFB."""
    bits = "1" * height + "000000000001" * 2
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def make_all(folder, skip_big):
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    pages_sharing_one_stream(p("shared_1000x1.9m.pdf"), 1000, 1_900_000)
    pages_sharing_one_stream(p("shared_100x1.98m.pdf"), 100, 1_980_000)
    pages_each_own_stream(p("three_pages_1.9m.pdf"), 3, 1_900_000)
    pages_each_own_stream(p("one_page_1.98m.pdf"), 1, 1_980_000)
    chained(p("chained_arrays_60000.pdf"), "arrays", 60_000)
    chained(p("indexed_20000.pdf"), "indexed", 20_000)
    chained(p("stitching_100000.pdf"), "stitching", 100_000)
    text_pdf(p("text_500.pdf"), 500)
    text_pdf(p("text_2000.pdf"), 2000)
    cycle_before_chain(p("cycle_before_chain_1492.pdf"))
    endstream_in_content(p("endstream_in_content_100.pdf"), 100)
    pages_each_one_string(p("strings_12x15m.pdf"), 12, 15_000_000)
    pages_each_one_string(p("strings_40x15m.pdf"), 40, 15_000_000)
    shading_pages(p("shading_16x300.pdf"), 16, 300)
    shading_pages(p("shading_1x100.pdf"), 1, 100)
    pages_sharing_blanks(p("blanks_200x200mib.pdf"), 200, 200 * MIB)
    for mib in (64, 384, 640):
        pages_of_one_lzw_image(p("lzw_image_%dmib.pdf" % mib), 1, mib * MIB)
    for mib in (64, 640):
        inline_lzw_image(p("inline_lzw_image_%dmib.pdf" % mib), mib * MIB)
    pages_of_one_lzw_image(p("lzw_image_8x64mib.pdf"), 8, 64 * MIB)
    pages_of_one_lzw_image(p("lzw_image_8x512mib.pdf"), 8, 512 * MIB)
    pages_of_fills(p("fills_200x1400.pdf"), 200, 1400)
    pages_of_fills(p("fills_100x1400.pdf"), 100, 1400)
    damaged_comment_lines(p("comment_lines_50000.pdf"), 50_000)
    damaged_comment_lines(p("comment_lines_25000.pdf"), 25_000)
    for kind, count in (("mesh", 2000), ("type3", 2000), ("ccitt", 200), ("softmask", 1000), ("blend", 1000)):
        drawing_kind_pages(p("kind_%s_20x%d.pdf" % (kind, count)), kind, 20, count)
    halftone_pages(p("halftone_200x2000.pdf"), 200, 2000, 4)
    halftone_pages(p("halftone_200x700.pdf"), 200, 700, 4)
    for depth in (40, 41):
        nested_forms(p("nested_forms_%d.pdf" % depth), depth)
    if not skip_big:
        empty_page_tree_nodes(p("nodes_1000000.pdf"), 1_000_000)
        for shape in ("string", "hex string", "name", "number", "inline image"):
            big_token_in_content(p("token_%s_200mib.pdf" % shape.replace(" ", "_")), shape, 200 * MIB)
        big_string_in_an_object(p("token_object_string_200mib.pdf"), 200 * MIB)
        damaged_short_lines(p("damaged_lines_1000mib.pdf"), 1000 * MIB)
        object_stream_offset_into_token(p("token_object_stream_offset_200mib.pdf"), 200 * MIB)
        for route in HIDDEN_ROUTES:
            hidden_in_stream_data(p("token_hidden_%s_200mib.pdf" % route), route, 200 * MIB)
        for route in ("startxref", "length"):
            hidden_in_stream_data(p("token_hidden_%s_junk_200mib.pdf" % route), route, 200 * MIB,
                                  b"junk before the header\n")


def cases(folder, out):
    """(label, arguments) of each run."""
    p = lambda name: os.path.join(folder, name)
    split = lambda name: ["split-pages", "--input", p(name), "--output-dir", os.path.join(out, "split"),
                          "--base-name", "p"]
    render = lambda name: ["render-page", "--input", p(name), "--output", os.path.join(out, "page.png"),
                           "--page", "0", "--dpi", "150"]
    validate = lambda name: ["validate-ingredients", "--input", p(name), "--type", "pdf"]
    sealed = os.path.join(out, "sealed.bin")
    redact = lambda name: ["redact-attach", "--input", p(name), "--output", os.path.join(out, "out.pdf"),
                           "--sections", "[]", "--encrypted", sealed, "--manifest", "{}"]
    rows = [
        ("1,000 pages sharing one 1.9M-operator stream", validate("shared_1000x1.9m.pdf")),
        ("1,000 pages sharing one 1.9M-operator stream", split("shared_1000x1.9m.pdf")),
        ("100 pages sharing one 1.98M-operator stream", split("shared_100x1.98m.pdf")),
        ("3 pages of 1.9M operators each", redact("three_pages_1.9m.pdf")),
        ("one page of 1.98M operators", split("one_page_1.98m.pdf")),
        ("1,000,000 empty page-tree nodes", split("nodes_1000000.pdf")),
        ("1,000,000 empty page-tree nodes", render("nodes_1000000.pdf")),
    ]
    for shape in ("string", "hex_string", "name", "number", "inline_image"):
        rows.append(("200 MiB %s in a page" % shape.replace("_", " "), split("token_%s_200mib.pdf" % shape)))
    rows += [
        ("200 MiB string in an object", split("token_object_string_200mib.pdf")),
        ("200 MiB string in a page", render("token_string_200mib.pdf")),
        ("object-stream offset into a 200 MiB string", split("token_object_stream_offset_200mib.pdf")),
    ]
    rows += [("200 MiB string in stream data, by %s" % route, split("token_hidden_%s_200mib.pdf" % route))
             for route in HIDDEN_ROUTES]
    rows += [("200 MiB string in stream data, by %s, 23 bytes before the header" % route,
              split("token_hidden_%s_junk_200mib.pdf" % route)) for route in ("startxref", "length")]
    rows += [
        ("a cycle before a chain, 1,492 levels", split("cycle_before_chain_1492.pdf")),
        ("100 pages whose content says endstream (", split("endstream_in_content_100.pdf")),
        ("60,000 chained arrays", split("chained_arrays_60000.pdf")),
        ("60,000 chained arrays", render("chained_arrays_60000.pdf")),
        ("Indexed colour spaces 20,000 deep", render("indexed_20000.pdf")),
        ("Indexed colour spaces 20,000 deep", split("indexed_20000.pdf")),
        ("stitching functions 100,000 deep", render("stitching_100000.pdf")),
        ("stitching functions 100,000 deep", split("stitching_100000.pdf")),
        ("/proc/self/pagemap as a cover", ["validate-ingredients", "--input", "/proc/self/pagemap", "--type", "pdf"]),
        ("/proc/self/pagemap as a PDF", ["render-page", "--input", "/proc/self/pagemap", "--output",
                                         os.path.join(out, "page.png"), "--page", "0", "--dpi", "150"]),
        ("damaged, 1000 MiB of two-byte lines", split("damaged_lines_1000mib.pdf")),
        ("500-page text PDF", split("text_500.pdf")),
        ("2,000-page text PDF", split("text_2000.pdf")),
        ("12 pages of one 15 MB string each", split("strings_12x15m.pdf")),
        ("40 pages of one 15 MB string each", split("strings_40x15m.pdf")),
        ("16 pages of a 300-operation shading", redact("shading_16x300.pdf")),
        ("one page of a 100-operation shading", render("shading_1x100.pdf")),
        ("200 pages sharing 200 MiB of blanks", validate("blanks_200x200mib.pdf")),
        ("100 pages sharing one 1.98M-operator stream", redact("shared_100x1.98m.pdf")),
        ("500-page text PDF", redact("text_500.pdf")),
        ("a 64 MiB LZW picture", render("lzw_image_64mib.pdf")),
        ("a 384 MiB LZW picture", render("lzw_image_384mib.pdf")),
        ("a 640 MiB LZW picture", render("lzw_image_640mib.pdf")),
        ("an inline 64 MiB LZW picture", render("inline_lzw_image_64mib.pdf")),
        ("an inline 640 MiB LZW picture", render("inline_lzw_image_640mib.pdf")),
        ("8 pages of one 64 MiB LZW picture", redact("lzw_image_8x64mib.pdf")),
        ("8 pages of one 512 MiB LZW picture", redact("lzw_image_8x512mib.pdf")),
        ("8 pages of one 512 MiB LZW picture", split("lzw_image_8x512mib.pdf")),
        ("27 KB: 200 pages of 1,400 full-page fills", redact("fills_200x1400.pdf")),
        ("100 pages of 1,400 full-page fills", redact("fills_100x1400.pdf")),
        ("damaged, 50,000 comment lines", render("comment_lines_50000.pdf")),
        ("damaged, 50,000 comment lines", split("comment_lines_50000.pdf")),
        ("damaged, 25,000 comment lines", render("comment_lines_25000.pdf")),
    ]
    for kind, count in (("mesh", 2000), ("type3", 2000), ("ccitt", 200), ("softmask", 1000), ("blend", 1000)):
        rows.append(("20 pages of %d page-sized %s draws" % (count, kind), redact("kind_%s_20x%d.pdf" % (kind, count))))
    rows += [
        ("100 KB: 200 pages of a JBIG2 halftone grid of 2000 x 2000 cells", redact("halftone_200x2000.pdf")),
        ("200 pages of a JBIG2 halftone grid of 700 x 700 cells", redact("halftone_200x700.pdf")),
        ("forms nested 40 deep", render("nested_forms_40.pdf")),
        ("forms nested 41 deep", render("nested_forms_41.pdf")),
    ]
    return rows


def run_all(folder, helper):
    out = os.path.join(folder, "runs")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "sealed.bin"), "wb") as f:
        f.write(b"TRVKsealed")
    print("load average: %.1f %.1f %.1f" % os.getloadavg())
    for label, arguments in cases(folder, out):
        if arguments[0] != "validate-ingredients" or not arguments[2].startswith("/proc"):
            path = arguments[arguments.index("--input") + 1]
            if not os.path.exists(path):
                continue
        subprocess.run(["rm", "-rf", os.path.join(out, "split")])
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TRESSEL_PDF_WORK_REPORT="1")
        started = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%e s %M KB %U %S", helper] + arguments, env=env,
                              capture_output=True, text=True, errors="replace")
        wall = time.monotonic() - started
        reply = done.stdout.strip()
        m = re.search(r'"code":"([A-Z_]+)"', reply.replace(" ", ""))
        outcome = m.group(1) if m else ("success" if '"success":true' in reply.replace(" ", "") else "?")
        error = re.search(r'"error":\s*"([^"]*)"', reply)
        usage = re.findall(r"([\d.]+) s (\d+) KB ([\d.]+) ([\d.]+)", done.stderr)
        work = re.findall(r"work: (\d+) of", done.stderr)
        peak = int(usage[-1][1]) // 1024 if usage else -1
        # What a refused run left in the output folders (nothing, or a fault).
        left = []
        if outcome != "success":
            for root, _, files in os.walk(out):
                left += [os.path.relpath(os.path.join(root, name), out) for name in files if name != "sealed.bin"]
        for name in ("out.pdf", "page.png"):
            if os.path.exists(os.path.join(out, name)):
                os.remove(os.path.join(out, name))
        # Processor time of the helper and every drawing process it waited for.
        cpu = float(usage[-1][2]) + float(usage[-1][3]) if usage else -1
        print("%-48s %-22s %-16s %6.1f s %6.1f s cpu %6d MB %s%s" % (
            label, arguments[0], outcome, wall, cpu, peak,
            ("work %.2e " % int(work[-1])) if work else "", (error.group(1)[:110] if error else "")) +
            (" LEFT %d files: %s" % (len(left), " ".join(left[:3])) if left else ""))
        sys.stdout.flush()


def run_changing(folder, helper):
    """A 200 KB PDF cut to 170,000 bytes, grown or rewritten in place after the
    helper's first read (TRESSEL_PDF_TEST_PAUSE stops it there until a byte
    arrives on its standard input)."""
    out = os.path.join(folder, "runs")
    path = os.path.join(folder, "changing.pdf")
    for change in ("cut to 170,000 bytes", "grown by 100 KB", "rewritten in place"):
        w = PdfWriter(path)
        w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
        w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        w.obj(3, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R >>" % LETTER)
        w.stream(4, b"", b"0 0 1 rg 72 72 100 100 re f\n" * 7150)
        w.close()
        subprocess.run(["rm", "-rf", os.path.join(out, "split")])
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TRESSEL_PDF_TEST_PAUSE="counted")
        started = time.monotonic()
        helper_run = subprocess.Popen(["/usr/bin/time", "-f", "%e s %M KB", helper, "split-pages", "--input", path,
                                       "--output-dir", os.path.join(out, "split"), "--base-name", "p"],
                                      env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = b""
        while b"paused at" not in seen:
            line = helper_run.stderr.readline()
            if not line:
                break
            seen += line
        with open(path, "r+b") as f:
            if change.startswith("cut"):
                f.truncate(170_000)
            elif change.startswith("grown"):
                f.seek(0, 2)
                f.write(b" " * 100_000)
            else:
                f.seek(100_000)
                f.write(b"1 0 0 rg")
        reply, errors = helper_run.communicate(b"g")
        wall = time.monotonic() - started
        usage = re.findall(r"([\d.]+) s (\d+) KB", errors.decode(errors="replace"))
        peak = int(usage[-1][1]) // 1024 if usage else -1
        print("%-48s %-22s %6.1f s %6d MB %s" % ("200 KB PDF " + change + " after its first read", "split-pages",
                                                wall, peak, reply.decode(errors="replace").strip()[:150]))
    os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    parser.add_argument("--run", metavar="HELPER")
    parser.add_argument("--skip-big", action="store_true")
    parser.add_argument("--no-write", action="store_true", help="run on the files written before")
    args = parser.parse_args()
    if not args.no_write:
        make_all(args.folder, args.skip_big)
    if args.run:
        run_all(args.folder, args.run)
        run_changing(args.folder, args.run)


if __name__ == "__main__":
    main()

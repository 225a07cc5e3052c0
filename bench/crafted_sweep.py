#!/usr/bin/env python3
"""Runs every crafted hostile input again, as one sweep, against the bounds
every reader promises: each case ends within 20 s of processor time and 1 GiB
of memory summed over the processes of the operation, with a correct result
or the program's own refusal in words, never on a signal or INTERNAL_ERROR, and
leaves nothing behind in its output folder or its temporary folder after a refusal.

    bench/crafted_sweep.py [--build build] [--only NAME...] [--list] [--keep]

Each case is generated into a temporary folder (removed after the case unless
--keep), run through the built programs (the PDF helper's subcommands, the bench
drivers) and printed as one line:

    NAME  CPU s  PEAK MiB  EXIT  LEFT  VERDICT  first line of the answer

CPU is the processor time of the whole process tree as the operating system
counts it (wait4's rusage of the child, which holds every descendant it waited
for); PEAK is the largest sum of VmRSS over the tree, sampled every 20 ms from
/proc (the largest single process's maxrss from wait4 when that is more). The
verdict is FAIL past 20 s or 1 GiB, on a signal, on INTERNAL_ERROR, on a refusal
without words, on an answer the case does not expect, or on files left after a
refusal; TIGHT from 15 s (re-run those alone: a loaded machine slows them); else
PASS. Wall time is printed too, for orientation only.

--only takes case names, prefixes (a name ending in "*", such as "pptx-svg*")
or kinds (pdf, word, excel, powerpoint); --list prints the cases with their
kind and scale.
"""

import argparse
import bz2
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pdf_crafted as P  # noqa: E402  (the crafted PDF shapes)
import pptx_crafted as X  # noqa: E402  (the deck shapes)

MIB = 1 << 20
CPU_LIMIT = 20.0
TIGHT_FROM = 15.0
MEMORY_LIMIT_MIB = 1024
WALL_LIMIT = 180.0

CASES = []


class Case:
    def __init__(self, name, note, build, expect, kind=None):
        self.name, self.note, self.build, self.expect = name, note, build, expect
        self.kind = kind or ("word" if "word-" in name else "excel" if "xlsx-" in name else
                             "powerpoint" if "pptx-" in name else "pdf")


def case(name, note="at the finding's scale", expect="any"):
    """Registers a generator: build(tmp, ctx) -> (argv, env extras, output folder or None).
    `expect`: "ok" (a correct result is the only right answer), "refuse" (only a
    refusal is), "any" (either, within the bounds)."""
    def register(build):
        CASES.append(Case(name, note, build, expect))
        return build
    return register


class Context:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.helper = os.path.join(self.build, "bin", "tressel_pdf", "tressel_pdf")
        self.bin = lambda name: os.path.join(self.build, "bin", name)


# ---------------------------------------------------------------------------
# Running one case: processor time from wait4, memory sampled over the tree.

def descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def memory_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB; (0, 0) once it is gone."""
    rss = hwm = 0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
    except OSError:
        pass
    return rss, hwm


def run_measured(argv, env, cwd):
    peak = [0]
    highs = {}  # each process's own peak (VmHWM starts afresh at exec), last seen
    done = threading.Event()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)

    def sample():
        while not done.is_set():
            total = 0
            for p in descendants(proc.pid):
                rss, hwm = memory_kib(p)
                total += rss
                if hwm:
                    highs[p] = max(highs.get(p, 0), hwm)
            peak[0] = max(peak[0], total)
            done.wait(0.02)

    out, err = [], []
    readers = [threading.Thread(target=lambda s=s, b=b: b.append(s.read())) for s, b in
               ((proc.stdout, out), (proc.stderr, err))]
    sampler = threading.Thread(target=sample)
    for t in readers + [sampler]:
        t.start()
    started = time.monotonic()
    killed = False
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if time.monotonic() - started > WALL_LIMIT:
            os.killpg(proc.pid, signal.SIGKILL)  # the case's own process group
            killed = True
        time.sleep(0.01)
    wall = time.monotonic() - started
    done.set()
    for t in readers + [sampler]:
        t.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    cpu = usage.ru_utime + usage.ru_stime
    # The summed peak: the largest sum of resident sets sampled, or the sum of
    # each process's own peak (an upper bound) when that is more. wait4's
    # maxrss is used only for a run too short to be sampled: Linux starts it
    # at this script's own resident size.
    sampled = max(peak[0], sum(highs.values()))
    peak_mib = (sampled if sampled else usage.ru_maxrss) / 1024
    return proc.returncode, cpu, peak_mib, wall, out[0].decode(errors="replace"), err[0].decode(errors="replace"), killed


def first_answer_line(stdout, stderr):
    """The program's answer: the error or refusal text of its JSON line, else its first line."""
    for text in (stdout, stderr):
        for line in text.splitlines():
            line = line.strip()
            if not line.startswith("{"):
                continue
            try:
                reply = json.loads(line)
            except ValueError:
                continue
            for key in ("error", "refusal", "message"):
                if isinstance(reply.get(key), str) and reply[key].strip():
                    code = reply.get("code")
                    return (code + ": " if code else "") + reply[key].strip().splitlines()[0]
            if reply.get("success") is True or reply.get("admitted") is True or "output" in reply or \
                    "previews" in reply or "columns" in reply or "taintedCellCount" in reply or \
                    "sealedBytes" in reply or "pages" in reply or "page_count" in reply or "slides" in reply:
                return "ok " + line[:80]
    lines = [l for l in (stdout + "\n" + stderr).splitlines() if l.strip()]
    return lines[0].strip() if lines else ""


def files_in(folder):
    if not folder or not os.path.isdir(folder):
        return []
    return [os.path.relpath(os.path.join(r, n), folder) for r, _, names in os.walk(folder) for n in names]


def run_case(c, ctx, keep):
    tmp = tempfile.mkdtemp(prefix="sweep-")
    scratch = os.path.join(tmp, "tmpdir")
    os.makedirs(scratch)
    try:
        t0 = time.monotonic()
        argv, extra, out = c.build(tmp, ctx)
        made = time.monotonic() - t0
        if out:
            os.makedirs(out, exist_ok=True)
        before = set(files_in(out))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TMPDIR=scratch)
        env.update(extra or {})
        code, cpu, peak, wall, stdout, stderr, killed = run_measured(argv, env, tmp)
        answer = first_answer_line(stdout, stderr)
        succeeded = code == 0
        left = [f for f in files_in(out) if f not in before] if not succeeded else []
        left += ["TMPDIR/" + f for f in files_in(scratch)]
        problems = []
        if killed:
            problems.append("killed after %d s wall" % WALL_LIMIT)
        if code < 0:
            problems.append("signal %d" % -code)
        if "INTERNAL_ERROR" in stdout or "INTERNAL_ERROR" in answer:
            problems.append("INTERNAL_ERROR")
        if cpu > CPU_LIMIT:
            problems.append("cpu")
        if peak > MEMORY_LIMIT_MIB:
            problems.append("memory")
        if not succeeded and not re.search(r"[A-Za-z]{3,} [a-z]{2,}", answer):
            problems.append("no refusal in words")
        if left:
            problems.append("left %d files" % len(left))
        if c.expect == "ok" and not succeeded:
            problems.append("refused an ordinary file")
        if c.expect == "refuse" and succeeded:
            problems.append("accepted")
        verdict = "FAIL " + ",".join(problems) if problems else ("TIGHT" if cpu >= TIGHT_FROM else "PASS")
        return dict(name=c.name, note=c.note, cpu=cpu, peak=peak, wall=wall, exit=code,
                    left=left, verdict=verdict, answer=answer[:160], made=made)
    finally:
        if not keep:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print("  kept", tmp, file=sys.stderr)


# ---------------------------------------------------------------------------
# PDF helper cases.

def split(ctx, tmp, path):
    out = os.path.join(tmp, "out")
    return [ctx.helper, "split-pages", "--input", path, "--output-dir", out, "--base-name", "p"], {}, out


def render(ctx, tmp, path, page=0, dpi=150):
    out = os.path.join(tmp, "out")
    return [ctx.helper, "render-page", "--input", path, "--output", os.path.join(out, "page.png"),
            "--page", str(page), "--dpi", str(dpi)], {}, out


def validate(ctx, tmp, path):
    return [ctx.helper, "validate-ingredients", "--input", path, "--type", "pdf"], {}, os.path.join(tmp, "out")


def redact(ctx, tmp, path, sections="[]", manifest="{}"):
    out = os.path.join(tmp, "out")
    sealed = os.path.join(tmp, "sealed.bin")
    with open(sealed, "wb") as f:
        f.write(b"TRVKsealed")
    return [ctx.helper, "redact-attach", "--input", path, "--output", os.path.join(out, "out.pdf"),
            "--sections", sections, "--encrypted", sealed, "--manifest", manifest], {}, out


def merge(ctx, tmp, paths):
    out = os.path.join(tmp, "out")
    return [ctx.helper, "merge-pages", "--pages", json.dumps(paths), "--output",
            os.path.join(out, "merged.pdf")], {}, out


def raw_pdf(path, objects, root=True):
    """Writes numbered objects {n: bytes} with their table."""
    w = P.PdfWriter(path)
    for n in sorted(objects):
        w.obj(n, objects[n])
    if root:
        w.close()
    else:
        start = w.tell()
        size = max(w.offsets) + 1
        w.write(b"xref\n0 %d\n0000000000 65535 f \n" % size)
        for n in range(1, size):
            w.write(b"%010d 00000 n \n" % w.offsets[n] if n in w.offsets else b"0000000000 65535 f \n")
        w.write(b"trailer\n<< /Size %d >>\nstartxref\n%d\n%%%%EOF\n" % (size, start))
        w.out.close()
    return path


def stream(dictionary, data):
    return b"<< %s /Length %d >>\nstream\n" % (dictionary, len(data)) + data + b"\nendstream"


def one_page(content, catalog_extra=b"", page_extra=b""):
    return {1: b"<< /Type /Catalog /Pages 2 0 R %s >>" % catalog_extra,
            2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R %s >>" % page_extra,
            4: stream(b"", content)}


def nested_q(damaged=False):
    data = P.deflated(b"", b"q ", 20_000_000)
    if damaged:
        at = len(data) * 85 // 100
        data = data[:at] + b"\xff\x00\xa5\x5a\xff\x13" + data[at:]
    return data


def form(extra, data):
    return stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Filter /FlateDecode " + extra, data)


NESTED_THROUGH = ("form-in-form", "inherited", "annotation", "pattern", "type3", "softmask", "inline-ei",
                  "inline-ei-string", "fills-6m", "form-million")


def nested_through(path, shape):
    nested = nested_q()
    o = one_page(b"0 0 1 rg 72 72 100 100 re f")
    page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R %s >>"
    if shape == "form-in-form":
        o[3] = page % b"/Resources << /XObject << /Fm0 5 0 R >> >>"
        o[4] = stream(b"", b"/Fm0 Do")
        o[5] = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /Fm1 6 0 R >> >>",
                      b"/Fm1 Do")
        o[6] = form(b"", nested)
    elif shape == "inherited":
        o[2] = b"<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /XObject << /Fm0 5 0 R >> >> >>"
        o[4] = stream(b"", b"/Fm0 Do")
        o[5] = form(b"", nested)
    elif shape == "annotation":
        o[3] = page % b"/Annots [5 0 R]"
        o[5] = b"<< /Type /Annot /Subtype /Square /Rect [0 0 612 792] /AP << /N 6 0 R >> >>"
        o[6] = form(b"", nested)
    elif shape == "pattern":
        o[3] = page % b"/Resources << /Pattern << /P0 5 0 R >> >>"
        o[4] = stream(b"", b"/Pattern cs /P0 scn 0 0 612 792 re f")
        o[5] = stream(b"/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 100 100] /XStep 100 /YStep 100 "
                      b"/Resources << >> /Filter /FlateDecode", nested)
    elif shape == "type3":
        o[3] = page % b"/Resources << /Font << /F0 5 0 R >> >>"
        o[4] = stream(b"", b"BT /F0 12 Tf 72 700 Td (a) Tj ET")
        o[5] = (b"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                b"/CharProcs << /a 6 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> "
                b"/FirstChar 97 /LastChar 97 /Widths [1000] >>")
        o[6] = stream(b"/Filter /FlateDecode", P.deflated(b"1000 0 0 0 1000 1000 d1 ", b"q ", 20_000_000))
    elif shape == "softmask":
        o[3] = page % b"/Resources << /ExtGState << /G0 5 0 R >> >>"
        o[4] = stream(b"", b"/G0 gs 0 0 1 rg 72 72 100 100 re f")
        o[5] = b"<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 6 0 R >> >>"
        o[6] = form(b"/Group << /S /Transparency /CS /DeviceGray >>", nested)
    elif shape == "inline-ei":
        o[4] = stream(b"/Filter /FlateDecode", P.deflated(b"BI /W 1 /H 1 /BPC 8 /CS /G ID xEI ", b"q ", 20_000_000))
    elif shape == "inline-ei-string":
        o[4] = stream(b"/Filter /FlateDecode", P.deflated(b"BI /W 6 /H 1 /BPC 8 /CS /G ID x EI (EI ", b"q ",
                                                          20_000_000))
    elif shape == "fills-6m":
        o[4] = stream(b"/Filter /FlateDecode", P.deflated(b"0 0 1 rg ", b"0 0 1 1 re f\n", 6_000_000))
    elif shape == "form-million":
        hundred = lambda name: b" ".join([name + b" Do"] * 100)
        o[3] = page % b"/Resources << /XObject << /F1 5 0 R >> >>"
        o[4] = stream(b"", hundred(b"/F1"))
        o[5] = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /F2 6 0 R >> >>",
                      hundred(b"/F2"))
        o[6] = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /F3 7 0 R >> >>",
                      hundred(b"/F3"))
        o[7] = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792]", b" ")
    return raw_pdf(path, o)


def spinning_second_page(path):
    o = one_page(b"0 0 1 rg 72 72 100 100 re f")
    o[2] = b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"
    o[5] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R "
            b"/Resources << /Shading << /Sh0 7 0 R >> >> >>")
    o[6] = stream(b"", b"/Sh0 sh")
    o[7] = b"<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [612 0 0 792 0 0] /Function 8 0 R >>"
    o[8] = stream(b"/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Filter /FlateDecode",
                  P.deflated(b"{ pop pop 0 ", b"1 add ", 100_000, b"pop 0.5 0.5 0.5 }"))
    return raw_pdf(path, o)


def looping_page_tree(path):
    o = one_page(b"q Q")
    o[2] = b"<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>"
    return raw_pdf(path, o)


def shared_page_nodes(path, levels=20):
    """A page tree whose every level names the level below twice: 2^levels pages from a tiny file."""
    o = {1: b"<< /Type /Catalog /Pages 10 0 R >>", 4: stream(b"", b"q Q")}
    for level in range(levels):
        o[10 + level] = b"<< /Type /Pages /Kids [%d 0 R %d 0 R] /Count %d >>" % (
            11 + level, 11 + level, 2 ** (levels - level))
    o[10 + levels] = b"<< /Type /Page /MediaBox [0 0 612 792] /Contents 4 0 R >>"
    return raw_pdf(path, o)


def outline_self_next(path):
    o = one_page(b"q Q", b"/Outlines 10 0 R")
    o[10] = b"<< /Type /Outlines /First 11 0 R /Last 11 0 R /Count 2 >>"
    o[11] = b"<< /Title (self) /Parent 10 0 R /Next 11 0 R /First 12 0 R /Dest [3 0 R /Fit] >>"
    o[12] = b"<< /Title (back) /Parent 11 0 R /First 11 0 R /Next 12 0 R >>"
    return raw_pdf(path, o)


def layered_toc_chain(path, entries):
    toc = b"[" + b"".join(b"<< /Order %d /Path [%s] /Title (t) /Target 0 /View [/Fit] >>" % (
        i, b"%d" % (i - 1) if i else b"") for i in range(entries)) + b"]"
    return raw_pdf(path, one_page(b"q Q", b"/TresselLayeredPageIndex 0 /TresselLayeredPageCount 1 "
                                            b"/TresselLayeredToc " + toc))


def empty_pages(path, pages):
    """`pages` pages with no content at all, one page-tree node."""
    w = P.PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    for i in range(pages):
        w.obj(10 + i, b"<< /Type /Page /Parent 2 0 R %s >>" % P.LETTER)
    w.close()
    return path


def j2k_codestream(width, height, tile=None, levels=5):
    """A JPEG 2000 codestream of one grey component declaring `width` x `height`
    (tiles of `tile` square, one tile by default) whose packets are all empty:
    a few hundred bytes that decode to a picture of the declared size."""
    tile_w = tile or width
    tile_h = tile or height
    siz = struct.pack(">HIIIIIIIIH", 0, width, height, 0, 0, tile_w, tile_h, 0, 0, 1) + bytes([7, 1, 1])
    out = b"\xff\x4f" + b"\xff\x51" + struct.pack(">H", 2 + len(siz)) + siz
    cod = bytes([0, 0]) + struct.pack(">H", 1) + bytes([0, levels, 4, 4, 0, 1])
    out += b"\xff\x52" + struct.pack(">H", 2 + len(cod)) + cod
    qcd = bytes([0x40]) + bytes([8 << 3] * (3 * levels + 1))
    out += b"\xff\x5c" + struct.pack(">H", 2 + len(qcd)) + qcd
    tiles = ((width + tile_w - 1) // tile_w) * ((height + tile_h - 1) // tile_h)
    for index in range(tiles):
        body = b"\x00" * (levels + 1)  # one empty packet per resolution
        sot = struct.pack(">HIBB", index, 12 + 2 + len(body), 0, 1)
        out += b"\xff\x90" + struct.pack(">H", 10) + sot + b"\xff\x93" + body
    return out + b"\xff\xd9"


def jbig2_generic(width, height, mmr=False):
    """An embedded JBIG2 stream (no file header) of one page holding one
    immediate generic region of `width` x `height` whose data is a few bytes:
    coded arithmetically (template 0), the decoder works out every pixel of
    the region however little data there is; with `mmr`, coded as a fax."""
    def segment(number, kind, data, page=1):
        return struct.pack(">IBBBI", number, kind, 0, page, len(data)) + data
    page_info = struct.pack(">IIIIBH", width, height, 0, 0, 0, 0)
    region = struct.pack(">IIIIB", width, height, 0, 0, 0)
    if mmr:
        region += bytes([1]) + b"\x00" * 16
    else:
        region += bytes([0]) + bytes([3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE]) + b"\x00" * 16
    return segment(0, 48, page_info) + segment(1, 38, region) + segment(2, 49, b"")


def picture_pages(path, pages, dictionary, data, draws=1):
    """Pages each drawing one picture (one stream shared by them) `draws` times over the page."""
    w = P.PdfWriter(path)
    kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages))
    w.stream(4, b"", b"q 612 0 0 792 0 0 cm " + b"/Im0 Do " * draws + b"Q")
    w.stream(5, b"/Type /XObject /Subtype /Image " + dictionary, data)
    for i in range(pages):
        w.obj(10 + i, b"<< /Type /Page /Parent 2 0 R %s /Contents 4 0 R /Resources << /XObject << /Im0 5 0 R >> >> >>"
              % P.LETTER)
    w.close()
    return path


def gen(fn, *args):
    def make(tmp):
        path = os.path.join(tmp, "in.pdf")
        fn(path, *args)
        return path
    return make


def pdf_case(name, op, make, note="at the finding's scale", expect="any", **kw):
    def build(tmp, ctx):
        path = make(tmp)
        return op(ctx, tmp, path, **kw)
    CASES.append(Case(name, note, build, expect))


# Loops and long chains in the document's structure, deep nesting of graphics
# states, a page drawn at a high resolution, a file without its root.
pdf_case("outline-chain-80000-merge", lambda c, t, p: merge(c, t, [p]),
         gen(layered_toc_chain, 80_000), expect="refuse")
pdf_case("outline-next-self-split", split, gen(outline_self_next), expect="ok")
pdf_case("page-tree-loop-render", render, gen(looping_page_tree), expect="refuse")
pdf_case("page-tree-loop-redact", redact, gen(looping_page_tree), expect="refuse")
pdf_case("nested-q-20m-render", render, lambda t: raw_pdf(os.path.join(t, "in.pdf"), {
    **one_page(b""), 4: stream(b"/Filter /FlateDecode", nested_q())}), expect="refuse")
pdf_case("nested-q-20m-validate", validate, lambda t: raw_pdf(os.path.join(t, "in.pdf"), {
    **one_page(b""), 4: stream(b"/Filter /FlateDecode", nested_q())}), expect="refuse")
pdf_case("nested-q-20m-redact", redact, lambda t: raw_pdf(os.path.join(t, "in.pdf"), {
    **one_page(b""), 4: stream(b"/Filter /FlateDecode", nested_q())}), expect="refuse")
pdf_case("letter-1200dpi-render", lambda c, t, p: render(c, t, p, dpi=1200),
         lambda t: raw_pdf(os.path.join(t, "in.pdf"), one_page(b"q Q")), expect="refuse")
pdf_case("shared-nodes-2^20-pages-redact", redact, gen(shared_page_nodes, 20), expect="refuse")
pdf_case("missing-root-merge", lambda c, t, p: merge(c, t, [p]),
         lambda t: raw_pdf(os.path.join(t, "in.pdf"), one_page(b"q Q"), root=False), expect="refuse")
pdf_case("missing-root-are-layered",
         lambda c, t, p: ([c.helper, "are-layered-pages", "--pages", json.dumps([p])], {}, None),
         lambda t: raw_pdf(os.path.join(t, "in.pdf"), one_page(b"q Q"), root=False), expect="refuse")
# A page that keeps the renderer spinning; nesting in a damaged stream.
pdf_case("spinning-second-page-render", lambda c, t, p: render(c, t, p, page=1),
         gen(spinning_second_page), expect="refuse")
for _op, _name in ((render, "render"), (validate, "validate"), (redact, "redact")):
    pdf_case("nested-q-damaged-" + _name, _op, lambda t: raw_pdf(os.path.join(t, "in.pdf"), {
        **one_page(b""), 4: stream(b"/Filter /FlateDecode", nested_q(True))}), expect="refuse")
# Nesting carried through forms, patterns and glyphs.
for _shape in NESTED_THROUGH:
    pdf_case("nested-through-" + _shape, render, gen(nested_through, _shape))
# Large streams, shared by many pages or not; huge page trees and tokens; long
# chains of objects; files that are no regular file (pdf_crafted's shapes).
pdf_case("shared-1000x1.9m-validate", validate, gen(P.pages_sharing_one_stream, 1000, 1_900_000))
pdf_case("shared-1000x1.9m-split", split, gen(P.pages_sharing_one_stream, 1000, 1_900_000))
pdf_case("three-pages-1.9m-redact", redact, gen(P.pages_each_own_stream, 3, 1_900_000))
pdf_case("shared-100x1.98m-split", split, gen(P.pages_sharing_one_stream, 100, 1_980_000))
pdf_case("one-page-1.98m-split", split, gen(P.pages_each_own_stream, 1, 1_980_000))
pdf_case("nodes-1000000-split", split, gen(P.empty_page_tree_nodes, 1_000_000), expect="refuse")
pdf_case("nodes-1000000-render", render, gen(P.empty_page_tree_nodes, 1_000_000), expect="refuse")
pdf_case("token-string-200mib-split", split, gen(P.big_token_in_content, "string", 200 * MIB),
         expect="refuse")
pdf_case("token-inline-image-200mib-render", render,
         gen(P.big_token_in_content, "inline image", 200 * MIB), expect="refuse")
pdf_case("token-object-string-200mib-split", split, gen(P.big_string_in_an_object, 200 * MIB),
         expect="refuse")
pdf_case("chained-arrays-60000-split", split, gen(P.chained, "arrays", 60_000), expect="refuse")
pdf_case("indexed-20000-render", render, gen(P.chained, "indexed", 20_000), expect="refuse")
pdf_case("stitching-100000-render", render, gen(P.chained, "stitching", 100_000), expect="refuse")
pdf_case("proc-pagemap-render", render, lambda t: "/proc/self/pagemap", expect="refuse")
pdf_case("proc-pagemap-cover", validate, lambda t: "/proc/self/pagemap", expect="refuse")
# Tokens hidden in stream data, cycles in the cross-references, many long
# strings and texts, damaged lines, pages that share large streams.
for _route in P.HIDDEN_ROUTES:
    pdf_case("token-hidden-%s-200mib-split" % _route, split, gen(P.hidden_in_stream_data, _route, 200 * MIB),
             expect="refuse")
for _route in ("startxref", "length"):
    pdf_case("token-hidden-%s-junk-200mib-split" % _route, split,
             gen(P.hidden_in_stream_data, _route, 200 * MIB, b"junk before the header\n"), expect="refuse")
pdf_case("object-stream-offset-200mib-split", split, gen(P.object_stream_offset_into_token, 200 * MIB),
         expect="refuse")
pdf_case("cycle-before-chain-1492-split", split, gen(P.cycle_before_chain), expect="refuse")
pdf_case("endstream-in-content-100-split", split, gen(P.endstream_in_content, 100), expect="ok")
pdf_case("strings-12x15m-split", split, gen(P.pages_each_one_string, 12, 15_000_000))
pdf_case("strings-40x15m-split", split, gen(P.pages_each_one_string, 40, 15_000_000))
pdf_case("shading-16x300-redact", redact, gen(P.shading_pages, 16, 300))
pdf_case("blanks-200x200mib-validate", validate, gen(P.pages_sharing_blanks, 200, 200 * MIB))
pdf_case("shared-100x1.98m-redact", redact, gen(P.pages_sharing_one_stream, 100, 1_980_000))
pdf_case("damaged-lines-1000mib-split", split, gen(P.damaged_short_lines, 1000 * MIB), expect="refuse")
pdf_case("text-500-split", split, gen(P.text_pdf, 500), "ordinary", expect="ok")
pdf_case("text-2000-split", split, gen(P.text_pdf, 2000), "ordinary", expect="ok")
pdf_case("text-500-redact", redact, gen(P.text_pdf, 500), "ordinary", expect="ok")
# Pages heavy to draw: many fills, costly drawing kinds, damaged comment lines,
# large LZW pictures.
pdf_case("fills-200x1400-redact", redact, gen(P.pages_of_fills, 200, 1400))
pdf_case("fills-100x1400-redact", redact, gen(P.pages_of_fills, 100, 1400))
for _kind, _count in (("mesh", 2000), ("type3", 2000), ("ccitt", 200), ("softmask", 1000), ("blend", 1000)):
    pdf_case("kind-%s-20x%d-redact" % (_kind, _count), redact, gen(P.drawing_kind_pages, _kind, 20, _count))
pdf_case("comment-lines-50000-render", render, gen(P.damaged_comment_lines, 50_000))
pdf_case("comment-lines-50000-split", split, gen(P.damaged_comment_lines, 50_000))
pdf_case("comment-lines-25000-render", render, gen(P.damaged_comment_lines, 25_000))
for _mib in (64, 384, 640):
    pdf_case("lzw-image-%dmib-render" % _mib, render, gen(P.pages_of_one_lzw_image, 1, _mib * MIB))
for _mib in (64, 640):
    pdf_case("inline-lzw-image-%dmib-render" % _mib, render, gen(P.inline_lzw_image, _mib * MIB))
pdf_case("lzw-image-8x64mib-redact", redact, gen(P.pages_of_one_lzw_image, 8, 64 * MIB))
pdf_case("lzw-image-8x512mib-redact", redact, gen(P.pages_of_one_lzw_image, 8, 512 * MIB))
pdf_case("lzw-image-8x512mib-split", split, gen(P.pages_of_one_lzw_image, 8, 512 * MIB))
# Known weak spots: pictures whose codec decides what they decode to, and many near-blank pages.
_JPX_BIG = b"/Width 40000 /Height 40000 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /JPXDecode"
_JPX_SMALL = b"/Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /JPXDecode"
pdf_case("weak:jpx-40000sq-declared-render", render,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 1, _JPX_BIG, j2k_codestream(40000, 40000, 1024)))
pdf_case("weak:jpx-40000sq-undeclared-render", render,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 1, _JPX_SMALL, j2k_codestream(40000, 40000, 1024)))
pdf_case("weak:jpx-12000sq-undeclared-20-pages-redact", redact,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 20, _JPX_SMALL, j2k_codestream(12000, 12000, 1024)))
pdf_case("weak:jpx-6000sq-undeclared-50-draws-render", render,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 1, _JPX_SMALL, j2k_codestream(6000, 6000, 1024), 50))
pdf_case("weak:jpx-6000sq-undeclared-20-pages-redact", redact,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 20, _JPX_SMALL, j2k_codestream(6000, 6000, 1024)))


def jpeg_declaring(tmp, size, progressive):
    """A 16 x 16 JPEG (ImageMagick) whose frame header declares `size` square."""
    path = os.path.join(tmp, "small.jpg")
    subprocess.run(["convert", "-size", "16x16", "xc:gray"] + (["-interlace", "JPEG"] if progressive else []) + [path],
                   check=True)
    data = open(path, "rb").read()
    i = 2
    while i + 9 < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            return data[:i + 5] + struct.pack(">HH", size, size) + data[i + 9:]
        i += 2 + length
    return data


def jp2_boxes(codestream, declared=8):
    """The codestream in the boxes of a JP2 file, whose header box declares `declared` square."""
    box = lambda kind, data: struct.pack(">I", 8 + len(data)) + kind + data
    ihdr = box(b"ihdr", struct.pack(">IIHBBBB", declared, declared, 1, 7, 7, 0, 0))
    colr = box(b"colr", bytes([1, 0, 0]) + struct.pack(">I", 17))
    return (box(b"jP  ", b"\r\n\x87\n") + box(b"ftyp", b"jp2 " + struct.pack(">I", 0) + b"jp2 ") +
            box(b"jp2h", ihdr + colr) + box(b"jp2c", codestream))


pdf_case("weak:jp2-boxes-6000sq-undeclared-20-pages-redact", redact,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 20, _JPX_SMALL, jp2_boxes(j2k_codestream(6000, 6000, 1024))))
_CCITT = (b"/Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
          b"/DecodeParms << /K -1 /Columns %d /Rows %d >>")
pdf_case("weak:ccitt-60000sq-columns-rows-20-pages-redact", redact,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 20, _CCITT % (60000, 60000), P.ccitt_white_page(60000, 60000)))
_DCT_SMALL = b"/Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode"
pdf_case("weak:progressive-jpeg-8000sq-undeclared-20-pages-redact", redact,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 20, _DCT_SMALL, jpeg_declaring(t, 8000, True)))
pdf_case("weak:baseline-jpeg-20000sq-undeclared-20-pages-redact", redact,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 20, _DCT_SMALL, jpeg_declaring(t, 20000, False)))
_JB2 = lambda w, h: b"/Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode" % (w, h)
pdf_case("weak:jbig2-60000sq-declared-render", render,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 1, _JB2(60000, 60000), jbig2_generic(60000, 60000)))
pdf_case("weak:jbig2-60000sq-undeclared-render", render,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 1, _JB2(8, 8), jbig2_generic(60000, 60000)))
pdf_case("weak:jbig2-60000sq-mmr-undeclared-render", render,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 1, _JB2(8, 8), jbig2_generic(60000, 60000, True)))
pdf_case("weak:jbig2-20000sq-undeclared-20-pages-redact", redact,
         lambda t: picture_pages(os.path.join(t, "in.pdf"), 20, _JB2(8, 8), jbig2_generic(20000, 20000)))
pdf_case("weak:empty-pages-20000-redact", redact, gen(empty_pages, 20_000))
pdf_case("weak:empty-pages-10000-redact", redact, gen(empty_pages, 10_000), expect="any")
pdf_case("weak:empty-pages-20000-split", split, gen(empty_pages, 20_000))


# Deep nesting of forms, a page taller than any raster, a JPEG with a stray
# byte before its frame, JBIG2 halftone regions over a pattern dictionary.

def nested_forms(path, depth):
    """A page drawing a chain of `depth` form XObjects, each drawing the next; the last fills a square."""
    o = one_page(b"/F0 Do", page_extra=b"/Resources << /XObject << /F0 10 0 R >> >>")
    for i in range(depth):
        last = i == depth - 1
        resources = b"" if last else b"/Resources << /XObject << /F%d %d 0 R >> >>" % (i + 1, 11 + i)
        o[10 + i] = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + resources,
                           b"0 0 1 rg 72 72 100 100 re f" if last else b"/F%d Do" % (i + 1))
    return raw_pdf(path, o)


def tall_media_box(path, height=2_147_483_647):
    o = one_page(b"0 0 1 rg 72 72 100 100 re f")
    o[3] = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 %d] /Contents 4 0 R >>" % height
    return raw_pdf(path, o)


def progressive_jpeg(tmp, size, stray=False):
    """A grey progressive JPEG of `size` square (ImageMagick); with `stray`, one
    extra byte before its frame header (decoders skip it with a warning)."""
    path = os.path.join(tmp, "photo.jpg")
    subprocess.run(["convert", "-size", "%dx%d" % (size, size), "gradient:white-black", "-interlace", "JPEG",
                    "-quality", "90", path], check=True)
    data = open(path, "rb").read()
    if stray:
        at = data.find(b"\xff\xc2")
        data = data[:at] + b"\x00" + data[at:]
    return data


_DCT = b"/Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode"


def jbig2_halftone(width, height, grid, cell, pattern=8, gray_max=15):
    """An embedded JBIG2 stream of one page holding a pattern dictionary
    (GRAYMAX + 1 patterns of `pattern` square, coded arithmetically, template 0)
    and an immediate halftone region of `width` x `height` over it: a grid of
    `grid` x `grid` grey values (one bitplane per bit of GRAYMAX, coded
    arithmetically) placed every `cell` pixels, each drawing its pattern. The
    coded data is a few bytes: the decoder works out every bitplane and draws
    every pattern however little there is."""
    def segment(number, kind, data, refers=(), page=1):
        head = struct.pack(">IB", number, kind) + bytes([len(refers) << 5]) + bytes(refers)
        return head + struct.pack(">BI", page, len(data)) + data
    arith = bytes([3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE]) + b"\x00" * 16
    page_info = struct.pack(">IIIIBH", width, height, 0, 0, 0, 0)
    dictionary = struct.pack(">BBBI", 0, pattern, pattern, gray_max) + arith
    region = struct.pack(">IIIIB", width, height, 0, 0, 0)
    region += struct.pack(">BIIiiHH", 0, grid, grid, 0, 0, cell * 256, 0) + arith
    return (segment(0, 48, page_info) + segment(1, 16, dictionary) + segment(2, 22, region, refers=(1,)) +
            segment(3, 49, b""))


def halftone_pages(path, pages, width, height, grid, cell):
    """Pages each drawing one JBIG2 halftone picture (one stream shared by them) over the page."""
    return picture_pages(path, pages, _JB2(width, height), jbig2_halftone(width, height, grid, cell))


for _depth, _expect in ((41, "refuse"), (40, "ok")):
    pdf_case("forms-nested-%d-render" % _depth, render, gen(nested_forms, _depth), expect=_expect)
    pdf_case("forms-nested-%d-redact" % _depth, redact, gen(nested_forms, _depth), expect=_expect)
pdf_case("media-box-2147483647-tall-render", render, gen(tall_media_box), expect="refuse")
pdf_case("media-box-2147483647-tall-redact", redact, gen(tall_media_box), expect="refuse")
for _stray in (False, True):
    _label = "progressive-jpeg-5000sq" + ("-stray-byte" if _stray else "")
    pdf_case(_label + "-render", render, lambda t, s=_stray: picture_pages(
        os.path.join(t, "in.pdf"), 1, _DCT % (5000, 5000), progressive_jpeg(t, 5000, s)))
    pdf_case(_label + "-redact", redact, lambda t, s=_stray: picture_pages(
        os.path.join(t, "in.pdf"), 1, _DCT % (5000, 5000), progressive_jpeg(t, 5000, s)))
pdf_case("jbig2-halftone-200-pages-redact", redact, gen(halftone_pages, 200, 2400, 2400, 600, 4))
pdf_case("jbig2-halftone-1000-pages-redact", redact, gen(halftone_pages, 1000, 2400, 2400, 600, 4))
pdf_case("jbig2-halftone-1-page-render", render, gen(halftone_pages, 1, 2400, 2400, 600, 4))


# JSON given to the helper (every reader of JSON shares the bounded reader)
# (An argument holds at most 128 KiB: the finding's 400,000 members and 70,000 levels do not fit.)
pdf_case("json-11000-members-manifest",
         lambda c, t, p: redact(c, t, p, manifest="{" + ",".join('"k%d":1' % i for i in range(11_000)) + "}"),
         lambda t: raw_pdf(os.path.join(t, "in.pdf"), one_page(b"q Q")),
         note="reduced: an argument holds 128 KiB")
pdf_case("json-60000-deep-sections",
         lambda c, t, p: redact(c, t, p, sections="[" * 60_000 + "]" * 60_000),
         lambda t: raw_pdf(os.path.join(t, "in.pdf"), one_page(b"q Q")), expect="refuse",
         note="reduced: an argument holds 128 KiB")


# ---------------------------------------------------------------------------
# Word cases (the layered seal and the admission).

def word_shape(shape, size=None, expect="any", note="at the finding's scale"):
    def build(tmp, ctx):
        folder = os.path.join(tmp, "w")
        subprocess.run([sys.executable, os.path.join(HERE, "word_layered_shapes.py"), shape, folder] +
                       ([str(size)] if size else []), check=True)
        out = os.path.join(tmp, "out")
        return [ctx.bin("tressel_word_layered_bench"), "seal", os.path.join(folder, shape + ".docx"),
                os.path.join(folder, "redactions.json"), os.path.join(folder, "keys.json"),
                os.path.join(out, "sealed.duzi")], {}, out
    CASES.append(Case("word-seal-%s" % shape, note, build, expect))


for _shape in ("relationships", "attributes", "bookmarks"):
    word_shape(_shape, expect="refuse")
for _shape in ("fields-deep", "pictures", "namespace", "deep-offenders", "prefixes", "tags"):
    word_shape(_shape, expect="refuse")
word_shape("paragraphs")
for _shape in ("cut-run", "runs", "fragments"):
    word_shape(_shape, expect="ok", note="ordinary hardest shape")


def one_run_docx(path, characters, compression):
    W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
    with zipfile.ZipFile(path, "w", compression) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        with z.open("word/document.xml", "w") as f:
            f.write(('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document xmlns:w="%s"><w:body>'
                     '<w:p><w:r><w:t>' % W).encode())
            block = b"a" * MIB
            left = characters
            while left:
                f.write(block[:min(left, MIB)])
                left -= min(left, MIB)
            f.write(b"</w:t></w:r></w:p></w:body></w:document>")


def word_long_run(characters, compression, label):
    def build(tmp, ctx):
        folder = os.path.join(tmp, "w")
        os.makedirs(folder)
        # The keys and passages of word_layered_shapes' cut-run (one passage over "aaaaa").
        subprocess.run([sys.executable, os.path.join(HERE, "word_layered_shapes.py"), "cut-run", folder], check=True)
        with open(os.path.join(folder, "redactions.json"), "w") as f:
            json.dump([{"section": 1, "startOffset": 10, "endOffset": 15, "originalText": "aaaaa",
                        "field": "Layer 1"}], f)
        docx = os.path.join(folder, "long.docx")
        one_run_docx(docx, characters, compression)
        out = os.path.join(tmp, "out")
        return [ctx.bin("tressel_word_layered_bench"), "seal", docx, os.path.join(folder, "redactions.json"),
                os.path.join(folder, "keys.json"), os.path.join(out, "sealed.duzi")], {}, out
    CASES.append(Case("word-seal-%s" % label, "at the finding's scale", build, "any"))


word_long_run(150_000_000, zipfile.ZIP_BZIP2, "one-run-150m-bzip2")
word_long_run(250_000_000, zipfile.ZIP_DEFLATED, "one-run-250m")
# The neighbour the part cap admits: one run just under the 64 MiB a part may hold.
word_long_run(66_000_000, zipfile.ZIP_BZIP2, "one-run-66m-bzip2")


# ---------------------------------------------------------------------------
# Excel cases (the driver's admit / columns / analyze).

XL_NS = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'


def xlsx(path, sheet_pieces, theme=None, workbook_extra=""):
    """A one-sheet workbook ("Data") whose sheet XML is the given pieces (bytes)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-'
                   'officedocument.spreadsheetml.sheet.main+xml"/>'
                   '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-'
                   'officedocument.spreadsheetml.worksheet+xml"/>' +
                   ('<Override PartName="/xl/theme/theme1.xml" ContentType="application/vnd.openxmlformats-'
                    'officedocument.theme+xml"/>' if theme else '') + '</Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   '<workbook xmlns="%s" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets>%s</workbook>'
                   % (XL_NS, workbook_extra))
        z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/worksheet" Target="worksheets/sheet1.xml"/>' +
                   ('<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                    'relationships/theme" Target="theme/theme1.xml"/>' if theme else '') + '</Relationships>')
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as f:
            f.write(('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="%s"><sheetData>'
                     % XL_NS).encode())
            for piece in sheet_pieces:
                f.write(piece)
            f.write(b"</sheetData></worksheet>")
        if theme:
            z.writestr("xl/theme/theme1.xml", theme)
    return path


def header_row():
    return b'<row r="1"><c r="A1" t="inlineStr"><is><t>Key</t></is></c><c r="B1" t="inlineStr"><is><t>Value</t></is>' \
           b'</c></row>'


def xlsx_case(name, command, make, fields=(), expect="any", note="at the finding's scale"):
    def build(tmp, ctx):
        path = make(os.path.join(tmp, "in.xlsx"))
        return [ctx.bin("tressel_xlsx_bench"), command, path] + list(fields), {}, None
    CASES.append(Case(name, note, build, expect))


def many_unknown_attributes(path):
    def pieces():
        yield header_row()
        yield b'<row r="2">'
        chunk = b'<c zz="1"/>' * 100_000
        for _ in range(30):
            yield chunk
        yield b"</row>"
    return xlsx(path, pieces())


def shared_master_off_grid(path, literal=2_000_000, followers=101):
    def pieces():
        yield header_row()
        yield b'<row r="2"><c r="A2"><v>1</v></c><c r="B2"><f t="shared" ref="B2:B%d" si="0">"%s"&amp;A2</f></c></row>' % (
            followers + 2, b"x" * literal)
        for i in range(followers):
            # followers far down: shifted off the grid (row 1,048,576 + i)
            yield b'<row r="%d"><c r="B%d"><f t="shared" si="0"/></c></row>' % (1_048_476 + i, 1_048_476 + i)
    return xlsx(path, pieces())


def conflict_followers(path, literal=400_000, followers=500):
    def pieces():
        yield header_row()
        yield b'<row r="2"><c r="A2"><v>1</v></c><c r="B2"><v>2</v></c><c r="C2"><f t="shared" ref="C2:C%d" si="0">' \
              b'A2+B2+LEN("%s")</f></c></row>' % (followers + 2, b"x" * literal)
        for i in range(followers):
            r = 3 + i
            yield b'<row r="%d"><c r="A%d"><v>1</v></c><c r="B%d"><v>2</v></c><c r="C%d"><f t="shared" si="0"/></c></row>' % (
                r, r, r, r)
    return xlsx(path, pieces())


def whole_sheet_arrays(path, formulas=400, shared=False):
    def pieces():
        yield header_row()
        yield b'<row r="2"><c r="A2"><v>1</v></c>'
        for i in range(formulas):
            col = ""
            n = i + 2
            while n:
                n, r = divmod(n - 1, 26)
                col = chr(65 + r) + col
            kind = b't="shared" si="%d"' % i if shared else b't="array"'
            yield b'<c r="%s2"><f %s ref="A1:XFD1048576">A2+1</f></c>' % (col.encode(), kind)
        yield b"</row>"
    return xlsx(path, pieces())


def long_cell_address(path, characters=200_000_000):
    def pieces():
        yield header_row()
        yield b'<row r="2"><c r="'
        block = b"A" * MIB
        left = characters
        while left:
            yield block[:min(left, MIB)]
            left -= min(left, MIB)
        yield b'1"><v>1</v></c></row>'
    return xlsx(path, pieces())


def many_prefixes(path, prefixes=100_000, elements=300_000):
    with zipfile.ZipFile(xlsx(path, [header_row()])) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    declarations = " ".join('xmlns:p%d="urn:p%d"' % (i, i) for i in range(prefixes))
    rows = "".join('<row r="%d"><c r="A%d"><v>1</v></c></row>' % (i + 2, i + 2) for i in range(elements // 2))
    parts["xl/worksheets/sheet1.xml"] = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                                         '<worksheet xmlns="%s" %s><sheetData>%s%s</sheetData></worksheet>'
                                         % (XL_NS, declarations, header_row().decode(), rows)).encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in parts.items():
            z.writestr(n, data)
    return path


def bad_theme(path):
    theme = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<a:theme xmlns:a="http://schemas.'
             'openxmlformats.org/drawingml/2006/main" name="Office" name="Twice"><a:themeElements/></a:theme>')
    return xlsx(path, [header_row(), b'<row r="2"><c r="A2"><v>1</v></c></row>'], theme=theme)


def chain_readers(path, cells=100_000):
    def pieces():
        yield header_row()
        for r in range(2, cells + 2):
            f = b"A%d" % r if r == 2 else b"B%d+1" % (r - 1)
            yield b'<row r="%d"><c r="A%d"><v>1</v></c><c r="B%d"><f>%s</f></c><c r="C%d"><f>SUM(B%d:B%d)</f></c></row>' % (
                r, r, r, f, r, r, r + 1)
    return xlsx(path, pieces())


def named_many_times(path):
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "xlsx_workbooks.py"), os.path.dirname(path),
                    "--named-many-times"], check=True, capture_output=True)
    return os.path.join(os.path.dirname(path), "named_many_times.xlsx")


xlsx_case("xlsx-3m-unknown-attributes-admit", "admit", many_unknown_attributes, expect="refuse")
xlsx_case("xlsx-2m-literal-master-off-grid-analyze", "analyze", shared_master_off_grid, ["Data!A"])
xlsx_case("xlsx-500-followers-400k-master-conflict", "analyze", conflict_followers, ["Data!A", "Data!B"])
xlsx_case("xlsx-400-whole-sheet-arrays-analyze", "analyze", whole_sheet_arrays, ["Data!A"])
xlsx_case("xlsx-1000-whole-sheet-shared-analyze", "analyze",
          lambda p: whole_sheet_arrays(p, 1000, True), ["Data!A"])
xlsx_case("xlsx-chain-readers-100000-analyze", "analyze", chain_readers, ["Data!A"])
xlsx_case("xlsx-100000-prefixes-analyze", "analyze", many_prefixes, ["Data!A"], expect="refuse")
xlsx_case("xlsx-200m-cell-address-columns", "columns", long_cell_address, expect="refuse")
xlsx_case("xlsx-100000-sheet-entries-admit", "admit", named_many_times, expect="refuse")
xlsx_case("xlsx-theme-attribute-twice-admit", "admit", bad_theme, expect="refuse")


# A workbook whose zip holds two central directories: the first end record's
# comment holds a second directory (and its own end record) naming the shared
# strings with other bytes of the same size, method and CRC-32, the second's
# holding a document type declaration. The admission must refuse it or screen
# exactly what libzip (which writes the workbook) reads.

def same_crc(text, target, free=b"a", other=b"b"):
    """`text` with each "~" set to `free` or `other` so that its CRC-32 is `target`."""
    places = [i for i, c in enumerate(text) if c == ord("~")]
    base = bytearray(text.replace(b"~", free))
    start = zlib.crc32(bytes(base))
    rows = []  # (difference vector, set of places), reduced
    for i in places:
        flipped = bytearray(base)
        flipped[i] = other[0]
        rows.append((zlib.crc32(bytes(flipped)) ^ start, {i}))
    want, chosen, basis = target ^ start, set(), []
    for vector, used in rows:
        for b_vector, b_used in basis:
            if vector ^ b_vector < vector:
                vector, used = vector ^ b_vector, used ^ b_used
        if vector:
            basis.append((vector, used))
    basis.sort(key=lambda r: -r[0])
    for b_vector, b_used in basis:
        if want ^ b_vector < want:
            want, chosen = want ^ b_vector, chosen ^ b_used
    assert want == 0, "no combination reaches the CRC"
    for i in chosen:
        base[i] = other[0]
    assert zlib.crc32(bytes(base)) == target
    return bytes(base)


def twin_directories(path):
    head = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    clean_sst = head + (b'<sst xmlns="%s" count="1" uniqueCount="1"><si><t>Key</t></si></sst>' % XL_NS.encode())
    dtd_sst = head + (b'<!DOCTYPE sst [<!ENTITY e "Key">]><!--' + b"~" * 64 +
                      b'--><sst xmlns="%s" count="1" uniqueCount="1"><si><t>&e;</t></si></sst>' % XL_NS.encode())
    clean_sst += b" " * (len(dtd_sst) - len(clean_sst))
    dtd_sst = same_crc(dtd_sst, zlib.crc32(clean_sst))
    ct = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
          '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
          '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
          '<Default Extension="xml" ContentType="application/xml"/>'
          '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
          'spreadsheetml.sheet.main+xml"/>'
          '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-'
          'officedocument.spreadsheetml.worksheet+xml"/>'
          '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-'
          'officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    rel = ('<Relationship Id="%s" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/%s" '
           'Target="%s"/>')
    rels = lambda *r: ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://'
                       'schemas.openxmlformats.org/package/2006/relationships">' + "".join(rel % x for x in r) +
                       '</Relationships>')
    parts = [("[Content_Types].xml", ct.encode()),
             ("_rels/.rels", rels(("rId1", "officeDocument", "xl/workbook.xml")).encode()),
             ("xl/workbook.xml", ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook xmlns="%s" '
                                  'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
                                  '<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>'
                                  % XL_NS).encode()),
             ("xl/_rels/workbook.xml.rels", rels(("rId1", "worksheet", "worksheets/sheet1.xml"),
                                                 ("rId2", "sharedStrings", "sharedStrings.xml")).encode()),
             ("xl/worksheets/sheet1.xml", ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet '
                                           'xmlns="%s"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row>'
                                           '<row r="2"><c r="A2"><v>1</v></c></row></sheetData></worksheet>'
                                           % XL_NS).encode()),
             ("xl/sharedStrings.xml", clean_sst)]
    import io
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as z:
        for name, data in parts:
            z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data)
    data = buffer.getvalue()
    end = data.rindex(b"PK\x05\x06")
    entries, size, cd_offset = struct.unpack("<HII", data[end + 10:end + 20])
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        info = z.getinfo("xl/sharedStrings.xml")
    local = data[info.header_offset:info.header_offset + 30 + len(info.filename)]
    # The second copy's local entry, then the second directory and end record, all in the first end record's comment.
    alt_at = end + 22
    alt_local = local + dtd_sst
    directory, at = bytearray(data[cd_offset:cd_offset + size]), 0
    while at < len(directory):
        n, m, k = struct.unpack("<HHH", directory[at + 28:at + 34])
        if directory[at + 46:at + 46 + n] == b"xl/sharedStrings.xml":
            directory[at + 42:at + 46] = struct.pack("<I", alt_at)
        at += 46 + n + m + k
    second_at = alt_at + len(alt_local)
    second_end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, entries, entries, size, second_at, 0)
    comment = alt_local + bytes(directory) + second_end
    with open(path, "wb") as f:
        f.write(data[:end + 20] + struct.pack("<H", len(comment)) + comment)
    return path, clean_sst, dtd_sst


def libzip_reads(path, name):
    """The bytes libzip reads for `name` (None when it does not open the file)."""
    import ctypes
    lib = ctypes.CDLL("libzip.so.4")
    lib.zip_open.restype = lib.zip_fopen.restype = ctypes.c_void_p
    lib.zip_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.zip_fopen.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.zip_fread.restype = ctypes.c_int64
    lib.zip_fread.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64]
    lib.zip_fclose.argtypes = lib.zip_discard.argtypes = [ctypes.c_void_p]
    error = ctypes.c_int(0)
    archive = lib.zip_open(path.encode(), 0, ctypes.byref(error))
    if not archive:
        return None
    try:
        entry = lib.zip_fopen(archive, name.encode(), 0)
        if not entry:
            return None
        buffer = ctypes.create_string_buffer(1 << 16)
        got = lib.zip_fread(entry, buffer, len(buffer))
        lib.zip_fclose(entry)
        return buffer.raw[:got] if got >= 0 else None
    finally:
        lib.zip_discard(archive)


def twin_directories_case(name):
    """Admission of the twin directories: when libzip reads the copy with the
    declaration, only a refusal is right; else either answer is."""
    c = Case(name, "at the finding's scale", None, "any")

    def build(tmp, ctx):
        path, clean, declared = twin_directories(os.path.join(tmp, "in.xlsx"))
        read = libzip_reads(path, "xl/sharedStrings.xml")
        c.expect = "refuse" if read in (declared, None) else "any"
        print("  libzip reads the %s copy" % ("declaring" if read == declared else "clean" if read == clean
                                              else "neither"), file=sys.stderr)
        return [ctx.bin("tressel_xlsx_bench"), "admit", path], {}, None
    c.build = build
    CASES.append(c)


twin_directories_case("xlsx-twin-directories-shared-strings-declaration-admit")


# ---------------------------------------------------------------------------
# PowerPoint cases (slide previews of crafted decks).

def plain_deck(ctx, tmp, slides=1):
    plain = os.path.join(tmp, "plain.pptx")
    subprocess.run([ctx.bin("tressel_pptx_bench"), "previews-deck", plain, str(slides), "plain"], check=True,
                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen"), capture_output=True)
    return plain


def deck_case(name, make, expect="any", note="at the finding's scale", command="previews"):
    """`command`: "previews" draws in the driver's own process; "previews-process"
    draws as the application does, in the drawing process under its processor limit."""
    def build(tmp, ctx):
        path = make(ctx, tmp)
        out = os.path.join(tmp, "previews")
        return [ctx.bin("tressel_pptx_bench"), command, path, out], {}, out
    CASES.append(Case(name, note, build, expect))


def x_deck(shapes_media):
    def make(ctx, tmp):
        shapes, media = shapes_media(tmp)
        path = os.path.join(tmp, "deck.pptx")
        X.deck(plain_deck(ctx, tmp), path, shapes, media)
        return path
    return make


FULL = lambda: X.picture_frame(4, "rId7", 0, 0, 9144000, 5143500)
deck_case("pptx-progressive-jpeg-20000sq", x_deck(lambda t: (
    X.picture_frame(4, "rId7", 0, 0, 914400, 914400), {"photo.jpeg": X.progressive_jpeg(t, 20000, 20000)})))
deck_case("pptx-run-999000", x_deck(lambda t: (X.text_run(999000), {})))
deck_case("pptx-svg-5000-dashed-400-frames", x_deck(lambda t: (
    "".join(X.picture_frame(10 + i, "rId7", (i % 20) * 457200, (i // 20) * 257175, 228600 + 11430 * i,
                            228600 + 11430 * i) for i in range(400)), {"circles.svg": X.dashed_circles(5000)})))
deck_case("pptx-svg-polyline-100000-dashed", x_deck(lambda t: (FULL(), {"line.svg": X.dashed_polyline(100000)})))
deck_case("pptx-svg-300-uses", x_deck(lambda t: (FULL(), {"uses.svg": X.repeated_circles(300, 300)})))
deck_case("pptx-svg-1000-uses", x_deck(lambda t: (FULL(), {"uses.svg": X.repeated_circles(1000, 1000)})))
deck_case("pptx-svgz-450mib", x_deck(lambda t: (FULL(), {"big.svgz": X.inflating_svgz(450 << 20)})))
deck_case("pptx-svgz-300mib", x_deck(lambda t: (FULL(), {"big.svgz": X.inflating_svgz(300 << 20)})))
# Text laid out line by line: 5,000 runs of Latin and Hebrew letters in turn at
# 4000 pt (a deck of about 4 KB), drawn in the drawing process as the
# application draws it; the same letters as one run beside it.
deck_case("pptx-5000-runs-latin-hebrew-4000pt-process", x_deck(lambda t: (X.alternating_scripts(5000, False), {})),
          command="previews-process")
deck_case("pptx-one-run-5000-latin-hebrew-4000pt-process", x_deck(lambda t: (X.alternating_scripts(5000, True), {})),
          command="previews-process")


def rewrite_deck(source, path, edit):
    with zipfile.ZipFile(source) as s, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as t:
        for info in s.infolist():
            t.writestr(info.filename, edit(info.filename, s.read(info)))
    return path


def listed_5000_times(ctx, tmp):
    def edit(name, data):
        if name == "ppt/presentation.xml":
            m = re.search(rb"<p:sldId [^>]*/>", data)
            ids = b"".join(re.sub(rb'id="\d+"', b'id="%d"' % (256 + i), m.group(0)) for i in range(5000))
            data = data.replace(m.group(0), ids)
        return data
    return rewrite_deck(plain_deck(ctx, tmp), os.path.join(tmp, "deck.pptx"), edit)


def many_shapes(slides, shapes):
    def make(ctx, tmp):
        box = ('<p:sp><p:nvSpPr><p:cNvPr id="%d" name="s"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>'
               '<a:off x="%d" y="%d"/><a:ext cx="914400" cy="914400"/></a:xfrm><a:prstGeom prst="ellipse">'
               '<a:avLst/></a:prstGeom><a:solidFill><a:srgbClr val="3366CC"/></a:solidFill></p:spPr></p:sp>')
        tree = "".join(box % (10 + i, (i * 7919) % 8000000, (i * 104729) % 4000000) for i in range(shapes))

        def edit(name, data):
            if re.match(r"ppt/slides/slide\d+\.xml$", name):
                data = re.sub(rb"<p:spTree>.*</p:spTree>", lambda m: b"<p:spTree>" + tree.encode() + b"</p:spTree>",
                              data, flags=re.S)
            return data
        return rewrite_deck(plain_deck(ctx, tmp, slides), os.path.join(tmp, "deck.pptx"), edit)
    return make


deck_case("pptx-one-slide-listed-5000-times", listed_5000_times)
deck_case("pptx-2-slides-30000-shapes", many_shapes(2, 30_000))
deck_case("pptx-1000-slides-20-shapes", many_shapes(1000, 20))


# ---------------------------------------------------------------------------

def print_row(r):
    print("%-48s %6.1f s %7.0f MiB %4d %-5s %-30s %s" % (
        r["name"], r["cpu"], r["peak"], r["exit"], "yes" if r["left"] else "no", r["verdict"], r["answer"][:110]))
    sys.stdout.flush()


def selected(names):
    if not names:
        return CASES
    chosen = []
    for c in CASES:
        for n in names:
            if c.name == n or c.kind == n or (n.endswith("*") and c.name.startswith(n[:-1])):
                chosen.append(c)
                break
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    parser.add_argument("--only", nargs="+", metavar="NAME")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep each case's folder")
    parser.add_argument("--json", metavar="FILE", help="also write the rows as JSON lines")
    args = parser.parse_args()
    cases = selected(args.only)
    if args.list:
        for c in cases:
            print("%-48s %-10s %-7s %s" % (c.name, c.kind, c.expect, c.note))
        return
    ctx = Context(args.build)
    print("load average at start: %.1f %.1f %.1f" % os.getloadavg())
    print("%-48s %8s %11s %4s %-5s %-30s %s" % ("case", "cpu", "peak", "exit", "left", "verdict", "answer"))
    rows = []
    for c in cases:
        try:
            r = run_case(c, ctx, args.keep)
        except Exception as error:  # a generator that fails is a row, not the end of the sweep
            r = dict(name=c.name, note=c.note, cpu=0, peak=0, wall=0, exit=-999, left=[],
                     verdict="ERROR", answer="generator: %s" % error, made=0)
        r["load"] = os.getloadavg()[0]
        rows.append(r)
        print_row(r)
        if args.json:
            with open(args.json, "a") as f:
                f.write(json.dumps(r) + "\n")
    print("load average at end: %.1f %.1f %.1f" % os.getloadavg())
    failed = [r for r in rows if r["verdict"].startswith(("FAIL", "ERROR"))]
    print("%d cases, %d pass, %d tight, %d fail" % (len(rows), sum(r["verdict"] == "PASS" for r in rows),
                                                    sum(r["verdict"] == "TIGHT" for r in rows), len(failed)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

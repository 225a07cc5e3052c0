#!/usr/bin/env python3
"""Times the PDF helper's area redaction (redact-attach) beside pdftoppm -r 150
and img2pdf on the same generated files, and records wall time, peak memory
and the size of the copy. The helper's peak memory is that of its process
tree (the helper and its drawing processes, resident and proportional sets
summed, sampled every 20 ms); the peer's is the largest resident set of its
two commands (/usr/bin/time).

The corpus is generated on every run (nothing is stored): text PDFs of plain
Helvetica pages, and scans whose pages are photographic JPEG pictures (noise
over a gradient, made by ImageMagick) of about 0.6 MB each.

    bench/pdf_redaction_bench.py [--helper PATH] [--rounds N] [--only NAME ...]

Without --only: text-1000, text-2000, scan-150 and scan-300 (colour scans at 200 DPI). Further scans by name:
scan-<grey|colour>-<150|200>-<30|150|200> (for instance scan-grey-150-30: a 30-page grey scan at 150 DPI); dense
text pages by name: text-dense-<20|1000|3000|3500|10000> (10,000 such pages make a copy over its cap: run them with
--no-peer, the helper alone, to time its refusal).

Two cases set a copy beside its own peer rather than beside pdftoppm alone:
- heading-<20|200|2000>: text pages under a red 20 pt heading (a line of type in blue further down), timed beside the
  same pages all in black in the same rounds: the copy's size and time as ratios to the black twin's.
- img2pdf-<200|96>-<10|100>: clean scans of text pages (grey paper, a little blur, JPEG quality 75 at 200 DPI, as a
  sheet feeder writes them) put into a PDF by img2pdf, one JPEG a page; "96": the JPEGs carry no resolution and
  img2pdf lays them out at its default 96 DPI (pages of 17.7 x 22.9 inches). The copy's pages as a ratio to the
  input's, and the time as a ratio to the peer (pdftoppm -jpeg then img2pdf).

The sides take turns: from one round (and one file) to the next, the helper and the peer go first in turn.
"""
import argparse
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at which but have an "
         "they you were her all she there would their we him been has when who will more no if out so said what "
         "up its about into than them can only other new some could time these two may then do first any my now "
         "such like our over man me even most made after also did many before must through back years where much "
         "your way well down should because each just those people how too little state good very make world").split()


def pdf_file(path, objects, root=1):
    """Writes numbered objects (bytes, without "n 0 obj") with a cross-reference table."""
    count = max(objects) + 1
    offsets = [0] * count
    with open(path, "wb") as out:
        out.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        for number in sorted(objects):
            offsets[number] = out.tell()
            out.write(b"%d 0 obj\n" % number)
            out.write(objects[number])
            out.write(b"\nendobj\n")
        table = out.tell()
        out.write(b"xref\n0 %d\n0000000000 65535 f\r\n" % count)
        for number in range(1, count):
            out.write(b"%010d 00000 n\r\n" % offsets[number])
        out.write(b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, root, table))


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def text_pdf(path, pages):
    rng = random.Random(pages)
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"}
    kids = []
    for page in range(pages):
        lines = [b"BT /F1 11 Tf 13 TL 72 720 Td"]
        lines.append(b"(Page %d) Tj T* T*" % (page + 1))
        for _ in range(44):
            words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(10, 14)))
            lines.append(b"(" + words.encode() + b") Tj T*")
        lines.append(b"ET")
        content = zlib.compress(b"\n".join(lines), 6)
        number = 10 + 2 * page
        objects[number] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                           b">> >> /Contents %d 0 R >>" % (number + 1))
        objects[number + 1] = stream(b"/Filter /FlateDecode", content)
        kids.append(b"%d 0 R" % number)
    objects[2] = b"<< /Type /Pages /Count %d /Kids [" % pages + b" ".join(kids) + b"] >>"
    pdf_file(path, objects)


def dense_text_pdf(path, pages):
    """Dense text pages: 9.5 pt Times in lines of about 125 characters across a 0.75-inch margin, 64 lines a page
    under a bold heading (about 8,000 characters a page, as a book or a contract set small)."""
    rng = random.Random(pages + 7)
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>",
               4: b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Bold /Encoding /WinAnsiEncoding >>"}
    kids = []
    for page in range(pages):
        lines = [b"BT /F2 13 Tf 54 742 Td (Section %d) Tj ET" % (page + 1), b"BT /F1 9.5 Tf 11 TL 54 720 Td"]
        for _ in range(64):
            words = []
            while sum(len(w) + 1 for w in words) < 122:
                words.append(rng.choice(WORDS))
            lines.append(b"(" + " ".join(words).encode() + b") Tj T*")
        lines.append(b"ET")
        content = zlib.compress(b"\n".join(lines), 6)
        number = 10 + 2 * page
        objects[number] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                           b"/F2 4 0 R >> >> /Contents %d 0 R >>" % (number + 1))
        objects[number + 1] = stream(b"/Filter /FlateDecode", content)
        kids.append(b"%d 0 R" % number)
    objects[2] = b"<< /Type /Pages /Count %d /Kids [" % pages + b" ".join(kids) + b"] >>"
    pdf_file(path, objects)


def heading_pdf(path, pages, colour):
    """Text pages (44 lines of 11 pt Helvetica) under a 20 pt bold heading, in red with its tenth line in blue when
    `colour`, all in black otherwise; the same words either way."""
    rng = random.Random(pages + 3)
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
               4: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>"}
    heading, line = (b"0.8 0.1 0.1 rg", b"0.1 0.2 0.8 rg") if colour else (b"0 g", b"0 g")
    kids = []
    for page in range(pages):
        lines = [b"BT " + heading + b" /F2 20 Tf 72 730 Td (Chapter %d: Results and findings) Tj ET" % (page + 1),
                 b"BT 0 g /F1 11 Tf 13 TL 72 700 Td"]
        for row in range(44):
            words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(10, 14)))
            text = b"(" + words.encode() + b") Tj T*"
            lines.append(line + b" " + text + b" 0 g" if row == 9 else text)
        lines.append(b"ET")
        content = zlib.compress(b"\n".join(lines), 6)
        number = 10 + 2 * page
        objects[number] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                           b"/F2 4 0 R >> >> /Contents %d 0 R >>" % (number + 1))
        objects[number + 1] = stream(b"/Filter /FlateDecode", content)
        kids.append(b"%d 0 R" % number)
    objects[2] = b"<< /Type /Pages /Count %d /Kids [" % pages + b" ".join(kids) + b"] >>"
    pdf_file(path, objects)


def img2pdf_scan(path, folder, pages, dpi):
    """Clean scans of text pages, one JPEG a page put into a PDF by img2pdf: six different text pages drawn at 200
    DPI in grey by pdftoppm, on slightly grey paper with a little blur, JPEG quality 75; with `dpi` 96 the JPEGs say
    no resolution (img2pdf's default, 96 DPI, sets the page size)."""
    source = os.path.join(folder, "scan_text.pdf")
    text_pdf(source, 6)
    subprocess.run(["pdftoppm", "-r", "200", "-gray", "-png", source, os.path.join(folder, "scan_text")], check=True)
    pictures = []
    for index, name in enumerate(sorted(n for n in os.listdir(folder) if n.startswith("scan_text-"))):
        picture = os.path.join(folder, "clean_%d_%d.jpg" % (dpi, index))
        resolution = ["-units", "PixelsPerInch", "-density", "200"] if dpi == 200 else ["-units", "Undefined",
                                                                                          "-density", "1"]
        subprocess.run(["convert", os.path.join(folder, name), "-blur", "0x0.6", "-level", "0%,100%,0.9",
                        "+level", "8%,96%", "-type", "Grayscale"] + resolution + ["-quality", "75", picture],
                       check=True)
        os.remove(os.path.join(folder, name))
        pictures.append(picture)
    subprocess.run(["img2pdf", "-o", path] + [pictures[page % len(pictures)] for page in range(pages)], check=True)
    jpeg_bytes = sum(os.path.getsize(pictures[page % len(pictures)]) for page in range(pages))
    for picture in pictures:
        os.remove(picture)
    os.remove(source)
    return jpeg_bytes


def scan_size(dpi):
    """A Letter page's pixels at this resolution."""
    return 17 * dpi // 2, 11 * dpi


def scan_pictures(folder, count, colour="colour", dpi=200):
    """Photographic Letter pages (1700 x 2200 at 200 DPI, about 0.6 MB each as JPEG): noise over a gradient,
    tinted for colour scans, plain grey (one component) for grey ones."""
    width, height = scan_size(dpi)
    size = "%dx%d" % (width, height)
    pictures = []
    for index in range(count):
        picture = os.path.join(folder, "scan_%s_%d_%d.jpg" % (colour, dpi, index))
        command = ["convert", "-size", size, "-seed", str(index + 1),
                   "gradient:#f4efe4-#8a7f70", "(", "-size", size, "xc:gray50",
                   "-attenuate", "0.6", "+noise", "Gaussian", ")",
                   "-compose", "overlay", "-composite"]
        if colour == "grey":
            command += ["-colorspace", "Gray", "-type", "Grayscale"]
        subprocess.run(command + ["-quality", "82", picture], check=True)
        with open(picture, "rb") as handle:
            pictures.append(handle.read())
    return pictures


def scan_pdf(path, pages, pictures, colour="colour", dpi=200):
    width, height = scan_size(dpi)
    space = b"/DeviceGray" if colour == "grey" else b"/DeviceRGB"
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>"}
    kids = []
    for page in range(pages):
        number = 10 + 3 * page
        objects[number] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Scan "
                           b"%d 0 R >> >> /Contents %d 0 R >>" % (number + 1, number + 2))
        objects[number + 1] = stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                                     b"/BitsPerComponent 8 /Filter /DCTDecode" % (width, height, space),
                                     pictures[page % len(pictures)])
        objects[number + 2] = stream(b"", b"q 612 0 0 792 0 0 cm /Scan Do Q")
        kids.append(b"%d 0 R" % number)
    objects[2] = b"<< /Type /Pages /Count %d /Kids [" % pages + b" ".join(kids) + b"] >>"
    pdf_file(path, objects)


def children_cpu():
    """Processor seconds (user and system) of the processes this script has waited for, and of those they waited
    for (the helper's drawing processes)."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


CPU = {"helper": 0.0, "before": 0.0, "peer": 0.0, "black": 0.0}


def run_measured(command):
    """Runs a command; gives (seconds, peak resident bytes). The peak is taken
    by /usr/bin/time: a child forked from this script would count the
    script's own pages from before its exec."""
    with tempfile.NamedTemporaryFile(prefix="peak_", suffix=".txt") as peak:
        cpu = children_cpu()
        started = time.monotonic()
        finished = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + command, capture_output=True)
        seconds = time.monotonic() - started
        CPU["peer"] += children_cpu() - cpu
        if finished.returncode != 0:
            raise RuntimeError("%s failed (%d): %s %s" % (command[0], finished.returncode, finished.stdout[-2000:],
                                                          finished.stderr[-2000:]))
        kib = int(open(peak.name).read().split()[-1])
    return seconds, kib * 1024


def tree_memory(root):
    """The resident and proportional set sizes, summed over a process and its descendants (the helper's drawing
    processes), in bytes."""
    pids, index = [root], 0
    while index < len(pids):
        pid = pids[index]
        index += 1
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/children" % (pid, task)) as children:
                    pids += [int(child) for child in children.read().split()]
        except OSError:
            pass
    rss = pss = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as rollup:
                for line in rollup:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1]) * 1024
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1]) * 1024
        except OSError:
            pass
    return rss, pss


def run_sampled(command):
    """Runs a command that may start processes of its own; gives (seconds, peak resident bytes, peak proportional
    bytes, refusal), the peaks of the sums over the command's process tree, sampled every 20 ms, and the helper's
    refusal text when it answered with one (the copy over its cap)."""
    cpu = children_cpu()
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak_rss = peak_pss = 0
    while process.poll() is None:
        rss, pss = tree_memory(process.pid)
        peak_rss, peak_pss = max(peak_rss, rss), max(peak_pss, pss)
        time.sleep(0.02)
    seconds = time.monotonic() - started
    out, err = process.communicate()
    CPU["sampled"] = children_cpu() - cpu
    if process.returncode == 1 and out.startswith(b'{"success":false'):
        return seconds, peak_rss, peak_pss, json.loads(out)["error"]
    if process.returncode != 0:
        raise RuntimeError("%s failed (%d): %s %s" % (command[0], process.returncode, out[-2000:], err[-2000:]))
    return seconds, peak_rss, peak_pss, None


def helper_side(helper, source, work):
    sealed = os.path.join(work, "original.tressel")
    output = os.path.join(work, "helper-copy.pdf")
    pages = int(subprocess.run(["qpdf", "--show-npages", source], capture_output=True, text=True).stdout)
    areas = [{"page": page, "x": 72, "y": 72, "width": 200, "height": 40} for page in range(0, pages, 10)]
    manifest = {"type": "pdf_redaction_v2", "originalFilename": os.path.basename(source), "imageDpi": 150}
    seconds, peak, proportional, refusal = run_sampled([helper, "redact-attach", "--input", source, "--output",
                                                        output, "--sections", json.dumps(areas), "--encrypted",
                                                        sealed, "--manifest", json.dumps(manifest), "--dpi", "150"])
    if refusal:
        return seconds, peak, 0, proportional, refusal
    size = os.path.getsize(output)
    os.remove(output)
    return seconds, peak, size, proportional


def peer_side(source, work, kind):
    pictures = os.path.join(work, "peer")
    os.makedirs(pictures)
    output = os.path.join(work, "peer-copy.pdf")
    form = ["-jpeg"] if kind == "scan" else ["-png"]
    first, first_peak = run_measured(["pdftoppm", "-r", "150"] + form + [source, os.path.join(pictures, "p")])
    names = sorted(os.listdir(pictures))
    second, second_peak = run_measured(["img2pdf", "-o", output] + [os.path.join(pictures, n) for n in names])
    size = os.path.getsize(output)
    shutil.rmtree(pictures)
    os.remove(output)
    return first + second, max(first_peak, second_peak), size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "bin", "tressel_pdf", "tressel_pdf"))
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--before", help="another build of the helper, timed in the same rounds (before/after)")
    parser.add_argument("--processes", help="TRESSEL_PDF_DRAWING_PROCESSES for the helper (the before side too)")
    parser.add_argument("--no-peer", action="store_true", help="the helper alone (a copy refused for its cap, a "
                        "peer that would take hours)")
    arguments = parser.parse_args()
    if arguments.processes:
        os.environ["TRESSEL_PDF_DRAWING_PROCESSES"] = arguments.processes
    # Scans are named scan-<colour|grey>-<dpi>-<pages>; scan-150 and scan-300 are colour scans at 200 DPI.
    corpus = [("text-1000", "text", 1000), ("text-2000", "text", 2000),
              ("scan-150", "scan", 150), ("scan-300", "scan", 300)]
    corpus += [("scan-%s-%d-%d" % (colour, dpi, pages), "scan", pages)
               for pages in (30, 150, 200) for dpi in (150, 200) for colour in ("grey", "colour")]
    corpus += [("text-dense-%d" % pages, "dense", pages) for pages in (20, 1000, 3000, 3500, 10000)]
    corpus += [("heading-%d" % pages, "heading", pages) for pages in (20, 200, 2000)]
    corpus += [("img2pdf-%d-%d" % (dpi, pages), "img2pdf", pages) for dpi in (200, 96) for pages in (10, 100)]
    if arguments.only:
        corpus = [entry for entry in corpus if entry[0] in arguments.only]
    else:
        corpus = corpus[:4]
    work = tempfile.mkdtemp(prefix="pdf_redaction_bench_")
    try:
        pictures = {}
        for file_index, (name, kind, pages) in enumerate(corpus):
            source = os.path.join(work, name + ".pdf")
            twin = None
            jpeg_bytes = None
            if kind == "text":
                text_pdf(source, pages)
            elif kind == "heading":
                heading_pdf(source, pages, True)
                twin = os.path.join(work, name + "-black.pdf")
                heading_pdf(twin, pages, False)
            elif kind == "img2pdf":
                jpeg_bytes = img2pdf_scan(source, work, pages, int(name.split("-")[1]))
            elif kind == "dense":
                dense_text_pdf(source, pages)
            else:
                parts = name.split("-")
                colour, dpi = (parts[1], int(parts[2])) if len(parts) == 4 else ("colour", 200)
                if (colour, dpi) not in pictures:
                    pictures[(colour, dpi)] = scan_pictures(work, 6, colour, dpi)
                scan_pdf(source, pages, pictures[(colour, dpi)], colour, dpi)
            with open(os.path.join(work, "original.tressel"), "wb") as sealed:
                sealed.write(b"TRVK\x01")
                remaining = os.path.getsize(source) + 64
                while remaining > 0:
                    piece = min(remaining, 1 << 24)
                    sealed.write(os.urandom(piece))
                    remaining -= piece
            # The coloured pages' peer is their black twin, drawn by the same helper.
            results = {"helper": []} if arguments.no_peer else {"helper": [], "peer": []}
            if twin:
                results = {"helper": [], "black": []}
            if arguments.before:
                results["before"] = []
            sides = list(results)
            for round_index in range(arguments.rounds):
                # Each side goes first in turn.
                turn = (round_index + file_index) % len(sides)
                for side in sides[turn:] + sides[:turn]:
                    if side == "helper":
                        results[side].append(helper_side(arguments.helper, source, work))
                        CPU["helper"] += CPU["sampled"]
                    elif side == "black":
                        results[side].append(helper_side(arguments.helper, twin, work))
                        CPU["black"] += CPU["sampled"]
                    elif side == "before":
                        results[side].append(helper_side(arguments.before, source, work))
                        CPU["before"] += CPU["sampled"]
                    else:
                        results[side].append(peer_side(source, work, kind))
            median = lambda values: sorted(values)[len(values) // 2]
            line = {"file": name, "pages": pages, "input_bytes": os.path.getsize(source)}
            for side, runs in results.items():
                line[side] = {"seconds": round(median([r[0] for r in runs]), 2),
                              "peak_mib": round(median([r[1] for r in runs]) / 2**20, 1),
                              "copy_bytes": runs[0][2],
                              "rounds_seconds": [round(r[0], 2) for r in runs]}
                if len(runs[0]) > 3:
                    line[side]["peak_pss_mib"] = round(median([r[3] for r in runs]) / 2**20, 1)
                if len(runs[0]) > 4:
                    line[side]["refused"] = runs[0][4]
            if line["helper"]["copy_bytes"]:
                line["helper"]["pages_bytes"] = (line["helper"]["copy_bytes"] -
                                                 os.path.getsize(os.path.join(work, "original.tressel")))
                line["helper"]["page_kb"] = round(line["helper"]["pages_bytes"] / pages / 1000, 1)
            if "black" in line and line["helper"]["copy_bytes"] and line["black"]["copy_bytes"]:
                line["black"]["page_kb"] = round((line["black"]["copy_bytes"] - os.path.getsize(
                    os.path.join(work, "original.tressel"))) / pages / 1000, 1)
                line["size_ratio_to_black"] = round(line["helper"]["page_kb"] / line["black"]["page_kb"], 2)
                line["time_ratio_to_black"] = round(line["helper"]["seconds"] / line["black"]["seconds"], 2)
            if jpeg_bytes and line["helper"]["copy_bytes"]:
                line["input_page_kb"] = round(jpeg_bytes / pages / 1000, 1)
                line["size_ratio_to_input"] = round(line["helper"]["page_kb"] / line["input_page_kb"], 2)
            if "peer" in line:
                line["time_ratio"] = round(line["helper"]["seconds"] / line["peer"]["seconds"], 2)
                if arguments.before:
                    line["before_time_ratio"] = round(line["before"]["seconds"] / line["peer"]["seconds"], 2)
                line["memory_ratio"] = round(line["helper"]["peak_mib"] / line["peer"]["peak_mib"], 2)
            # Processor time a round, the processes' own and the system's: what a busy machine shares out.
            for side in results:
                line[side]["cpu_seconds"] = round(CPU[side] / arguments.rounds, 2)
            if "peer" in line:
                line["cpu_ratio"] = round(line["helper"]["cpu_seconds"] / line["peer"]["cpu_seconds"], 2)
            for side in CPU:
                CPU[side] = 0.0
            line["load"] = [round(value, 1) for value in os.getloadavg()]
            print(json.dumps(line), flush=True)
            os.remove(source)
            if twin:
                os.remove(twin)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

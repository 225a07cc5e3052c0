#!/usr/bin/env python3
"""Writes the crafted decks that the slide previews must bound (one slide
each, built on a plain deck of tressel_pptx_bench) and times the previews of
each under /usr/bin/time.

    bench/pptx_crafted.py BUILD_DIR [FOLDER]

- a progressive JPEG whose frame header declares 20000 x 20000 pixels (the
  decoder would keep every coefficient): the slide gets a stand-in;
- a text run of 999,000 characters: laid out as far as the slide shows it;
- one text box of 5,000 runs alternating Latin and Hebrew letters at 4000 pt
  (one letter a line; each line walks every piece of the paragraph again),
  and the same letters in one run;
- one SVG of 5,000 dashed circles shown in 400 frames of the slide, each
  of its own size;
- one SVG polyline of 100,000 points, dashed finely, shown once;
- one SVG of 300 circles drawn through 300 <use> elements, each level a group
  that uses the level below twice (the repeats multiply: 2^150 copies), and
  the same with 1000 circles and 1000 <use> elements, shown over the slide;
- one gzipped SVG (svgz) of 450 KB that inflates to 450 MiB, and one that
  inflates to 300 MiB, shown over the slide.
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib


def progressive_jpeg(folder, width, height):
    """A small progressive JPEG (ImageMagick) whose frame header is changed
    to declare `width` x `height`."""
    path = os.path.join(folder, "small.jpeg")
    subprocess.run(["convert", "-size", "64x64", "xc:#336699", "-interlace", "JPEG", path], check=True)
    data = bytearray(open(path, "rb").read())
    at = data.index(b"\xff\xc2")
    data[at + 5:at + 7] = height.to_bytes(2, "big")
    data[at + 7:at + 9] = width.to_bytes(2, "big")
    return bytes(data)


def dashed_circles(circles):
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">']
    for i in range(circles):
        parts.append('<circle cx="50" cy="50" r="%d" fill="none" stroke="#000" stroke-dasharray="1,1"/>'
                     % (5 + i % 40))
    parts.append("</svg>")
    return "".join(parts).encode()


def dashed_polyline(points):
    coordinates = " ".join("%d,%d" % ((i * 37) % 1000, (i * 91) % 1000) for i in range(points))
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000" viewBox="0 0 1000 1000">'
            '<polyline fill="none" stroke="#000" stroke-dasharray="0.5,0.5" points="%s"/></svg>'
            % coordinates).encode()


def repeated_circles(circles, uses):
    """`circles` circles in a group, then groups each using the one below
    twice, `uses` <use> elements in all."""
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="100" '
             'height="100" viewBox="0 0 100 100"><defs><g id="l0">']
    for i in range(circles):
        parts.append('<circle cx="%d" cy="%d" r="3" fill="#369"/>' % (i % 100, i * 7 % 100))
    parts.append("</g>")
    levels = uses // 2
    for level in range(1, levels + 1):
        parts.append('<g id="l%d"><use xlink:href="#l%d"/><use xlink:href="#l%d" x="1"/></g>'
                     % (level, level - 1, level - 1))
    parts.append('</defs><use xlink:href="#l%d"/></svg>' % levels)
    return "".join(parts).encode()


def inflating_svgz(inflated):
    """A gzipped SVG whose text is `inflated` bytes, mostly one comment."""
    head = b'<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><!--'
    tail = b'--><rect width="100" height="100" fill="#c00"/></svg>'
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    out = [packer.compress(head)]
    block = b" " * (1 << 20)
    left = inflated - len(head) - len(tail)
    while left > 0:
        out.append(packer.compress(block[:min(left, len(block))]))
        left -= len(block)
    out.append(packer.compress(tail))
    out.append(packer.flush())
    return b"".join(out)


def picture_frame(number, rid, x, y, cx, cy):
    return ('<p:pic><p:nvPicPr><p:cNvPr id="%d" name="p%d"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>'
            '<p:blipFill><a:blip r:embed="%s"/></p:blipFill><p:spPr><a:xfrm><a:off x="%d" y="%d"/>'
            '<a:ext cx="%d" cy="%d"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>'
            % (number, number, rid, x, y, cx, cy))


def text_run(characters):
    return ('<p:sp><p:nvSpPr><p:cNvPr id="2" name="t"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>'
            '<a:off x="0" y="0"/><a:ext cx="9144000" cy="5143500"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>'
            '</a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:p><a:r><a:t>%s</a:t></a:r></a:p></p:txBody></p:sp>'
            % ("w" * characters))


def alternating_scripts(letters, one_run):
    """One paragraph of Latin and Hebrew letters in turn at 4000 pt, centred
    in a text box over the slide: a run for each letter, or one run."""
    chosen = ["a" if i % 2 == 0 else "\u05d0" for i in range(letters)]
    properties = '<a:rPr lang="he-IL" sz="400000"/>'
    if one_run:
        runs = "<a:r>%s<a:t>%s</a:t></a:r>" % (properties, "".join(chosen))
    else:
        runs = "".join("<a:r>%s<a:t>%s</a:t></a:r>" % (properties, c) for c in chosen)
    return ('<p:sp><p:nvSpPr><p:cNvPr id="2" name="t"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>'
            '<a:off x="0" y="0"/><a:ext cx="9144000" cy="5143500"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>'
            '</a:prstGeom></p:spPr><p:txBody><a:bodyPr anchor="ctr"/><a:p>%s</a:p></p:txBody></p:sp>' % runs)


def deck(plain, out, shapes, media=None):
    """The plain one-slide deck with its slide's shapes replaced by `shapes`
    and `media` ({name: bytes}) added as rId7, rId8, ... of the slide."""
    media = media or {}
    with zipfile.ZipFile(plain) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = source.read(info)
            if info.filename == "ppt/slides/slide1.xml":
                data = re.sub(rb"<p:spTree>.*</p:spTree>", lambda m: b"<p:spTree>" + shapes.encode("utf-8") + b"</p:spTree>",
                              data, flags=re.S)
            elif info.filename == "ppt/slides/_rels/slide1.xml.rels":
                rels = "".join('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/'
                               '2006/relationships/image" Target="../media/%s"/>' % (7 + i, name)
                               for i, name in enumerate(media))
                data = data.replace(b"</Relationships>", rels.encode() + b"</Relationships>")
            elif info.filename == "[Content_Types].xml":
                data = data.replace(b'<Default Extension="xml"',
                                    b'<Default Extension="svg" ContentType="image/svg+xml"/><Default Extension="xml"')
            target.writestr(info.filename, data)
        for name, data in media.items():
            target.writestr("ppt/media/" + name, data)


def main():
    build = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
    os.makedirs(folder, exist_ok=True)
    bench = os.path.join(build, "bin", "tressel_pptx_bench")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    plain = os.path.join(folder, "plain.pptx")
    subprocess.run([bench, "previews-deck", plain, "1", "plain"], check=True, env=env, capture_output=True)
    decks = {
        "progressive JPEG declaring 20000 x 20000": (
            picture_frame(4, "rId7", 0, 0, 914400, 914400), {"photo.jpeg": progressive_jpeg(folder, 20000, 20000)}),
        "a run of 999,000 characters": (text_run(999000), {}),
        "5,000 runs alternating Latin and Hebrew at 4000 pt": (alternating_scripts(5000, False), {}),
        "5,000 letters alternating Latin and Hebrew in one run": (alternating_scripts(5000, True), {}),
        "an SVG of 5,000 dashed circles shown 400 times": (
            "".join(picture_frame(10 + i, "rId7", (i % 20) * 457200, (i // 20) * 257175, 228600 + 11430 * i,
                                  228600 + 11430 * i)
                    for i in range(400)), {"circles.svg": dashed_circles(5000)}),
        "an SVG polyline of 100,000 dashed points": (
            picture_frame(4, "rId7", 0, 0, 9144000, 5143500), {"line.svg": dashed_polyline(100000)}),
        "an SVG of 300 circles through 300 nested <use>": (
            picture_frame(4, "rId7", 0, 0, 9144000, 5143500), {"uses.svg": repeated_circles(300, 300)}),
        "an SVG of 1000 circles through 1000 nested <use>": (
            picture_frame(4, "rId7", 0, 0, 9144000, 5143500), {"uses.svg": repeated_circles(1000, 1000)}),
        "an svgz of 450 KB inflating to 450 MiB": (
            picture_frame(4, "rId7", 0, 0, 9144000, 5143500), {"big.svgz": inflating_svgz(450 << 20)}),
        "an svgz inflating to 300 MiB": (
            picture_frame(4, "rId7", 0, 0, 9144000, 5143500), {"big.svgz": inflating_svgz(300 << 20)}),
    }
    print("load average: %.1f %.1f %.1f" % os.getloadavg())
    for label, (shapes, media) in decks.items():
        path = os.path.join(folder, re.sub(r"[^a-z0-9]+", "_", label.lower()) + ".pptx")
        deck(plain, path, shapes, media)
        out = os.path.join(folder, "previews")
        os.makedirs(out, exist_ok=True)
        started = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%e s %U u %S k %M KB", bench, "previews", path, out],
                              env=env, capture_output=True, text=True, errors="replace")
        wall = time.monotonic() - started
        usage = re.findall(r"([\d.]+) s ([\d.]+) u ([\d.]+) k (\d+) KB", done.stderr)
        peak = int(usage[-1][3]) // 1024 if usage else -1
        cpu = float(usage[-1][1]) + float(usage[-1][2]) if usage else -1
        drawn = re.search(r'"previews":\s*(\d+)', done.stdout)
        not_drawn = re.search(r'"notDrawn":\s*(\d+)', done.stdout)
        steps = re.search(r'"workSteps":\s*(\d+)', done.stdout)
        print("%-50s exit %d %6.2f s (%.2f s CPU) %6d MB previews %s, not drawn %s, %s steps" % (
            label, done.returncode, wall, cpu, peak, drawn.group(1) if drawn else "?",
            not_drawn.group(1) if not_drawn else "?", steps.group(1) if steps else "?"))
        sys.stdout.flush()


if __name__ == "__main__":
    main()

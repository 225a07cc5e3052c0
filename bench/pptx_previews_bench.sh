#!/usr/bin/env bash
# The slide previews beside a full rasteriser, in one run: a generated deck
# (by default 100 slides, each with its own 2000x1500 JPEG, three filled
# shapes and a text box; see `tressel_pptx_bench previews-deck` for the other
# kinds: plain, photos; "folders" is the default deck with a folder entry
# listed before each folder's parts, as zip libraries of web editors write
# them), previewed by tressel_pptx_bench, against
# pdftoppm at 960 pixels wide over a PDF of the same deck that LibreOffice
# Impress exports once (the export is not timed). Peak memory of both sides
# (the peer's through /usr/bin/time when it is there). The previews are also
# drawn as the application's screens draw them, in the drawing process
# ("processSeconds"; "processRatio": that time over the in-place run's).
# Usage: bench/pptx_previews_bench.sh [BUILD_DIR] [SLIDES] [KIND]   (prints one JSON line)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bench="$build/bin/tressel_pptx_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

slides="${2:-100}"
kind="${3:-bench}"
if [ "$kind" = folders ]; then
  "$bench" previews-deck "$work/plain.pptx" "$slides" bench
  python3 - "$work/plain.pptx" "$work/deck.pptx" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as source, zipfile.ZipFile(sys.argv[2], "w") as out:
    listed = set()
    for info in source.infolist():
        parts = info.filename.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            folder = "/".join(parts[:depth]) + "/"
            if folder not in listed:
                listed.add(folder)
                out.writestr(zipfile.ZipInfo(folder), b"")
        out.writestr(info, source.read(info), compress_type=info.compress_type)
PY
else
  "$bench" previews-deck "$work/deck.pptx" "$slides" "$kind"
fi
profile="$work/profile"
soffice -env:UserInstallation="file://$profile" --headless --norestore --convert-to pdf --outdir "$work" \
  "$work/deck.pptx" >/dev/null 2>&1
mkdir "$work/ours" "$work/peer"

now() { date +%s.%N; }
since() { python3 -c "import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 3))" "$1" "$(now)"; }

start=$(now); "$bench" previews "$work/deck.pptx" "$work/ours" > "$work/ours.json"; ours=$(since "$start")
# As the application draws them: in the drawing process, read back.
mkdir "$work/process"
start=$(now); "$bench" previews-process "$work/deck.pptx" "$work/process" > "$work/process.json"; process=$(since "$start")
peerTime=()
if [ -x /usr/bin/time ]; then peerTime=(/usr/bin/time -f %M -o "$work/peer.kb"); fi
start=$(now); "${peerTime[@]}" pdftoppm -png -scale-to-x 960 -scale-to-y -1 "$work/deck.pdf" "$work/peer/slide"; peer=$(since "$start")
python3 - "$work/ours.json" "$ours" "$peer" "$work/peer.kb" "$kind" "$(ls "$work/peer" | wc -l)" "$process" \
  "$work/process.json" <<'PY'
import json, os, sys
engine = json.load(open(sys.argv[1]))
drawn = json.load(open(sys.argv[8]))
ours, peer, process = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[7])
peerKb = int(open(sys.argv[4]).read().split()[-1]) if os.path.exists(sys.argv[4]) else None
print(json.dumps({"step": "previews", "kind": sys.argv[5], "seconds": ours, "peerSeconds": peer,
                  "ratio": round(ours / peer, 3), "slides": engine.get("previews"),
                  "processSeconds": process, "processRatio": round(process / ours, 3),
                  "processNotDrawn": drawn.get("notDrawn"),
                  "notDrawn": engine.get("notDrawn"), "workSteps": engine.get("workSteps"),
                  "peerPages": int(sys.argv[6]), "aspectRatio": engine.get("aspectRatio"),
                  "peakMemoryBytes": engine.get("peakMemoryBytes"),
                  "peerPeakMemoryBytes": peerKb * 1024 if peerKb is not None else None}))
PY

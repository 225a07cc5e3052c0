#!/usr/bin/env bash
# The slide previews beside a full rasteriser, in one run: a deck of 100
# slides, each with its own 2000x1500 JPEG, three filled shapes and a text
# box, previewed by tressel_pptx_bench, against pdftoppm at 960 pixels wide
# over a PDF of the same deck that LibreOffice Impress exports once (the
# export is not timed).
# Usage: bench/pptx_previews_bench.sh [BUILD_DIR]   (prints one JSON line)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bench="$build/bin/tressel_pptx_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

"$bench" previews-deck "$work/deck.pptx" 100
profile="$work/profile"
soffice -env:UserInstallation="file://$profile" --headless --norestore --convert-to pdf --outdir "$work" \
  "$work/deck.pptx" >/dev/null 2>&1
mkdir "$work/ours" "$work/peer"

now() { date +%s.%N; }
since() { python3 -c "import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 3))" "$1" "$(now)"; }

start=$(now); "$bench" previews "$work/deck.pptx" "$work/ours" > "$work/ours.json"; ours=$(since "$start")
start=$(now); pdftoppm -png -scale-to-x 960 -scale-to-y -1 "$work/deck.pdf" "$work/peer/slide"; peer=$(since "$start")
python3 - "$work/ours.json" "$ours" "$peer" <<'PY'
import json, sys
engine = json.load(open(sys.argv[1]))
ours, peer = float(sys.argv[2]), float(sys.argv[3])
print(json.dumps({"step": "previews", "seconds": ours, "peerSeconds": peer, "ratio": round(ours / peer, 3),
                  "slides": engine.get("previews"), "aspectRatio": engine.get("aspectRatio"),
                  "peakMemoryBytes": engine.get("peakMemoryBytes")}))
PY

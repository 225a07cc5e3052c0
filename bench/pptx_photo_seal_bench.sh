#!/usr/bin/env bash
# The seal of a deck of phone photographs, its peak memory beside the deck's
# size and the goal: a deck of SLIDES slides (default 80, about 5 MB a slide),
# each filled by its own photograph, generated once by `tressel_pptx_bench
# previews-deck OUT SLIDES phones`, then sealed by the driver once per count
# of COUNTS (default "1 half all": slide 2 alone, every other slide, every
# slide), each seal a fresh process, each with a key of its own per slide.
# DEFLATED=1 stores the deck's pictures deflated (as some editors write them).
# The goal of every seal is max(1 GiB, 1.25 x the deck).
# Usage: bench/pptx_photo_seal_bench.sh [BUILD_DIR] [SLIDES] [COUNTS]
#        (prints one JSON line per count)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
slides="${2:-80}"
counts="${3:-1 half all}"
bench="$build/bin/tressel_pptx_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
"$bench" previews-deck "$work/deck.pptx" "$slides" phones >/dev/null 2>&1
if [ "${DEFLATED:-0}" = 1 ]; then
  python3 - "$work/deck.pptx" <<'PY'
import os, sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path) as source, zipfile.ZipFile(path + ".new", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as out:
    for info in source.infolist():
        out.writestr(info.filename, source.read(info), zipfile.ZIP_DEFLATED)
os.replace(path + ".new", path)
PY
fi
deck_bytes="$(stat -c %s "$work/deck.pptx")"
for count in $counts; do
  case "$count" in
    half) chosen="$(seq 2 2 "$slides")" ;;
    all) chosen="$(seq 1 "$slides")" ;;
    *) chosen="$(seq 2 $((count + 1)) | awk -v n="$slides" '$1 <= n')" ;;
  esac
  labels=()
  for n in $chosen; do labels+=("Slide $n"); done
  python3 - "$work/keys.json" $chosen <<'PY'
import json, sys
key = lambda n: "%064x" % (n * 7919 + 1)
json.dump({'master': {'public': 'p', 'private': 'p', 'duzi_key': '0' * 64},
           'child': [{'field': 'Slide %s' % n, 'path': 'Slide %s' % n, 'duzi_key': key(int(n))} for n in sys.argv[2:]],
           'great_grandchild': {'public': 'p', 'private': 'p', 'duzi_key': 'f' * 64}}, open(sys.argv[1], 'w'))
PY
  "$bench" duzi "$work/deck.pptx" "$work/out.vovi" "$work/keys.json" "${labels[@]}" 2>/dev/null | tail -1 > "$work/duzi.json" || true
  python3 - "$work/duzi.json" "$deck_bytes" "${#labels[@]}" "$slides" "${DEFLATED:-0}" <<'PY'
import json, os, shutil, sys
d = json.load(open(sys.argv[1]))
if d.get("workingFolder"):
    shutil.rmtree(d["workingFolder"], ignore_errors=True)
deck, sealed, slides = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
peak = d.get("peakMemoryBytes")
goal = max(1 << 30, int(deck * 1.25))
line = {"step": "seal %d of %d slides of a photo deck%s" % (sealed, slides, ", pictures deflated" if sys.argv[5] == "1" else ""),
        "deckBytes": deck, "seconds": d.get("seconds"), "peakMemoryBytes": peak,
        "peakOverDeck": round(peak / deck, 2) if peak else None, "goalBytes": goal,
        "withinGoal": peak <= goal if peak else None, "load": os.getloadavg()[0]}
for k in ("refusal", "code", "error"):
    if k in d:
        line[k] = d[k]
print(json.dumps(line))
PY
  rm -f "$work/out.vovi"
done

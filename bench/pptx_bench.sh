#!/usr/bin/env bash
# The PowerPoint engine's duzi and unbake beside the least any tool does with
# the same deck, in one run. Generates a deck of 200 slides carrying about
# 150 MB of incompressible JPEG data (some pictures shared between slides),
# seals every fourth slide, and times:
#   duzi   against  unzip -q + zip -q -r + openssl enc -aes-256-cbc
#   unbake (every key) against  unzip -q + zip -q -r
#   the slide listing
# Each timing is the best of ROUNDS (default 5), the engine and its peer taking
# turns, so that both meet the same load; the load average is printed with it.
# Usage: bench/pptx_bench.sh [BUILD_DIR [ROUNDS]]   (prints one JSON line per step)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
rounds="${2:-5}"
bench="$build/bin/tressel_pptx_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import json, os, sys, zipfile
work = sys.argv[1]
ns = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
def rels(items):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + ''.join(f'<Relationship Id="{i}" Type="{rel}{t}" Target="{g}"/>' for i, t, g in items) + '</Relationships>')
slides = 200
pictures = 150                      # about 1 MB each
with zipfile.ZipFile(os.path.join(work, 'deck.pptx'), 'w') as z:
    overrides = ''.join(f'<Override PartName="/ppt/slides/slide{n}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>' for n in range(1, slides + 1))
    z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="jpeg" ContentType="image/jpeg"/><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>' + overrides + '</Types>')
    z.writestr('_rels/.rels', rels([('rId1', 'officeDocument', 'ppt/presentation.xml')]))
    ids = ''.join(f'<p:sldId id="{255 + n}" r:id="rId{100 + n}"/>' for n in range(1, slides + 1))
    z.writestr('ppt/presentation.xml', f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:presentation {ns}><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst>{ids}</p:sldIdLst><p:sldSz cx="9144000" cy="5143500"/></p:presentation>')
    z.writestr('ppt/_rels/presentation.xml.rels', rels([('rId1', 'slideMaster', 'slideMasters/slideMaster1.xml')] + [(f'rId{100 + n}', 'slide', f'slides/slide{n}.xml') for n in range(1, slides + 1)]))
    z.writestr('ppt/slideMasters/slideMaster1.xml', f'<p:sldMaster {ns}><p:cSld><p:spTree/></p:cSld></p:sldMaster>')
    z.writestr('ppt/slideMasters/_rels/slideMaster1.xml.rels', rels([('rId1', 'slideLayout', '../slideLayouts/slideLayout1.xml')]))
    z.writestr('ppt/slideLayouts/slideLayout1.xml', f'<p:sldLayout {ns}><p:cSld><p:spTree/></p:cSld></p:sldLayout>')
    z.writestr('ppt/slideLayouts/_rels/slideLayout1.xml.rels', rels([('rId1', 'slideMaster', '../slideMasters/slideMaster1.xml')]))
    for i in range(1, pictures + 1):
        z.writestr(zipfile.ZipInfo(f'ppt/media/image{i}.jpeg'), b'\xff\xd8\xff\xe0' + os.urandom(1000000), compress_type=zipfile.ZIP_STORED)
    for n in range(1, slides + 1):
        text = ''.join(f'<p:sp><p:txBody><a:p><a:r><a:t>Slide {n} line {k}</a:t></a:r></a:p></p:txBody></p:sp>' for k in range(20))
        z.writestr(f'ppt/slides/slide{n}.xml', f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld {ns}><p:cSld><p:spTree>{text}</p:spTree></p:cSld></p:sld>', compress_type=zipfile.ZIP_DEFLATED)
        items = [('rId1', 'slideLayout', '../slideLayouts/slideLayout1.xml'), ('rId2', 'image', f'../media/image{(n - 1) % pictures + 1}.jpeg')]
        z.writestr(f'ppt/slides/_rels/slide{n}.xml.rels', rels(items))
labels = [f'Slide {n}' for n in range(1, slides + 1, 4)]
key = lambda d: d * 64
keyset = {'master': {'public': 'p', 'private': 'p', 'duzi_key': key('0')},
          'child': [{'field': l, 'path': l, 'duzi_key': f'{i % 9 + 1}' * 64} for i, l in enumerate(labels)],
          'great_grandchild': {'public': 'p', 'private': 'p', 'duzi_key': key('f')}}
json.dump(keyset, open(os.path.join(work, 'keys.json'), 'w'))
open(os.path.join(work, 'labels'), 'w').write('\n'.join(labels))
open(os.path.join(work, 'keyhex'), 'w').write('\n'.join(sorted({f'{i % 9 + 1}' * 64 for i in range(len(labels))})))
PY

now() { date +%s.%N; }
since() { python3 -c "import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 3))" "$1" "$(now)"; }
ratio() { python3 -c "import sys; print(round(float(sys.argv[1]) / float(sys.argv[2]), 3))" "$1" "$2"; }
mapfile -t labels < "$work/labels"
mapfile -t keys < "$work/keyhex"

"$bench" slides "$work/deck.pptx" > "$work/slides.json"
python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(json.dumps({'step':'slides','seconds':d['seconds'],'peakMemoryBytes':d['peakMemoryBytes']}))" "$work/slides.json"

best() { python3 -c "import sys; print(min(float(a) for a in sys.argv[1:]))" "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg | tr ' ' ','; }
duzis=(); peers=()
for round in $(seq "$rounds"); do
  rm -rf "$work/peer" "$work/peer.zip" "$work/peer.enc" "$work/deck.vovi"
  start=$(now); "$bench" duzi "$work/deck.pptx" "$work/deck.vovi" "$work/keys.json" "${labels[@]}" > "$work/duzi.json"; duzis+=("$(since "$start")")
  rm -rf "$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['workingFolder'])" "$work/duzi.json")"
  start=$(now)
  mkdir "$work/peer" && (cd "$work/peer" && unzip -q "$work/deck.pptx" && zip -q -r "$work/peer.zip" .)
  openssl enc -aes-256-cbc -K "$(printf 'f%.0s' {1..64})" -iv 00000000000000000000000000000000 -in "$work/peer.zip" -out "$work/peer.enc"
  peers+=("$(since "$start")")
done
duzi=$(best "${duzis[@]}"); peer=$(best "${peers[@]}")
echo "{\"step\":\"duzi\",\"seconds\":$duzi,\"peerSeconds\":$peer,\"ratio\":$(ratio "$duzi" "$peer"),\"rounds\":\"${duzis[*]} / ${peers[*]}\",\"load\":[$(load)],\"deckBytes\":$(stat -c %s "$work/deck.pptx"),\"engine\":$(cat "$work/duzi.json")}"

# The package as the application unzips it after opening the outer seal.
python3 - "$work" <<'PY'
import sys, subprocess, os
work = sys.argv[1]
sealed = open(os.path.join(work, 'deck.vovi'), 'rb').read()
iv, body = sealed[5:21], sealed[53:]
plain = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', 'f' * 64, '-iv', iv.hex()], input=body, capture_output=True, check=True).stdout
open(os.path.join(work, 'package.zip'), 'wb').write(plain)
PY
mkdir "$work/package" && (cd "$work/package" && unzip -q "$work/package.zip")
unbakes=(); peers=()
for round in $(seq "$rounds"); do
  rm -rf "$work/peer2" "$work/peer2.zip" "$work/restored.pptx"
  start=$(now); "$bench" unbake "$work/package" "$work/restored.pptx" "${keys[@]}" > "$work/unbake.json"; unbakes+=("$(since "$start")")
  start=$(now)
  mkdir "$work/peer2" && (cd "$work/peer2" && unzip -q "$work/deck.pptx" && zip -q -r "$work/peer2.zip" .)
  peers+=("$(since "$start")")
done
unbake=$(best "${unbakes[@]}"); peer=$(best "${peers[@]}")
echo "{\"step\":\"unbake\",\"seconds\":$unbake,\"peerSeconds\":$peer,\"ratio\":$(ratio "$unbake" "$peer"),\"rounds\":\"${unbakes[*]} / ${peers[*]}\",\"load\":[$(load)],\"deckBytes\":$(stat -c %s "$work/deck.pptx"),\"engine\":$(cat "$work/unbake.json")}"

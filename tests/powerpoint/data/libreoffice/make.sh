#!/usr/bin/env bash
# Makes deck.pptx from the flat ODP source with LibreOffice Impress headless
# (Debian's libreoffice-impress-nogui), in a private profile folder.
# Usage: make.sh OUTDIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: make.sh OUTDIR}"
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
soffice -env:UserInstallation="file://$profile" --headless --norestore \
  --convert-to pptx:"Impress MS PowerPoint 2007 XML" --outdir "$out" "$here/deck.fodp" >/dev/null
test -s "$out/deck.pptx"

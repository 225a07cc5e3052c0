#!/usr/bin/env bash
# Converts Word documents to plain text with LibreOffice, to read by eye what a
# redacted copy and its restored documents show: bars ("x" and a zero-width
# space per character) where a section stays sealed, the text where it opened.
# Run by hand where Debian's libreoffice-writer-nogui is installed, e.g.
#   tressel_word_layered_bench seal in.docx redactions.json keys.json sealed.vovi
#   tressel_word_layered_bench open sealed.vovi none.docx <great-grandchild key>
#   tressel_word_layered_bench open sealed.vovi all.docx <every key>
#   tests/word/data/libreoffice/to_text.sh none.docx all.docx
# Each FILE.docx gives FILE.txt beside it.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 FILE.docx..." >&2; exit 2; }
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
for file in "$@"; do
  soffice -env:UserInstallation="file://$profile" --headless --convert-to "txt:Text (encoded):UTF8" \
    --outdir "$(dirname "$file")" "$file"
done

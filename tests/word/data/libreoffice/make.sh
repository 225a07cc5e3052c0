#!/usr/bin/env bash
# Regenerates the LibreOffice-made .docx fixtures from their flat ODT sources
# (needs Debian's libreoffice-writer-nogui; the tests use the committed files).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
soffice -env:UserInstallation="file://$profile" --headless --convert-to docx:"MS Word 2007 XML" \
  --outdir "$here" "$here"/*.fodt

#!/usr/bin/env bash
# Builds and runs the PDF helper split/merge/render benchmark beside qpdf and
# pdftoppm. Arguments go to the driver: [pages=500] [rounds=5].
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TRESSEL_BUILD_DIR:-$root/build}"
"$root/scripts/build" >/dev/null
cmake --build "$build" --target tressel_pdf tressel_pdf_helper_bench >/dev/null
"$build/bin/tressel_pdf_helper_bench" "$@"

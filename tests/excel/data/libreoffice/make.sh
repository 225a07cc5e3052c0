#!/usr/bin/env bash
# Regenerates the LibreOffice-made workbooks: openpyxl writes the sources
# (a chart, hyperlinks, a filter, a plain sheet) into a scratch folder and
# LibreOffice Calc re-saves each as .xlsx here, as a real program writes them
# (needs Debian's python3-openpyxl and libreoffice-calc-nogui; the tests use
# the committed files).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 - "$scratch" <<'PY'
import sys
from openpyxl import Workbook
from openpyxl.chart import BarChart, Reference

out = sys.argv[1]

def base(title="Data"):
    wb = Workbook()
    ws = wb.active
    ws.title = title
    ws.append(["Name", "Amount"])
    for i in range(2, 6):
        ws.append([f"Row {i}", i * 10])
    return wb, ws

wb, ws = base()
wb.save(f"{out}/plain.xlsx")

wb, ws = base()
chart = BarChart()
chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=5), titles_from_data=True)
ws.add_chart(chart, "D2")
wb.save(f"{out}/chart.xlsx")

wb, ws = base()
ws["C2"] = "link"
ws["C2"].hyperlink = "https://example.org/"
wb.save(f"{out}/hyperlink.xlsx")

wb, ws = base()
ws.auto_filter.ref = "A1:B5"
wb.save(f"{out}/filter.xlsx")
PY
profile="$(mktemp -d)"
trap 'rm -rf "$scratch" "$profile"' EXIT
timeout 120 soffice -env:UserInstallation="file://$profile" --headless \
  --convert-to xlsx:"Calc MS Excel 2007 XML" --outdir "$here" "$scratch"/*.xlsx

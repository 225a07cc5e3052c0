#!/usr/bin/python3
"""Writes the openpyxl-made workbook fixtures of the Excel tests into this
folder (needs Debian's python3-openpyxl; the tests use the committed files)."""
import datetime
import os

from openpyxl import Workbook

here = os.path.dirname(os.path.abspath(__file__))


def save(wb, name):
    wb.save(os.path.join(here, name))


# Two sheets: headers, values, a shared string header, formulas across sheets.
wb = Workbook()
ws = wb.active
ws.title = "Products"
ws.append(["Name", None, "Price", "Total"])
for i, (name, price) in enumerate([("Apple", 3), ("Pear", 4), ("Plum", 5), ("Fig", 7)], start=2):
    ws.cell(row=i, column=1, value=name)
    ws.cell(row=i, column=3, value=price)
    ws.cell(row=i, column=4, value=f"=C{i}*2")
ws["C7"] = "=SUM(C2:C5)"
summary = wb.create_sheet("Summary")
summary["A1"] = "Label"
summary["A2"] = "Sum"
summary["B2"] = "=SUM(Products!C2:C5)"
summary["C2"] = 12.5
save(wb, "products.xlsx")

# The smallest admitted workbook: one sheet, one column.
wb = Workbook()
ws = wb.active
ws.title = "Data"
ws["A1"] = "Amount"
for i in range(2, 6):
    ws.cell(row=i, column=1, value=i * 10)
save(wb, "single.xlsx")

# A budget: B * C = D per row, dates in E.
wb = Workbook()
ws = wb.active
ws.title = "Budget"
ws.append(["Item", "Qty", "Price", "Total", "Date"])
for i in range(2, 8):
    ws.cell(row=i, column=1, value=f"Item {i}")
    ws.cell(row=i, column=2, value=i)
    ws.cell(row=i, column=3, value=i * 1.5)
    ws.cell(row=i, column=4, value=f"=B{i}*C{i}")
    ws.cell(row=i, column=5, value=datetime.date(2024, 1, i))
save(wb, "budget.xlsx")

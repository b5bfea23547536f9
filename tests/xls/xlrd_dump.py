"""Prints every sheet of a workbook as xlrd reads it, for the xls tests to compare.

One line per sheet ("S", name, rows, columns), one per row ("R", then the cells), one
per column width ("W", column, width); fields separated by tabs. Text cells are printed
as they are, number cells in their shortest form (123.0 as "123"), empty cells as "".
"""
import sys

import xlrd


def cell_text(cell):
    if cell.ctype == xlrd.XL_CELL_NUMBER:
        value = cell.value
        return str(int(value)) if value == int(value) else repr(value)
    if cell.ctype in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
        return ""
    return str(cell.value)


def main():
    book = xlrd.open_workbook(sys.argv[1], formatting_info=True)
    out = sys.stdout
    for sheet in book.sheets():
        out.write("S\t%s\t%d\t%d\n" % (sheet.name, sheet.nrows, sheet.ncols))
        for r in range(sheet.nrows):
            out.write("R\t" + "\t".join(cell_text(c) for c in sheet.row(r)) + "\n")
        for column, info in sorted(sheet.colinfo_map.items()):
            out.write("W\t%d\t%d\n" % (column, info.width))


main()

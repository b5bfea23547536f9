"""Writes the workbook the reader tests expect to read: two sheets with text, whole and
fractional numbers, Cyrillic and CJK text and gaps where cells are missing."""
import sys

import xlwt

book = xlwt.Workbook(encoding="utf-8")
first = book.add_sheet("Servers")
rows = [
    ["Server", "Port", "Stratum", "Country"],
    ["ntp1.example.org", 123, 1, "Germany"],
    ["время.пример.рф", 4123, 2, "Россия"],
    ["時刻.例え.jp", None, 15, "日本"],
    ["gap.example.org", 123, None, None],
    [None, None, None, "only the last"],
    ["fractions", 2.5, -0.125, 1e20],
]
for r, row in enumerate(rows):
    for c, value in enumerate(row):
        if value is not None:
            first.write(r, c, value)
book.add_sheet("Second").write(0, 0, "second sheet")
book.save(sys.argv[1])

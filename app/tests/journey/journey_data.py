#!/usr/bin/env python3
"""Inputs and expected outputs of the journey test.

The inputs are generated from fixed formulas; the expected outputs are read back from the
written files by this script's own readers (Python's csv module for the CSV, plain line
splitting for the logs), never by the program under test.

  csv PATH ROWS                    a CSV with a header and ROWS data rows
  plain-log PATH LINES             a plain-text log
  json-log PATH LINES              a JSON-lines log
  json-append PATH FIRST COUNT     appends COUNT JSON lines numbered from FIRST
  row PATH ROW [SEP]               fields of file row ROW (0 = header), split at SEP (a comma
                                   by default), joined by tabs
  rows-containing PATH TEXT        file rows holding TEXT (ASCII letters in either case)
  filter-sort-export PATH COLUMN TEXT SORT
                                   the export of the rows whose COLUMN contains TEXT, sorted
                                   by SORT descending, with the header line
  log-export PATH LEVELS FROM TO   the export of the log lines with a level among LEVELS
                                   (comma separated) and a time within [FROM, TO]
  quoted-rows PATH ROWS            ROWS copies of one row whose every cell the export quotes or
                                   guards (its slowest rows to write), after a header
  count PATH                       number of data rows
  stats PATH COLUMN                "min : …", "max : …" and "moyenne : …" of a numeric column,
                                   as the statistics panel writes them
"""
import csv
import datetime
import json
import math
import re
import sys

# Field texts; several hold a comma, a quote or a line feed, most an accented letter.
FIRST = ["Éloïse", "Zoé", "Noël", "Ana", "Jérôme", "Chloé", "François", "Łukasz", "Müller",
         "Inès", "Bjørn"]
LAST = ["Dupré", "Lefèvre", "Gaël", "Martin", "Ångström", "Núñez", "Côté", "Smith", "Kühn",
        "Roß", "Očenášek", "Lind", "Écrin"]
CITIES = ["Paris", "Saint-Étienne", "Besançon", "Montréal, QC", "Nîmes", "Genève", "Orléans"]
NEEDLE = "aiguille"
NEEDLE_ROWS = (300_000, 700_000, 1_100_000, 1_500_000)
HEADER = ["id", "nom", "ville", "montant", "commentaire"]


def amount(i):
    # About ten rows per value: ties for the stable sort to keep in order.
    return ((i * 7919) % 200_003 - 100_000) / 100


def comment(i):
    if i in NEEDLE_ROWS:
        return f"une {NEEDLE} dans la botte n°{i}"
    if i % 1000 == 7:
        return f"ligne un\nligne deux, suite {i}"
    if i % 97 == 3:
        return 'il a dit "bonjour"'
    return usual_comment(i)


def usual_comment(i):
    return {5: "=SOMME(A1)", 6: "-abc", 8: "@moi", 9: "+33 6 12", 10: "-12.5"}.get(
        i % 13, "très bien" if i % 5 == 0 else "ok")


def csv_field(text):
    if any(c in text for c in ',"\n\r'):
        return '"' + text.replace('"', '""') + '"'
    return text


def write_csv(path, rows):
    # The row formulas as tables over their periods: this writes 2 M rows in a few seconds.
    names = [csv_field(f"{FIRST[k % 11]} {LAST[k % 13]}") for k in range(11 * 13)]
    cities = [csv_field(c) for c in CITIES]
    amounts = [f"{(v - 100_000) / 100:.2f}" for v in range(200_003)]
    usual = [csv_field(usual_comment(k)) for k in range(13 * 5)]
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write(",".join(HEADER) + "\n")
        for start in range(1, rows + 1, 100_000):
            lines = []
            for i in range(start, min(start + 100_000, rows + 1)):
                if i % 1000 == 7 or i % 97 == 3 or i in NEEDLE_ROWS:
                    text = csv_field(comment(i))
                else:
                    text = usual[i % 65]
                lines.append(f"{i},{names[i % 143]},{cities[i % 7]},"
                             f"{amounts[(i * 7919) % 200_003]},{text}")
            out.write("\n".join(lines) + "\n")


LEVELS = ["INFO", "DEBUG", "WARN", "INFO", "ERROR", "INFO", "TRACE", "WARN"]
START = datetime.datetime(2024, 3, 1, 8, 0, 0)


def log_time(i):
    return START + datetime.timedelta(seconds=3 * i)


def write_plain_log(path, lines):
    with open(path, "w", encoding="utf-8") as out:
        for i in range(lines):
            stamp = log_time(i).strftime("%Y-%m-%d %H:%M:%S")
            out.write(f"{stamp} {LEVELS[i % 8]} requête n°{i} traitée pour «{FIRST[i % 11]}»\n")


def json_line(i):
    stamp = log_time(i).strftime("%Y-%m-%dT%H:%M:%S")
    # The default separators ", " put a space before each key: no field of the line then
    # starts with a quote when the line is split at its commas.
    return json.dumps({"ts": stamp, "level": LEVELS[i % 8].lower(),
                       "msg": f"événement {i}"}, ensure_ascii=False)


def write_json_log(path, first, count, mode):
    with open(path, mode, encoding="utf-8") as out:
        out.write("".join(json_line(i) + "\n" for i in range(first, first + count)))


def read_csv(path, separator=","):
    with open(path, encoding="utf-8", newline="") as f:
        yield from csv.reader(f, delimiter=separator)


NUMBER = re.compile(r"[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|(?i:inf|infinity|nan))")


def number(text):
    trimmed = text.strip()
    return float(trimmed) if trimmed and NUMBER.fullmatch(trimmed) else None


def export_cell(text):
    # The export's formula guard, then its quoting.
    if text and (text[0] in "=+@" or (text[0] == "-" and number(text) is None)):
        text = "'" + text
    if any(c in text for c in '",\n\r'):
        text = '"' + text.replace('"', '""') + '"'
    return text


def export_line(fields):
    return ",".join(export_cell(f) for f in fields) + "\n"


def folded(text):
    return text.encode("utf-8").lower()  # bytes.lower folds ASCII letters only


def filter_sort_export(path, column, text, sort_column):
    rows = iter(read_csv(path))
    header = next(rows)
    c, s, needle = header.index(column), header.index(sort_column), folded(text)
    kept = [r for r in rows if c < len(r) and needle in folded(r[c])]

    def key(row):
        value = number(row[s]) if s < len(row) else None
        if value is None or math.isnan(value):
            raise SystemExit("the sort column must hold numbers only")
        return value

    kept.sort(key=key)  # stable; descending is the exact reverse
    kept.reverse()
    return export_line(header) + "".join(export_line(r) for r in kept)


def parse_time(text):
    return datetime.datetime.strptime(text.strip(), "%Y-%m-%d %H:%M:%S")


def log_export(path, levels, low, high):
    wanted, low, high = set(levels.split(",")), parse_time(low), parse_time(high)
    out = []
    with open(path, encoding="utf-8", newline="") as f:
        for line in f:
            line = line.rstrip("\n")
            stamp, level = line[:19], line.split(" ")[2]
            if level in wanted and low <= parse_time(stamp) <= high:
                out.append(export_line([line]))
    return "".join(out)


def shortest(value):
    # The shortest text that reads back as the same double; no point for a whole number.
    return str(int(value)) if value.is_integer() else repr(value)


def main(args):
    command = args[0]
    out = sys.stdout
    if command == "csv":
        write_csv(args[1], int(args[2]))
    elif command == "plain-log":
        write_plain_log(args[1], int(args[2]))
    elif command == "json-log":
        write_json_log(args[1], 0, int(args[2]), "w")
    elif command == "json-append":
        write_json_log(args[1], int(args[2]), int(args[3]), "a")
    elif command == "row":
        separator = args[3] if len(args) > 3 else ","
        for number_, row in enumerate(read_csv(args[1], separator)):
            if number_ == int(args[2]):
                out.write("\t".join(row))
                break
    elif command == "rows-containing":
        needle = folded(args[2])
        for number_, row in enumerate(read_csv(args[1])):
            if needle in folded(",".join(row)):
                out.write(f"{number_}\n")
    elif command == "filter-sort-export":
        out.write(filter_sort_export(args[1], args[2], args[3], args[4]))
    elif command == "log-export":
        out.write(log_export(args[1], args[2], args[3], args[4]))
    elif command == "quoted-rows":
        with open(args[1], "w", encoding="utf-8", newline="") as f:
            f.write("a,b,c,d,e,f,g,h,i,j\n")
            f.write('"=x1","a,b","c""d",-e,+f,@g,"=h","i,j","k""l",-m\n' * int(args[2]))
    elif command == "count":
        out.write(f"{sum(1 for _ in read_csv(args[1])) - 1}\n")
    elif command == "stats":
        rows = iter(read_csv(args[1]))
        c = next(rows).index(args[2])
        values = [number(r[c]) for r in rows]
        out.write(f"min : {shortest(min(values))}\nmax : {shortest(max(values))}\n"
                  f"moyenne : {math.fsum(values) / len(values):.3f}\n")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.stdout.reconfigure(encoding="utf-8", newline="")
    main(sys.argv[1:])

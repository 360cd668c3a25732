#!/usr/bin/env python3
"""throughput-report.py - the throughput table and plot of docs/throughput.md
from the JSON of bench/e2e_bench (TOLVEX_BENCH_JSON), medians over runs.

    scripts/throughput-report.py run1.json run2.json run3.json \
        --svg docs/figures/throughput.svg > table.md

The plot is written as SVG by this script itself (no plotting library).
"""
import argparse
import json
import statistics
import sys

SERIES = [
    # (database, mode, benchmark, label, colour, dashed)
    ("off", "signature", "signature, pool off", "#1f77b4", False),
    ("on", "signature", "signature, pool on", "#d62728", False),
    ("off", "sql_signature", "raw SQL, one session", "#1f77b4", True),
    ("on", "sql_signature", "raw SQL, session per thread", "#d62728", True),
    ("on", "sql_group", "raw SQL, group commit", "#2ca02c", True),
    ("on", "c_group", "sqlite3 C API, group commit", "#9467bd", True),
    ("off", "sql_plus_exchange", "SQL plus exchange in series, pool off", "#17becf", True),
    ("on", "sql_plus_exchange", "SQL plus exchange in series, pool on", "#ff7f0e", True),
]
# Each series and its ceiling, in the same mode: (mode, series, ceiling, label).
CEILINGS = [
    ("off", "signature", "sql_plus_exchange", "signature / SQL plus exchange in series"),
    ("on", "signature", "sql_plus_exchange", "signature / SQL plus exchange in series"),
    ("on", "sql_group", "c_group", "ODBC group commit / sqlite3 C API group commit"),
]
DATABASES = [("sqlite", "SQLite"), ("postgresql", "PostgreSQL"),
             ("postgresql-sync", "PostgreSQL + sync standby")]


def load(paths):
    values = {}
    for path in paths:
        with open(path) as f:
            for r in json.load(f)["results"]:
                key = (r["database"], r["mode"], r["benchmark"], r["threads"])
                values.setdefault(key, []).append(r)
    med = {}
    for key, rs in values.items():
        med[key] = {
            "ops": statistics.median(r["ops_per_s"] for r in rs),
            "p50": statistics.median(r["p50_us"] for r in rs),
            "p99": statistics.median(r["p99_us"] for r in rs),
            "runs": len(rs),
        }
    return med


def ratio_to_ceiling(med, db, mode, bench, ceiling, threads):
    a, b = med.get((db, mode, bench, threads)), med.get((db, mode, ceiling, threads))
    return a["ops"] / b["ops"] if a and b and b["ops"] > 0 else None


def table(med):
    out = ["| database | series | 1 thread ops/s | 8 threads | 16 threads | 8 / 1 | 16 / 1 |",
           "|---|---|---|---|---|---|---|"]
    for db, dbname in DATABASES:
        for mode, bench, label, _, _ in SERIES:
            row = [med.get((db, mode, bench, t)) for t in (1, 8, 16)]
            if not any(row):
                continue
            cells = ["%.0f" % r["ops"] if r else "" for r in row]
            ratio = lambda a, b: "%.2f" % (b["ops"] / a["ops"]) if a and b else ""
            out.append("| %s | %s | %s | %s | %s |" % (
                dbname, label, " | ".join(cells), ratio(row[0], row[1]), ratio(row[0], row[2])))
    out.append("")
    out.append("| database | mode | series / ceiling | 1 thread | 8 threads | 16 threads |")
    out.append("|---|---|---|---|---|---|")
    for db, dbname in DATABASES:
        for mode, bench, ceiling, label in CEILINGS:
            cells = [ratio_to_ceiling(med, db, mode, bench, ceiling, t) for t in (1, 8, 16)]
            if not any(c is not None for c in cells):
                continue
            out.append("| %s | %s | %s | %s |" % (dbname, mode, label, " | ".join(
                "%.2f" % c if c is not None else "" for c in cells)))
    out.append("")
    out.append("| database | mode | signature p50 µs (1 / 8 / 16 threads) | p99 µs |")
    out.append("|---|---|---|---|")
    for db, dbname in DATABASES:
        for mode in ("off", "on"):
            row = [med.get((db, mode, "signature", t)) for t in (1, 8, 16)]
            if not any(row):
                continue
            out.append("| %s | %s | %s | %s |" % (
                dbname, mode, " / ".join("%.0f" % r["p50"] if r else "-" for r in row),
                " / ".join("%.0f" % r["p99"] if r else "-" for r in row)))
    out.append("")
    out.append("| database | mode | signature p50 µs | HSM exchange p50 | raw SQL p50 | whole / parts |")
    out.append("|---|---|---|---|---|---|")
    for db, dbname in DATABASES:
        for mode in ("off", "on"):
            w = med.get((db, mode, "paired_signature:whole", 1))
            h = med.get((db, mode, "paired_signature:hsm", 1))
            q = med.get((db, mode, "paired_signature:sql", 1))
            if w and h and q:
                out.append("| %s | %s | %.0f | %.0f | %.0f | %.2f |" % (
                    dbname, mode, w["p50"], h["p50"], q["p50"], w["p50"] / (h["p50"] + q["p50"])))
    floor = []
    for db, dbname in DATABASES:
        for mode in ("off", "on"):
            w, r, t, q = (med.get((db, mode, "floor:" + part, 1))
                          for part in ("whole", "rsa", "rtt", "sql"))
            if w and r and t and q:
                floor.append("| %s | %s | %.0f | %.0f | %.0f | %.0f | %.2f |" % (
                    dbname, mode, w["p50"], r["p50"], t["p50"], q["p50"],
                    w["p50"] / (r["p50"] + t["p50"] + q["p50"])))
    if floor:
        out.append("")
        out.append("| database | mode | signature p50 µs | RSA sign (OpenSSL) | empty round trip "
                   "| SQL of one commit | whole / floor |")
        out.append("|---|---|---|---|---|---|---|")
        out.extend(floor)
    return "\n".join(out) + "\n"


def svg(med, path):
    pw, ph, ml, mr, mt, mb = 420, 300, 70, 20, 40, 50
    legend_h = 20 * ((len(SERIES) + 1) // 2) + 40
    width = ml + len(DATABASES) * (pw + mr + ml) - ml
    height = mt + ph + mb + legend_h
    threads = [1, 8, 16]
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'font-family="sans-serif" font-size="12">' % (width, height),
             '<rect width="100%" height="100%" fill="white"/>']
    for i, (db, dbname) in enumerate(DATABASES):
        x0 = ml + i * (pw + mr + ml)
        top = max([v["ops"] for k, v in med.items() if k[0] == db] + [1])
        step = 10 ** (len(str(int(top))) - 1)
        ymax = (int(top / step) + 1) * step
        X = lambda t: x0 + (t - 1) / 15.0 * pw
        Y = lambda v: mt + ph - v / ymax * ph
        parts.append('<text x="%d" y="%d" font-size="14" font-weight="bold">%s</text>'
                     % (x0, mt - 15, dbname))
        parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#888"/>'
                     % (x0, mt, pw, ph))
        for k in range(6):
            v = ymax * k / 5
            parts.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#eee"/>'
                         % (x0, Y(v), x0 + pw, Y(v)))
            parts.append('<text x="%d" y="%.1f" text-anchor="end">%d</text>'
                         % (x0 - 5, Y(v) + 4, v))
        for t in threads:
            parts.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>'
                         % (X(t), mt + ph + 16, t))
        parts.append('<text x="%.1f" y="%d" text-anchor="middle">threads</text>'
                     % (x0 + pw / 2, mt + ph + 34))
        parts.append('<text x="%d" y="%.1f" text-anchor="middle" transform="rotate(-90 %d %.1f)">'
                     'operations per second</text>' % (x0 - 50, mt + ph / 2, x0 - 50, mt + ph / 2))
        for mode, bench, label, colour, dashed in SERIES:
            pts = [(X(t), Y(med[(db, mode, bench, t)]["ops"])) for t in threads
                   if (db, mode, bench, t) in med]
            if not pts:
                continue
            dash = ' stroke-dasharray="6,4"' if dashed else ''
            parts.append('<polyline fill="none" stroke="%s" stroke-width="2"%s points="%s"/>'
                         % (colour, dash, " ".join("%.1f,%.1f" % p for p in pts)))
            for p in pts:
                parts.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (p[0], p[1], colour))
            # A series with a ceiling: its ratio to it beside each point.
            for cmode, cbench, ceiling, _ in CEILINGS:
                if (cmode, cbench) != (mode, bench):
                    continue
                for t in threads:
                    r = ratio_to_ceiling(med, db, mode, bench, ceiling, t)
                    if r is None:
                        continue
                    parts.append('<text x="%.1f" y="%.1f" fill="%s" font-size="10">%.2f</text>'
                                 % (X(t) + 5, Y(med[(db, mode, bench, t)]["ops"]) - 5, colour, r))
    for j, (mode, bench, label, colour, dashed) in enumerate(SERIES):
        lx = ml + (j % 2) * 300
        ly = mt + ph + mb + 10 + (j // 2) * 20
        dash = ' stroke-dasharray="6,4"' if dashed else ''
        parts.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="2"%s/>'
                     % (lx, ly, lx + 30, ly, colour, dash))
        parts.append('<text x="%d" y="%d">%s</text>' % (lx + 36, ly + 4, label))
    note_y = mt + ph + mb + 10 + ((len(SERIES) + 1) // 2) * 20 + 6
    parts.append('<text x="%d" y="%d" font-size="11">Numbers beside a point: the series over '
                 'its ceiling at that thread count (signature over SQL plus exchange in series; '
                 'ODBC group commit over the C API\'s).</text>' % (ml, note_y))
    parts.append('</svg>')
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("json", nargs="+")
    ap.add_argument("--svg")
    a = ap.parse_args()
    med = load(a.json)
    # Only the databases the runs measured get rows and a panel.
    global DATABASES
    DATABASES = [d for d in DATABASES if any(k[0] == d[0] for k in med)]
    sys.stdout.write(table(med))
    if a.svg:
        svg(med, a.svg)


if __name__ == "__main__":
    main()

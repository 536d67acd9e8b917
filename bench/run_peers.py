#!/usr/bin/env python3
"""Runs the peer benchmark: every workload of build/<preset>/bench/peer_bench on every store the
build has, each (store, workload) in a fresh process, three runs; prints the medians with every
store's ratio to the fastest store of the same run, and writes them as a markdown table and a bar
chart of the ratios (SVG, drawn by gnuplot when it is installed).

    bench/run_peers.py [--quick] [--n=N] [--runs=R] [--batch=B] [--cache-mib=C] [--build=DIR]
                       [--tmp=DIR] [--out=DIR] [--stores=a,b,...] [--workloads=a,b,...]

Writes commit every B records (1,000), and the writing workloads run a second time as one
transaction each ("fillrandom/txn" and so on); --batch=0 makes every workload one transaction
and skips the second pass. Every store keeps the cache it has by default unless --cache-mib
gives them all one of C MiB.

It builds nothing: build first (cmake --workflow --preset default, or any build directory given
with --build). The databases live in a fresh directory under --tmp (the system's temporary
directory by default), one subdirectory per store, removed at the end of each run.
"""

import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile

# Each run of a file store goes through these in this order, every one in a fresh process: the
# reads and the overwrite find the database fillrandom left, deleterandom the overwritten one.
FILE_WORKLOADS = ["fillseq", "fillrandom", "readrandom", "readmissing", "overwrite",
                  "deleterandom", "fillsync", "fill100K"]
# Then, unless every write is already one transaction (--batch=0), the writes again with the
# whole workload in one transaction, labelled "<workload>/txn", on databases of their own: the
# overwrite finds the one-transaction fillrandom's database, the deletes the overwritten one.
ONE_TXN_WORKLOADS = ["fillseq", "fillrandom", "overwrite", "deleterandom"]
MEMORY_WORKLOADS = ["memset", "memget"]
TXN_SUFFIX = "/txn"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="N = 100,000 instead of 1,000,000")
    p.add_argument("--n", type=int, help="records per workload (default 1,000,000)")
    p.add_argument("--runs", type=int, default=3, help="runs to take the median of (3)")
    p.add_argument("--batch", type=int, default=1000,
                   help="records per commit (1,000; 0: the whole workload in one transaction)")
    p.add_argument("--cache-mib", type=int, default=0,
                   help="one cache size for every store that keeps one (0: each its default)")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"),
                   help="the build directory holding bench/peer_bench (build/default)")
    p.add_argument("--tmp", default=None, help="where the databases' directory goes")
    p.add_argument("--out", default=os.path.join(ROOT, "bench", "results"),
                   help="where peers.md and peers.svg go (bench/results)")
    p.add_argument("--stores", default="", help="only these stores, comma-separated")
    p.add_argument("--workloads", default="", help="only these workloads, comma-separated")
    a = p.parse_args()
    if a.n is None:
        a.n = 100000 if a.quick else 1000000
    if a.runs < 1 or a.n < 1:
        p.error("--runs and --n must be positive")
    if a.batch < 0 or a.cache_mib < 0:
        p.error("--batch and --cache-mib cannot be negative")
    return a


def run_driver(binary, args):
    """Runs peer_bench with args; returns its stdout lines, or exits with its error."""
    proc = subprocess.run([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    if proc.returncode != 0:
        sys.exit("peer_bench %s failed (status %d):\n%s%s" %
                 (" ".join(args), proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout.splitlines()


def list_stores(binary):
    stores, missing = [], []
    for line in run_driver(binary, ["--list"]):
        words = line.split()
        if words[0] == "store":
            stores.append((words[1], words[2] == "memory"))
        elif words[0] == "missing":
            missing.append(words[1])
    return stores, missing


def parse_result(lines):
    config, result = None, None
    for line in lines:
        if line.startswith("config: "):
            config = line[len("config: "):]
        elif line.startswith("result "):
            result = dict(w.split("=", 1) for w in line.split()[1:])
    if result is None:
        sys.exit("peer_bench printed no result:\n" + "\n".join(lines))
    for k in ("ops", "file_bytes", "payload_bytes", "max_rss_kib"):
        result[k] = int(result[k])
    for k in ("seconds", "us_per_op", "mb_per_s"):
        result[k] = float(result[k])
    return config, result


def machine():
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            mem = ", %.0f GiB memory" % (kib / 1048576)
    except (OSError, ValueError, IndexError):
        pass
    return "%d cores (nproc), %s%s, %s" % (os.cpu_count() or 0, model, mem, platform.system())


def all_workloads(a):
    """Every workload label of a run, in the order they run."""
    txn = [] if a.batch in (0, a.n) else [w + TXN_SUFFIX for w in ONE_TXN_WORKLOADS]
    return FILE_WORKLOADS + txn + MEMORY_WORKLOADS


def is_file_workload(w):
    return w not in MEMORY_WORKLOADS


def is_kelto(store):
    return store == "kelto" or store.startswith("kelto:")


def all_workloads_of(results):
    """The workload labels that have results, in the order they ran."""
    seen = []
    for _, w in results:
        if w not in seen:
            seen.append(w)
    return seen


def run_all(a, binary, stores, workloads):
    """Returns {(store, workload): [result of each run]} and {store: config}. Within a run the
    stores take one workload after the other, so that the times compared are taken close
    together; each store keeps its databases in a directory of its own until the run ends."""
    results, configs = {}, {}
    common = ["--n=%d" % a.n, "--cache-mib=%d" % a.cache_mib]
    for r in range(a.runs):
        # The stores take turns going first, so that none always meets the same machine state.
        order = stores[r % len(stores):] + stores[:r % len(stores)]
        tmp = tempfile.mkdtemp(prefix="peer_bench-", dir=a.tmp)
        try:
            for w in [w for w in all_workloads(a) if w in workloads]:
                driver_w, batch = w, a.batch or a.n
                if w.endswith(TXN_SUFFIX):
                    driver_w, batch = w[:-len(TXN_SUFFIX)], a.n
                for name, memory in order:
                    if memory != (w in MEMORY_WORKLOADS):
                        continue
                    # The one-transaction pass keeps its databases apart from the first pass's.
                    db_dir = os.path.join(tmp, name.replace(":", "_") +
                                          ("_txn" if w.endswith(TXN_SUFFIX) else ""))
                    os.makedirs(db_dir, exist_ok=True)
                    config, res = parse_result(run_driver(
                        binary, ["--store=" + name, "--workload=" + driver_w, "--dir=" + db_dir,
                                 "--batch=%d" % batch] + common))
                    configs[name] = config
                    results.setdefault((name, w), []).append(res)
                    print("run %d/%d  %-13s %-14s %12.3f us/op" %
                          (r + 1, a.runs, w, name, res["us_per_op"]), flush=True)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return results, configs


def summarise(results, stores, workloads, runs):
    """One row per (workload, store): medians over the runs, and the median over the runs of the
    store's time against the fastest store's time in the same run."""
    rows = []
    for w in workloads:
        names = [s for s, _ in stores if (s, w) in results]
        if not names:
            continue
        for s in names:
            rs = results[(s, w)]
            payload = rs[0]["payload_bytes"]
            file_bytes = statistics.median(x["file_bytes"] for x in rs)
            rows.append({
                "workload": w, "store": s, "ops": rs[0]["ops"],
                "us_per_op": statistics.median(x["us_per_op"] for x in rs),
                "mb_per_s": statistics.median(x["mb_per_s"] for x in rs),
                "rss_mb": statistics.median(x["max_rss_kib"] for x in rs) * 1024 / 1e6,
                "file_mb": file_bytes / 1e6,
                "file_ratio": file_bytes / payload if payload and file_bytes else None,
                "ratio": median_ratio(rs, [results[(t, w)] for t in names], runs),
            })
    return rows


HEADER = ["workload", "store", "ops", "µs/op", "MB/s", "peak RSS MB", "file MB", "file/payload",
          "× fastest"]


def cells(row):
    memory = row["workload"] in MEMORY_WORKLOADS
    return [row["workload"], row["store"], "{:,}".format(row["ops"]),
            "%.3f" % row["us_per_op"], "%.1f" % row["mb_per_s"], "%.1f" % row["rss_mb"],
            "-" if memory else "%.1f" % row["file_mb"],
            "-" if row["file_ratio"] is None else "%.2f" % row["file_ratio"],
            "%.2f" % row["ratio"]]


def print_table(rows):
    table = [HEADER] + [cells(r) for r in rows]
    widths = [max(len(t[i]) for t in table) for i in range(len(HEADER))]
    for k, t in enumerate(table):
        if k > 0 and t[0] != table[k - 1][0]:
            print()
        print("  ".join(c.ljust(widths[i]) if i < 2 else c.rjust(widths[i])
                        for i, c in enumerate(t)))


def row_of(rows, w, s):
    for r in rows:
        if r["workload"] == w and r["store"] == s:
            return r
    return None


def median_ratio(mine, others, runs):
    """The median over the runs of the time per operation in mine (one result per run) over the
    fastest in others (lists of the same kind) in the same run; None when a side is missing."""
    ratios = []
    for r in range(runs):
        theirs = [x[r]["us_per_op"] for x in others if r < len(x)]
        if mine and r < len(mine) and theirs:
            ratios.append(mine[r]["us_per_op"] / min(theirs))
    return statistics.median(ratios) if ratios else None


def targets(results, rows, runs):
    """The targets Kelto's figures are held to, as (what, figure, limit, met); the figures are
    ratios inside each run, medians over the runs."""
    out = []

    def check(what, w, store, peers, limit):
        others = [results[(p, w)] for p in peers if (p, w) in results]
        x = median_ratio(results.get((store, w)), others, runs)
        if x is not None:
            out.append((what, x, limit, x <= limit))

    file_ws = [w for w in all_workloads_of(results) if is_file_workload(w)]
    file_peers = sorted({s for s, w in results if is_file_workload(w) and not is_kelto(s)})
    # The default (rollback) mode: reads as fast as the fastest peer, every workload at half
    # SQLite's time or better, a single-record commit no slower than SQLite's.
    for w in ("readrandom", "readmissing"):
        check("%s: kelto against the fastest peer" % w, w, "kelto", file_peers, 1.0)
    for w in file_ws:
        if w == "fillsync":
            check("fillsync: kelto against sqlite", w, "kelto", ["sqlite"], 1.0)
        else:
            check("%s: kelto against sqlite" % w, w, "kelto", ["sqlite"], 0.5)
    # The write-ahead log mode: every workload as fast as the fastest peer, a single-record
    # commit as fast as LevelDB's.
    for w in file_ws:
        if w == "fillsync":
            check("fillsync: kelto:wal against leveldb", w, "kelto:wal", ["leveldb"], 1.0)
        else:
            check("%s: kelto:wal against the fastest peer" % w, w, "kelto:wal", file_peers, 1.0)
    for w in MEMORY_WORKLOADS:
        check("%s: kelto:mem against unordered_map" % w, w, "kelto:mem", ["unordered_map"], 1.0)
    for store in ("kelto", "kelto:wal"):
        k = row_of(rows, "fillrandom", store)
        if k and k["file_ratio"]:
            out.append(("file size after fillrandom against the payload (%s)" % store,
                        k["file_ratio"], 1.3, k["file_ratio"] <= 1.3))
    return out


def write_markdown(path, a, results, rows, configs, missing, stamp, command, chart):
    lines = ["# Kelto against peer stores", "",
             "- date: %s" % stamp,
             "- machine: %s; shared with other work, so the figures are noisy and only the "
             "ratios inside one run compare" % machine(),
             "- command: `%s`" % command,
             "- %s records of 16-byte keys and 100-byte values; %s and every commit is synced; "
             "fillsync commits every record, fill100K stores 100,000-byte values; %s; each "
             "figure is the median of %d runs, each workload in a fresh process, the stores "
             "taking each workload in turn" %
             ("{:,}".format(a.n),
              "each workload writes in one transaction" if a.batch in (0, a.n) else
              "writes commit every {:,} records (\"/txn\": the whole workload in one "
              "transaction)".format(a.batch),
              "every store keeps its default cache" if a.cache_mib == 0 else
              "every store that keeps a cache is given %d MiB" % a.cache_mib, a.runs), ""]
    if missing:
        lines += ["- not installed, so not run: %s" % ", ".join(missing), ""]
    if chart:
        lines += ["![time per operation against the fastest store](peers.svg)", ""]
    lines += ["| " + " | ".join(HEADER) + " |",
              "|" + "|".join(["---"] * 2 + ["---:"] * (len(HEADER) - 2)) + "|"]
    lines += ["| " + " | ".join(cells(r)) + " |" for r in rows]
    lines += ["", "× fastest: the store's time per operation over the fastest store's in the "
              "same run (file stores and in-memory stores are ranked separately), median of the "
              "runs. MB/s: keys and values moved (keys only for readmissing and deleterandom). "
              "File size: all files of the database after the workload; file/payload: that over "
              "the keys and values it holds. MB = 10^6 bytes.", ""]
    t = targets(results, rows, a.runs)
    if t:
        lines += ["### Targets", "", "| target | figure | limit | met |", "|---|---:|---:|---|"]
        lines += ["| %s | %.2f | %.1f | %s |" % (what, x, lim, "yes" if ok else "**no**")
                  for what, x, lim, ok in t]
        lines.append("")
    lines += ["### Stores", ""] + ["- %s: %s" % (s, c) for s, c in sorted(configs.items())]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_chart(path, rows, stores, workloads):
    """A clustered bar chart of the ratios to the fastest, file workloads and in-memory ones side
    by side, drawn by gnuplot into an SVG; returns False when gnuplot is not installed."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return False
    parts = []
    file_ws = [w for w in workloads if is_file_workload(w)]
    for memory, ws in ((False, file_ws), (True, MEMORY_WORKLOADS)):
        names = [s for s, m in stores if m == memory]
        ws = [w for w in ws if w in workloads and any(row_of(rows, w, s) for s in names)]
        if not ws or not names:
            continue
        data = ["workload " + " ".join('"%s"' % s for s in names)]
        for w in ws:
            vals = []
            for s in names:
                r = row_of(rows, w, s)
                vals.append("%.4f" % r["ratio"] if r else "-")
            data.append(w + " " + " ".join(vals))
        parts.append((memory, ws, names, "\n".join(data) + "\n"))
    if not parts:
        return False
    script = ['set terminal svg size 1100,480 dynamic noenhanced font "sans,11"',
              'set output "%s"' % path, 'set datafile missing "-"', "set style data histogram",
              "set style histogram clustered gap 1", "set style fill solid 0.85 border -1",
              "set logscale y 2", "set yrange [0.5:*]", "set grid ytics",
              "set key below horizontal", 'set ylabel "time per operation / fastest store\'s (log)"',
              "set xtics rotate by -30", "set multiplot layout 1,%d" % len(parts)]
    # The in-memory panel gets room for its legend even though it has two workloads only.
    widths = [0.7, 0.3] if len(parts) == 2 else [1.0]
    x = 0.0
    with tempfile.TemporaryDirectory(prefix="peer_chart-") as tmp:
        for k, (memory, ws, names, block) in enumerate(parts):
            data = os.path.join(tmp, "part%d.dat" % k)
            with open(data, "w") as f:
                f.write(block)
            w = widths[k]
            script += ["set origin %.3f,0" % x, "set size %.3f,1" % w,
                       'set title "%s"' % ("in memory" if memory else "files, synced commits")]
            script.append("plot " + ", ".join(
                "'%s' using %d:xtic(1) title columnheader(%d)" % (data, c + 2, c + 2)
                for c in range(len(names))))
            x += w
        script.append("unset multiplot")
        subprocess.run([gnuplot], input="\n".join(script) + "\n", text=True, check=True)
    return True


def main():
    a = parse_args()
    binary = os.path.join(a.build, "bench", "peer_bench")
    if not os.access(binary, os.X_OK):
        sys.exit("%s is not built: build first (cmake --workflow --preset default)" % binary)
    stores, missing = list_stores(binary)
    if a.stores:
        wanted = a.stores.split(",")
        stores = [s for s in stores if s[0] in wanted]
    workloads = all_workloads(a)
    if a.workloads:
        wanted = a.workloads.split(",")
        workloads = [w for w in workloads if w in wanted or w.split("/")[0] in wanted]
    if missing:
        print("not installed, so not run: " + ", ".join(missing))
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    command = " ".join(["bench/run_peers.py"] + sys.argv[1:])
    results, configs = run_all(a, binary, stores, workloads)
    rows = summarise(results, stores, workloads, a.runs)
    print()
    for s, c in sorted(configs.items()):
        print("%-14s %s" % (s, c))
    print()
    print_table(rows)
    print()
    for what, x, lim, ok in targets(results, rows, a.runs):
        print("%-4s %-62s %6.2f (limit %.1f)" % ("ok" if ok else "MISS", what, x, lim))
    os.makedirs(a.out, exist_ok=True)
    svg = os.path.join(a.out, "peers.svg")
    chart = write_chart(svg, rows, stores, workloads)
    md = os.path.join(a.out, "peers.md")
    write_markdown(md, a, results, rows, configs, missing, stamp, command, chart)
    print("\nwrote " + md)
    print("wrote " + svg if chart else "gnuplot is not installed: no chart drawn")


if __name__ == "__main__":
    main()

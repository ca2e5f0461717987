"""Python figures, side by side in one run: a logger with rimla.RingHandler
beside the same logger with logging.FileHandler (the same messages), and
Log.write beside RIMLA_WriteVB from C (the C benchmark's WriteVB_lock row,
a log bound with the per-log lock as Log binds it).  `make bench` runs it:
  RIMLA_LIBRARY=... RIMLA_READER_LIBRARY=... PYTHONPATH=python \\
  RIMLA_BENCH=build/bench/bench/rimla_bench python3 bench/python_bench.py
Each figure is the median of a few rounds, the rounds of the two sides taking
turns (the C figure is the C benchmark's median of its repetitions)."""

import json
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time

import rimla

RECORDS = 20000
ROUNDS = 7
MESSAGE = "record %d some text here"
TARGET = 0.5   # each Python figure over its neighbour


def logger_rate(handler, name):
    logger = logging.getLogger("bench.%s" % name)
    logger.handlers[:] = [handler]
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    start = time.perf_counter()
    for i in range(RECORDS):
        logger.warning(MESSAGE, i)
    return RECORDS / (time.perf_counter() - start)


def write_rate(log):
    text = "a record of one slot from the benchmark"
    start = time.perf_counter()
    for _ in range(RECORDS):
        log.write(text)
    return RECORDS / (time.perf_counter() - start)


def c_rate():
    """Records a second of RIMLA_WriteVB on a locked log, from the C
    benchmark, or None without it."""
    program = os.environ.get("RIMLA_BENCH")
    if not program or not os.path.exists(program):
        return None
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "c.json")
        done = subprocess.run([program, "--benchmark_filter=^WriteVB_lock/",
                               "--benchmark_out=" + out, "--benchmark_out_format=json"],
                              capture_output=True, timeout=600)
        if done.returncode != 0 or not os.path.exists(out):
            return None
        with open(out) as f:
            found = json.load(f)
    for case in found["benchmarks"]:
        if case["name"].endswith("_median"):
            unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[case["time_unit"]]
            return 1.0 / (case["real_time"] * unit)
    return None


def main():
    with tempfile.TemporaryDirectory() as folder:
        ring = os.path.join(folder, "ring.log")
        plain = os.path.join(folder, "plain.log")
        rimla.create(ring, Max=100000, Len=120)
        ring_handler = rimla.RingHandler(ring)
        file_handler = logging.FileHandler(plain)
        rates = {"ring": [], "file": [], "write": []}
        for _ in range(ROUNDS):
            rimla.configure(ring, clear=True)
            rates["ring"].append(logger_rate(ring_handler, "ring"))
            rates["file"].append(logger_rate(file_handler, "file"))
        ring_handler.close()
        file_handler.close()
        with rimla.Log(ring) as log:
            for _ in range(ROUNDS):
                rimla.configure(ring, clear=True)
                rates["write"].append(write_rate(log))
        best = {key: statistics.median(values) for key, values in rates.items()}
    from_c = c_rate()
    rows = [
        ("RingHandler, logger.warning(%r, i)" % MESSAGE, best["ring"],
         "logging.FileHandler", best["file"]),
        ("Log.write, one slot, lock=True", best["write"],
         "RIMLA_WriteVB from C, locked", from_c),
    ]
    # One table, its columns as wide as their widest cell, as the C one.
    table = [("Python", "records/s", "beside", "records/s", "ratio", "target", "met")]
    for name, rate, other, other_rate in rows:
        ratio = rate / other_rate if other_rate else None
        table.append((name, "%.0f" % rate, other, "%.0f" % other_rate if other_rate else "-",
                      "%.2fx" % ratio if ratio else "-", ">= %.2fx" % TARGET,
                      "-" if ratio is None else "yes" if ratio >= TARGET else "NO"))
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    right = (False, True, False, True, True, True, False)

    def line(cells):
        return "| " + " | ".join(c.rjust(w) if r else c.ljust(w)
                                 for c, w, r in zip(cells, widths, right)) + " |"

    print(line(table[0]))
    print("|" + "|".join(("-" * (w + 1) + ":") if r else ("-" * (w + 2))
                         for w, r in zip(widths, right)) + "|")
    for row in table[1:]:
        print(line(row))
    sys.stdout.flush()


if __name__ == "__main__":
    main()

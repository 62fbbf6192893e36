#!/usr/bin/env python3
"""Draws the benchmarks' raw figures (bench/common/raw_figures.h; path,unit,value CSV files):
for each NAME_latency.csv a percentile plot, NAME_latency.png (median to the 99.99th percentile
on a log scale, one line per path), and for each NAME_throughput.csv bars, NAME_throughput.png.

    scripts/plot-bench [FOLDER [OUTPUT FOLDER]] [--only TEXT ...]

FOLDER defaults to the current directory, the output folder to FOLDER. --only keeps the paths
that contain one of the texts (a proxy run has many cases; its README shows a few).
"""

import argparse
import csv
import glob
import math
import os
import sys
from collections import OrderedDict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FixedLocator, FixedFormatter  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from bench_support import percentile  # noqa: E402

PERCENTILES = [50, 75, 90, 95, 99, 99.5, 99.9, 99.95, 99.99]


def read(path, only):
    """{path: (unit, [values])}, in the order the paths first appear."""
    figures = OrderedDict()
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if only and not any(text in row["path"] for text in only):
                continue
            unit, values = figures.setdefault(row["path"], (row["unit"], []))
            values.append(float(row["value"]))
    return figures


def nines(p):
    """Where a percentile sits on the plot's x axis: 90 -> 1, 99 -> 2, 99.9 -> 3 (the nines)."""
    return -math.log10(1 - p / 100)


def plot_latency(figures, title, target):
    fig, ax = plt.subplots(figsize=(8, 4.5))
    for path, (unit, values) in figures.items():
        ordered = sorted(values)
        # Only the percentiles that the samples resolve: beyond them a line would show the maximum.
        shown = [p for p in PERCENTILES if len(ordered) * (1 - p / 100) >= 1 - 1e-9]
        ax.plot([nines(p) for p in shown], [percentile(ordered, p) for p in shown], marker="o",
                markersize=3, label=f"{path} ({len(ordered)} samples)")
    units = {unit for unit, _ in figures.values()}
    ax.set_yscale("log")
    ax.set_ylabel("latency, " + "/".join(sorted(units)))
    ax.set_xlabel("percentile")
    ax.xaxis.set_major_locator(FixedLocator([nines(p) for p in PERCENTILES]))
    ax.xaxis.set_major_formatter(FixedFormatter([f"{p:g}" for p in PERCENTILES]))
    ax.grid(True, which="both", alpha=0.3)
    ax.set_title(title)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(target, dpi=110)
    plt.close(fig)


def plot_throughput(figures, title, target):
    paths = list(figures)
    values = [figures[p][1][-1] for p in paths]
    units = {unit for unit, _ in figures.values()}
    fig, ax = plt.subplots(figsize=(8, 0.8 + 0.35 * len(paths)))
    ax.barh(range(len(paths)), values)
    ax.set_yticks(range(len(paths)))
    ax.set_yticklabels(paths, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("/".join(sorted(units)))
    ax.grid(True, axis="x", which="both", alpha=0.3)
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(target, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", nargs="?", default=".")
    parser.add_argument("output", nargs="?")
    parser.add_argument("--only", nargs="*", default=[])
    args = parser.parse_args()
    output = args.output or args.folder
    os.makedirs(output, exist_ok=True)
    drawn = 0
    for kind, draw in (("latency", plot_latency), ("throughput", plot_throughput)):
        for path in sorted(glob.glob(os.path.join(args.folder, f"*_{kind}.csv"))):
            figures = read(path, args.only)
            if not figures:
                continue
            name = os.path.basename(path)[: -len(".csv")]
            target = os.path.join(output, name + ".png")
            draw(figures, name.replace("_", " "), target)
            print("wrote", target)
            drawn += 1
    if drawn == 0:
        raise SystemExit(f"no *_latency.csv or *_throughput.csv with figures in {args.folder}")


if __name__ == "__main__":
    main()

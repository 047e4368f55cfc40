# -*- coding: utf-8 -*-
"""Times per call: each workload's implementations interleaved in rounds of
calibrated batches, and the table of them."""
import sys

from workloads import COMPILED, IMPLS, timer


def timed(run, arguments, count):
    start = timer()
    run(*(arguments + (count,)))
    return timer() - start


def calibrate(run, arguments, batch):
    """A call count whose batch takes about `batch` seconds (warms up too)."""
    count = 1
    while True:
        elapsed = timed(run, arguments, count)
        if elapsed >= batch / 4 or count >= 1 << 24:
            break
        count *= 4
    return max(1, int(count * batch / max(elapsed, 1e-9)))


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2.0


def time_workload(impls_obj, work, rounds, batch):
    """Median seconds per call of each implementation, over interleaved rounds."""
    prepared = {}
    for impl in work.impls:
        run, arguments = work.prepare(impls_obj, impl)
        prepared[impl] = (run, arguments, calibrate(run, arguments, batch))
    samples = dict((impl, []) for impl in work.impls)
    for _ in range(rounds):
        for impl in work.impls:
            run, arguments, count = prepared[impl]
            samples[impl].append(timed(run, arguments, count) / count)
    return dict((impl, median(samples[impl])) for impl in work.impls)


def format_ratio(value):
    return "%8.3f" % value if value is not None else "%8s" % "-"


def format_time(seconds):
    if seconds is None:
        return "%10s" % "-"
    return "%10.3f" % (seconds * 1e6)


def print_time_table(work_list, ratios):
    print("Time per call, microseconds (median of interleaved rounds), and ratios")
    header = "%-42s" % "workload" + "".join("%10s" % impl for impl in IMPLS) + \
        "%9s%9s%9s" % ("nat/flr", "nat/py", "nat/blt") + ("%9s" % "nat/cmp" if COMPILED else "")
    print(header)
    print("-" * len(header))
    for work in work_list:
        times = ratios.figures[work.name]
        print("%-42s" % work.name + "".join(format_time(times.get(impl)) for impl in IMPLS) +
              "".join(" " + format_ratio(ratios.of(work, "native", impl))
                      for impl in ("floor", "python", "builtins") + COMPILED))
        sys.stdout.flush()
    print("")

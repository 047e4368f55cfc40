# -*- coding: utf-8 -*-
"""The instruction-counting mode.

The parent runs run.py again as a driver under callgrind, with
--dump-before=velmora_floor_mark: every call of velmora_floor.mark() dumps
the counters since the previous dump.  For each workload and
implementation the driver warms up, then marks, runs no call, marks, runs N
calls and marks: the difference of the last two segments is the cost of
exactly N calls, without start-up, warm-up or the segments' own fixed cost.
Being exact, N can be small.  What costs is each driver's start-up under
callgrind (its interpreter, the imports, compiling the benchmarks), so the
workloads of a small size share a driver.  From 1000 labels on, each has a
driver of its own: their dictionaries come from malloc, whose cost depends
on what the process allocated before.  The groups are fixed by the
workloads alone: a workload's count is the same in every run of the same
code, whatever the number of processors or the mode (--quick or not)."""
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import figures
from figures import Ratios, TARGETS, geomean, goal, record, worst_of
from workloads import (COMPILED, QUICK_SIZES, SHORT_METHOD, SIZES, VERSION, Implementations,
                       all_workloads, load_reference, velmora_compiled, velmora_floor)

MARK_FUNCTION = "velmora_floor_mark"
CALLGRIND_IMPLS = ("native", "floor", "python") + COMPILED


def calls_for(n):
    return max(1, 200 // max(1, n // 10))


def warm_up_calls(n):
    # Enough for the interpreter's specialising of the runner and of
    # velmora.py's loop, and for the allocator to settle on its sizes.
    return 2 if n >= 10000 else 51


def driver_groups(work_list):
    """The workloads of each driver process, the largest first."""
    groups = []
    for work in sorted(work_list, key=lambda w: -w.n):
        if work.n < 1000 and groups and groups[-1][0] == (work.group, work.n, work.label_kind):
            groups[-1][1].append(work)
        else:
            groups.append(((work.group, work.n, work.label_kind), [work]))
    return [members for _, members in groups]


def callgrind_driver(options):
    impls_obj = Implementations(load_reference(options.reference))
    by_name = dict((work.name, work) for work in all_workloads(SIZES))
    names = json.loads(options.driver_workloads)
    marks = []
    gc.disable()
    for name in names:
        work = by_name[name]
        calls = calls_for(work.n)
        for impl in CALLGRIND_IMPLS:
            if impl not in work.impls:
                continue
            run, arguments = work.prepare(impls_obj, impl)
            run(*(arguments + (warm_up_calls(work.n),)))
            velmora_floor.mark()
            marks.append(None)
            run(*(arguments + (0,)))
            velmora_floor.mark()
            marks.append([name, impl, 0])
            run(*(arguments + (calls,)))
            velmora_floor.mark()
            marks.append([name, impl, calls])
    with open(options.driver_manifest, "w") as manifest:
        json.dump(marks, manifest)


def read_totals(path):
    with open(path) as dump:
        for line in dump:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit("no totals in %s" % path)


def count_instructions(options, driver, work_list):
    """Instructions per call of each (workload name, implementation), from
    drivers (the command `driver`) running at most --jobs at a time."""
    valgrind = options.valgrind
    try:
        subprocess.check_output([valgrind, "--version"])
    except (OSError, subprocess.CalledProcessError):
        raise SystemExit("valgrind not found (%s); install it or pass --valgrind" % valgrind)
    try:
        jobs = os.sysconf("SC_NPROCESSORS_ONLN")
    except (ValueError, OSError):
        jobs = 2
    jobs = max(1, min(jobs, options.jobs or 64))
    # Kept dumps go to a folder per build measured: the parts of one run
    # are numbered files, which another build's run must not find.
    if options.keep:
        scratch = os.path.join(options.keep, options.label or VERSION)
    else:
        scratch = tempfile.mkdtemp(prefix="velmora-callgrind-")
    if not os.path.isdir(scratch):
        os.makedirs(scratch)
    print("velmora instruction counts on Python %s: callgrind, %d driver processes, %d at a "
          "time, scratch %s" % (VERSION, len(driver_groups(work_list)), jobs, scratch))
    sys.stdout.flush()
    environment = dict(os.environ, PYTHONHASHSEED="0")

    def start(index, group):
        prefix = os.path.join(scratch, "driver%02d" % index)
        command = [valgrind, "--tool=callgrind", "--dump-before=" + MARK_FUNCTION,
                   "--callgrind-out-file=" + prefix + ".cg", "--dump-line=no",
                   "--dump-instr=no", "--compress-strings=no",
                   sys.executable, driver, "--reference", options.reference,
                   "--driver-workloads", json.dumps([work.name for work in group]),
                   "--driver-manifest", prefix + ".json"]
        log = open(prefix + ".log", "w")
        child = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=environment)
        return prefix, child, log

    def collect(prefix, child, log):
        status = child.wait()
        log.close()
        if status != 0:
            with open(prefix + ".log") as failed:
                sys.stderr.write(failed.read()[-4000:])
            raise SystemExit("callgrind driver failed (%s.log)" % prefix)
        with open(prefix + ".json") as manifest:
            marks = json.load(manifest)
        segments = {}
        for part, mark in enumerate(marks, 1):
            if mark is not None:
                name, impl, calls = mark
                segments[(name, impl, calls)] = read_totals("%s.cg.%d" % (prefix, part))
        for (name, impl, calls), total in segments.items():
            if calls:
                per_call[(name, impl)] = float(total - segments[(name, impl, 0)]) / calls

    per_call = {}
    # The largest first, so that the last to finish are short ones.
    waiting = list(enumerate(driver_groups(work_list)))
    running = []
    while waiting or running:
        while waiting and len(running) < jobs:
            running.append(start(*waiting.pop(0)))
        for entry in running:
            if entry[1].poll() is not None:
                running.remove(entry)
                collect(*entry)
                break
        else:
            time.sleep(0.05)
    if not options.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return per_call


def callgrind_mode(options, driver):
    work_list = all_workloads(QUICK_SIZES if options.quick else SIZES)
    started = time.time()
    per_call = count_instructions(options, driver, work_list)
    counts_of = dict((work.name, dict((impl, per_call.get((work.name, impl)))
                                      for impl in CALLGRIND_IMPLS)) for work in work_list)
    ratios = Ratios(work_list, counts_of)
    if options.full:
        print_instruction_table(work_list, counts_of, ratios.of)
    else:
        print_instruction_summary(work_list, counts_of, ratios.of)
    print("(%.0f s)" % (time.time() - started))
    print("")

    headlines = {}
    if TARGETS["python_instr_geomean"] is None:
        successful = ratios.pairs(figures.SUCCESSFUL, "native", "python")
        print("native/python instructions (for comparison with the times), geomean of %d "
              "successful workloads: %.3f, per-call overhead worst %.3f, failing call worst %.3f"
              % (len(successful), geomean(r for _, r in successful),
                 worst_of(ratios.pairs(("overhead",), "native", "python"))[1],
                 worst_of(ratios.pairs(("failing",), "native", "python"))[1]))
    figures.report_headlines(figures.INSTRUCTION_HEADLINES, ratios, headlines)
    if not velmora_compiled:
        print("compiled: no velmora_compiled on this interpreter (bench.sh builds it in the root of "
              "the unstable suite only): not measured")
    one_call_counts(headlines, counts_of, ratios)
    figures.write_json(options.json, "callgrind", options, counts_of, headlines)


def one_call_counts(headlines, counts_of, ratios):
    """The instructions of the empty and the failing call of each
    implementation (the method where native fares worst against the floor,
    and against the compiled class or else python)."""

    def calls(work, target_key, against):
        counts = counts_of[work.name]
        native = int(round(counts["native"]))
        target = None
        if TARGETS[target_key] is not None and counts.get(against):
            limit = int(round(counts[against]))
            target = (limit, "%d, %s's" % (limit, against))
        record(headlines, target_key, native, target, SHORT_METHOD[work.method])
        headlines[target_key]["compare"] = dict(
            (impl, int(round(counts[impl])) if counts.get(impl) else None)
            for impl in CALLGRIND_IMPLS)
        shown = ", ".join("%s %s" % (impl, headlines[target_key]["compare"][impl])
                          for impl in CALLGRIND_IMPLS if counts.get(impl))
        return shown, target, native

    empty = worst_of(ratios.pairs(("overhead",), "native", "floor"))[0]
    shown, target, native = calls(empty, "empty_instr", "floor")
    print("empty call (no labels), instructions at %s: %s %s" % (
        SHORT_METHOD[empty.method], shown, goal(native, target)))
    failing = worst_of(ratios.pairs(("failing",), "native",
                                    "compiled" if velmora_compiled else "python"))[0]
    shown, target, native = calls(failing, "failing_vs_compiled", "compiled")
    print("failing call (base instance), instructions at %s: %s %s" % (
        SHORT_METHOD[failing.method], shown, goal(native, target)))


def print_instruction_table(work_list, counts_of, ratio_of):
    print("")
    print("Instructions per call (Ir), and ratios")
    header = "%-42s%12s%12s%12s" % ("workload", "native", "floor", "python") + \
        "%12s" % "compiled" * len(COMPILED) + "%9s%9s" % ("nat/flr", "nat/py") + \
        "%9s" % "nat/cmp" * len(COMPILED)
    print(header)
    print("-" * len(header))

    def cell(value, form):
        return form % value if value is not None else "%*s" % (int(form[1:].split(".")[0]), "-")

    for work in work_list:
        counts = counts_of[work.name]
        print("%-42s" % work.name +
              "".join(cell(counts[impl], "%12.0f") for impl in ("native", "floor", "python") +
                      COMPILED) +
              "".join(cell(ratio_of(work, "native", impl), "%9.4f")
                      for impl in ("floor", "python") + COMPILED))
    print("")


def print_instruction_summary(work_list, counts_of, ratio_of):
    """One line per group of workloads (the main ones by size): geomeans of
    the instructions per call and of the ratios, and the worst native/floor
    ratio (--full prints every workload)."""
    print("")
    print("Instructions per call (Ir, geomean over methods, label kinds and providers), "
          "and ratios")
    header = "%-18s%4s%11s%11s%11s" % ("workloads", "", "native", "floor", "python") + \
        "%11s" % "compiled" * len(COMPILED) + "%9s%9s%9s" % ("nat/flr", "worst", "nat/py") + \
        "%9s" % "nat/cmp" * len(COMPILED) + "  worst nat/flr at"
    print(header)
    print("-" * len(header))
    groups = []
    for work in work_list:
        key = ("main n=%d" % work.n) if work.group == "main" else work.group
        if not groups or groups[-1][0] != key:
            groups.append((key, []))
        groups[-1][1].append(work)

    def mean_cell(values, form, width):
        values = [v for v in values if v]
        return form % geomean(values) if values else "%*s" % (width, "-")

    for key, members in groups:
        floor_ratios = [(ratio_of(w, "native", "floor"), w) for w in members
                        if ratio_of(w, "native", "floor") is not None]
        worst = max(floor_ratios, key=lambda item: item[0]) if floor_ratios else None
        print("%-18s%4d" % (key, len(members)) +
              "".join(mean_cell([counts_of[w.name][impl] for w in members], "%11.0f", 11)
                      for impl in ("native", "floor", "python") + COMPILED) +
              mean_cell([r for r, _ in floor_ratios], "%9.4f", 9) +
              ("%9.4f" % worst[0] if worst else "%9s" % "-") +
              "".join(mean_cell([ratio_of(w, "native", impl) for w in members], "%9.4f", 9)
                      for impl in ("python",) + COMPILED) +
              "  " + (worst[1].name if worst else "-"))
    print("")

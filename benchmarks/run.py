# -*- coding: utf-8 -*-
"""Benchmarks of the native module velmora.

Run through benchmarks/bench.sh, which builds the module and the floor for
each interpreter measured and puts both on PYTHONPATH.  The same files run
under Python 2.7 and 3.8 to 3.15; what differs between them is in the table
at the top of workloads.py.  Four implementations of the three mapping
methods, and a fifth where it was built, are compared, interleaved in one
process (A B C D A B C D ...) so that machine noise falls on all of them
alike:

  native    the module velmora (velmora.so);
  python    the pure-Python class, velmora.py (the copy beside the built
            module), loaded by path under the name velmora_reference: what a
            user would otherwise run;
  builtins  the fastest composition of builtins a user could write instead:
            dict.fromkeys(islice(seq, 1, None), value) and
            dict(izip(islice(seq, 1, None), count(1))) (zip on Python 3);
  floor     benchmarks/floor, a minimal native class that pays only what no
            implementation of the methods can avoid on this interpreter
            (binding or the method-call fast path, the provider call, the
            dictionary and its stores);
  compiled  velmora.py compiled to C (velmora_compiled, on PYTHONPATH
            where bench.sh could build it, in the root of the unstable
            suite): the alternative a user would pick for speed.  Skipped,
            and said so, where it is missing.

Modes:
  run.py              time table, memory and reference counts, headlines
  run.py --quick      the same, smaller (a smoke run)
  run.py --callgrind  instructions per call of native, floor, python (and
                      compiled),
                      counted by valgrind's callgrind tool: exact, so they
                      compare across runs and machines
  --json PATH         also writes the figures there, for comparing runs
  --label NAME        the build's name in the figures (default: the
                      version; bench.sh gives "3.15public" to the public-path
                      build)
  run.py --summary FILE...  one line per interpreter from such files

Beside this driver: workloads.py, what is measured (the implementations, the
label providers, the timed loops, the table of workloads); figures.py, the
headline figures, their targets, the JSON file and the summary; callgrind.py,
the instruction counts.
"""

import gc
import optparse
import os
import sys
import time

sys.dont_write_bytecode = True  # velmora.py is loaded from the build tree


import callgrind
import figures
import memory
import timing
from workloads import (DEFAULT_REFERENCE, QUICK_SIZES, SIZES, VERSION, Implementations,
                       all_workloads, check_results, load_reference, velmora, velmora_compiled,
                       velmora_floor)

# ---------------------------------------------------------------------------
# The timed mode


def time_mode(options):
    impls_obj = Implementations(load_reference(options.reference))
    rounds = options.rounds or (3 if options.quick else 15)
    batch = options.batch or (0.003 if options.quick else 0.012)
    work_list = all_workloads(QUICK_SIZES if options.quick else SIZES)
    for work in work_list:
        check_results(impls_obj, work)

    print("velmora benchmarks on Python %s: %d rounds, batches of about %.0f ms, gc off while "
          "timing" % (VERSION, rounds, batch * 1e3))
    print("native: %s" % velmora.__file__)
    print("python: %s" % options.reference)
    print("floor:  %s" % velmora_floor.__file__)
    print("compiled: %s" % (velmora_compiled.__file__ if velmora_compiled else
                          "none on this interpreter (not measured)"))
    print("")
    started = time.time()
    per_workload = {}
    gc.disable()
    try:
        for work in work_list:
            per_workload[work.name] = timing.time_workload(impls_obj, work, rounds, batch)
    finally:
        gc.enable()
    ratios = figures.Ratios(work_list, per_workload)
    timing.print_time_table(work_list, ratios)
    headlines = {}
    memory_rows = memory.report(impls_obj, options.quick)
    print("")
    print("(%.0f s)" % (time.time() - started))
    print("")
    figures.report_headlines(figures.TIME_HEADLINES, ratios, headlines)
    memory.report_headlines(memory_rows, headlines)
    figures.report_headlines(figures.TIME_COMPILED_HEADLINES, ratios, headlines)
    figures.write_json(options.json, "time", options, per_workload, headlines,
                       {"memory": memory_rows})


# The command's options: the name, then optparse's settings.
OPTIONS = (
    ("--quick", dict(action="store_true", help="a smoke run: fewer, smaller cases")),
    ("--callgrind", dict(action="store_true", help="count instructions under valgrind's "
                            "callgrind (native and floor)")),
    ("--rounds", dict(type="int", help="interleaved rounds per workload")),
    ("--batch", dict(type="float", help="seconds per timed batch")),
    ("--reference", dict(default=DEFAULT_REFERENCE, help="the pure-Python velmora.py "
                            "(default: the one beside the native module)")),
    ("--valgrind", dict(default="valgrind", help="the valgrind command")),
    ("--jobs", dict(type="int", help="callgrind driver processes at most")),
    ("--keep", dict(metavar="DIR", help="keep the callgrind dumps in DIR/LABEL (one file per "
                       "segment)")),
    ("--full", dict(action="store_true", help="with --callgrind: every workload's line, not "
                       "one per group")),
    ("--json", dict(metavar="PATH", help="also write the figures to PATH")),
    ("--label", dict(help="the build's name in the figures (default: the version)")),
    ("--summary", dict(action="store_true", help="one line per interpreter from the JSON "
                          "files named")),
    # A callgrind driver's own (callgrind.py).
    ("--driver-workloads", dict(help=optparse.SUPPRESS_HELP)),
    ("--driver-manifest", dict(help=optparse.SUPPRESS_HELP)),
)


def main():
    parser = optparse.OptionParser(
        usage="%prog [--quick] [--callgrind] [options] | %prog --summary FILE.json...")
    for name, settings in OPTIONS:
        parser.add_option(name, **settings)
    options, arguments = parser.parse_args()
    if options.summary:
        return figures.summary_mode(arguments)
    if arguments:
        parser.error("unexpected arguments: %s" % " ".join(arguments))
    if not velmora.__file__.endswith(".so"):
        raise SystemExit("velmora was imported from %s, not from the native module"
                         % velmora.__file__)
    if options.driver_workloads:
        callgrind.callgrind_driver(options)
    elif options.callgrind:
        callgrind.callgrind_mode(options, os.path.abspath(__file__))
    else:
        time_mode(options)


if __name__ == "__main__":
    main()

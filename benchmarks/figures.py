# -*- coding: utf-8 -*-
"""The headline figures: their targets on this interpreter, the table that
derives them from the per-workload figures of either mode, the JSON file a run
writes and the summary of several such files."""
import json
import math
import os
import sys

from workloads import COMPILED, PYTHON2, SHORT_METHOD, VERSION, velmora, velmora_floor

# The targets of the headline figures on this interpreter.  On Python 3,
# "floor" stands for the floor's own ratio to python on the same workloads
# (the native module can do no better than what no implementation avoids);
# None: no target, the figure is shown for comparison.  Against the compiled class
# (3.14 and 3.15): "compiled_instr_geomean", native/compiled instructions on the
# successful workloads; "empty_instr", the empty call's instructions at or
# below the floor's ("floor"); "failing_vs_compiled", the failing call's at or
# below its ("compiled").
if PYTHON2:
    TARGETS = {
        "floor_instr_each": 1.03, "floor_instr_geomean": 1.02, "floor_time_geomean": 1.03,
        "python_geomean": 0.40, "python_each": 0.60, "overhead": 0.40, "failing": 1.00,
        "rss_pages": 1,
        "python_instr_geomean": None, "overhead_instr": None, "failing_instr": None,
    }
else:
    TARGETS = {
        "floor_instr_each": 1.03, "floor_instr_geomean": 1.00, "floor_time_geomean": None,
        "python_geomean": 0.62 if VERSION == "3.12" else "floor", "python_each": None,
        "overhead": None, "failing": 0.80, "rss_pages": 1,
        "python_instr_geomean": 0.60 if VERSION == "3.12" else "floor",
        "overhead_instr": 0.60 if VERSION == "3.12" else "floor", "failing_instr": 0.80,
    }
AGAINST_COMPILED = VERSION in ("3.14", "3.15")
TARGETS.update({
    "compiled_instr_geomean": 0.85 if AGAINST_COMPILED else None,
    "empty_instr": "floor" if AGAINST_COMPILED else None,
    "failing_vs_compiled": "compiled" if AGAINST_COMPILED else None,
})

# The groups of workloads a headline reads.
SUCCESSFUL = ("main", "keyword")
WITH_FLOOR = ("main", "overhead", "keyword")

# The headlines of each mode, in the order printed: the key in the figures,
# the target's key (None: never a target), how the workloads' ratios a/b
# reduce (their geomean, or the worst), the groups, a and b, the digits shown,
# whether the target is met by each workload, when the line is printed
# ("always", "target": when the figure has one, "compiled": when the compiled
# class is measured; the figure is recorded all the same, but for the last)
# and its text (%(count)d: the number of workloads).  A worst is followed by
# where it is: the workload where each must meet the target, else the
# method.  A "floor" target is the floor's own ratio to python on the same
# workloads.
TIME_HEADLINES = (
    ("floor_time_geomean", "floor_time_geomean", "geomean", WITH_FLOOR, "native", "floor", 3,
     False, "always", "native/floor time, geomean of %(count)d workloads"),
    ("python_time_geomean", "python_geomean", "geomean", SUCCESSFUL, "native", "python", 3,
     False, "always", "native/python time, geomean of %(count)d successful workloads"),
    ("python_time_worst", "python_each", "worst", SUCCESSFUL, "native", "python", 3,
     True, "always", "native/python time, worst"),
    ("overhead_time", "overhead", "worst", ("overhead",), "native", "python", 3,
     False, "always", "per-call overhead (empty labels), native/python, worst"),
    ("failing_time", "failing", "worst", ("failing",), "native", "python", 3,
     False, "always", "failing call (base instance), native/python, worst"),
)
TIME_COMPILED_HEADLINES = (
    ("compiled_time_geomean", None, "geomean", WITH_FLOOR, "native", "compiled", 3,
     False, "compiled", "native/compiled time, geomean of %(count)d workloads"),
)
INSTRUCTION_HEADLINES = (
    ("python_instr_geomean", "python_instr_geomean", "geomean", SUCCESSFUL, "native", "python",
     3, False, "target", "native/python instructions, geomean of %(count)d successful workloads"),
    ("overhead_instr", "overhead_instr", "worst", ("overhead",), "native", "python", 3,
     False, "target", "per-call overhead (empty labels), native/python instructions, worst"),
    ("failing_instr", "failing_instr", "worst", ("failing",), "native", "python", 3,
     False, "target", "failing call (base instance), native/python instructions, worst"),
    ("floor_instr_geomean", "floor_instr_geomean", "geomean", WITH_FLOOR, "native", "floor", 4,
     False, "always", "native/floor instructions, geomean of %(count)d workloads"),
    ("floor_instr_worst", "floor_instr_each", "worst", WITH_FLOOR, "native", "floor", 4,
     True, "always", "native/floor instructions, worst"),
    ("compiled_instr_geomean", "compiled_instr_geomean", "geomean", WITH_FLOOR, "native",
     "compiled", 3, False, "compiled", "native/compiled instructions, geomean of %(count)d "
     "workloads"),
)


def geomean(values):
    values = list(values)
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def worst_of(pairs):
    return max(pairs, key=lambda item: item[1])


class Ratios(object):
    """The ratios of the per-workload figures (workload name -> {impl: value})
    of a run's workloads, in their order."""

    def __init__(self, work_list, figures):
        self.work_list = work_list
        self.figures = figures

    def of(self, work, a, b):
        values = self.figures[work.name]
        if values.get(a) and values.get(b):
            return values[a] / values[b]
        return None

    def pairs(self, groups, a, b):
        return [(work, self.of(work, a, b)) for work in self.work_list
                if work.group in groups and self.of(work, a, b) is not None]


def verdict(value, limit):
    return "met" if value <= limit else "MISSED"


def limit_of(key, floor_value=None, form="%.2f"):
    """The target of `key` on this interpreter: None, or (limit, as shown)."""
    limit = TARGETS[key] if key else None
    if limit is None:
        return None
    if limit == "floor":
        return floor_value, "%.3f, the floor's own" % floor_value
    return limit, form % limit


def goal(value, target, each=False):
    """The parenthesis after a headline figure."""
    if target is None:
        return "(no target)"
    limit, shown = target
    return "(target <= %s%s: %s)" % (shown, " each" if each else "", verdict(value, limit))


def record(headlines, key, value, target, where=None):
    limit = target[0] if target else None
    headlines[key] = {"value": value, "target": limit, "where": where,
                      "met": None if limit is None else bool(value <= limit)}


def report_headlines(rows, ratios, headlines):
    """Records and prints the headlines of `rows` (see TIME_HEADLINES)."""
    for key, target_key, reduce, groups, a, b, digits, each, when, text in rows:
        if when == "compiled" and not COMPILED:
            continue
        pairs = ratios.pairs(groups, a, b)
        if reduce == "geomean":
            value = geomean(r for _, r in pairs)
            where = at = None
            floor_value = geomean(r for _, r in ratios.pairs(groups, "floor", "python"))
        else:
            work, value = worst_of(pairs)
            # A target for each workload names the workload, the others its method.
            where = at = work.name if each else SHORT_METHOD[work.method]
            floor_value = ratios.of(work, "floor", "python")
        target = limit_of(target_key, floor_value)
        record(headlines, key, value, target, where)
        if when == "target" and target is None:
            continue
        line = text % {"count": len(pairs)} + ": %.*f" % (digits, value)
        if at is not None:
            line += " at %s" % at
        print("%s %s" % (line, goal(value, target, each)))


def write_json(path, mode, options, per_workload, headlines, extra=None):
    if not path:
        return
    figures = {"version": options.label or VERSION, "executable": sys.executable, "mode": mode,
               "quick": bool(options.quick), "module": velmora.__file__,
               "floor": velmora_floor.__file__, "reference": options.reference,
               "workloads": per_workload, "headlines": headlines}
    if extra:
        figures.update(extra)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        os.makedirs(directory)
    with open(path, "w") as out:
        json.dump(figures, out, indent=1, sort_keys=True)
    print("figures written to %s" % path)


# ---------------------------------------------------------------------------
# The summary of several runs: one line per interpreter, from their JSON files.

SUMMARY_COLUMNS = {
    "callgrind": (("floor_instr_geomean", "nat/flr"), ("floor_instr_worst", "worst"),
                  ("python_instr_geomean", "nat/py"), ("overhead_instr", "overhead"),
                  ("failing_instr", "failing"), ("compiled_instr_geomean", "nat/cmp"),
                  ("empty_instr", "empty Ir"), ("failing_vs_compiled", "failing Ir")),
    "time": (("floor_time_geomean", "nat/flr"), ("python_time_geomean", "nat/py"),
             ("python_time_worst", "worst"), ("overhead_time", "overhead"),
             ("failing_time", "failing"), ("compiled_time_geomean", "nat/cmp"),
             ("rss_pages", "pages"), ("allocated_blocks", "blocks"),
             ("refcount_drift", "drift")),
}


def summary_mode(paths):
    runs = []
    for path in paths:
        with open(path) as figures:
            runs.append(json.load(figures))
        runs[-1]["path"] = path
    versions = [run["version"] for run in runs]
    for mode in ("callgrind", "time"):
        chosen = [run for run in runs if run["mode"] == mode]
        if not chosen:
            continue
        columns = SUMMARY_COLUMNS[mode]
        print("Headline figures per interpreter (%s%s); ! marks a missed target, the limit "
              "follows /" % ("instructions" if mode == "callgrind" else "time",
                            ", quick" if any(run["quick"] for run in chosen) else ""))
        header = "%-11s" % "python" + "".join("%15s" % title for _, title in columns) + \
            "%9s" % "missed"
        print(header)
        print("-" * len(header))
        for run in chosen:
            line = "%-11s" % run["version"]
            missed = 0
            for key, _ in columns:
                entry = run["headlines"].get(key)
                if entry is None:
                    line += "%15s" % "-"
                    continue
                value = entry["value"]
                cell = ("%d" if isinstance(value, int) else "%.3f") % value
                if entry["target"] is not None:
                    limit = entry["target"]
                    cell += ("!" if not entry["met"] else " ") + "/" + (
                        ("%d" if isinstance(limit, int) else "%.2f") % limit)
                    missed += not entry["met"]
                line += "%15s" % cell
            # Runs of one version side by side (before and after) by their files.
            shown = "  " + run["path"] if versions.count(run["version"]) > 1 else ""
            print(line + "%9d" % missed + shown)
        print("")
        if mode == "callgrind":
            print_call_counts(chosen, versions)


def print_call_counts(runs, versions):
    """The instructions of the empty and the failing call, each
    implementation's, of the runs that have them."""
    runs = [run for run in runs if "empty_instr" in run["headlines"]]
    if not runs:
        return
    print("Instructions of one call, native/floor/compiled/python (- where not measured)")
    print("%-11s%28s%28s" % ("python", "empty call", "failing call"))
    for run in runs:
        line = "%-11s" % run["version"]
        for key in ("empty_instr", "failing_vs_compiled"):
            compare = run["headlines"][key]["compare"]
            line += "%28s" % "/".join("%s" % (compare.get(impl) or "-")
                                      for impl in ("native", "floor", "compiled", "python"))
        print(line + ("  " + run["path"] if versions.count(run["version"]) > 1 else ""))
    print("")

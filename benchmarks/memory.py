# -*- coding: utf-8 -*-
"""The memory of the native module over many calls: resident growth, and
drift of reference counts, of the collector's object count and (Python 3) of
the allocator's blocks."""
import gc
import os
import sys

import figures
from workloads import (METHODS, SHORT_METHOD, Workload, allocated_blocks, exc_clear,
                       method_provider, stored_provider, velmora)

# The memory workloads, each made for every method in turn: label count,
# provider, call style and calls (of the run's big number: 1, 1/100 or 1/10).
MEMORY = (
    ((3, "method-list", "call", 1),),
    ((1000, "method-list", "call", 100),),
    ((3, "stored-function", "call", 10), (3, "method-list", "keyword", 10),
     (0, "base", "failing", 10)),
)


def memory_workloads(quick):
    big = 10 ** 5 if quick else 10 ** 6
    return [(Workload("memory", method, n, "str", provider, style), big // share)
            for rows in MEMORY for method in METHODS
            for n, provider, style, share in rows]


def resident_pages():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1])


def involved_objects(impls_obj, work, run, arguments):
    """The objects a call touches, whose reference counts must not drift."""
    obj = arguments[-1]
    objects = [obj, obj.__class__, impls_obj.bases["native"],
               impls_obj.function("native", work.method), velmora.__dict__]
    if work.style == "failing":
        objects += [NotImplementedError, impls_obj.function("native", "get_train_classes")]
        return objects
    labels = obj.get_train_classes()
    objects += [labels, method_provider, stored_provider] + list(labels[:2]) + list(labels[-2:])
    if work.method != "get_model_index":
        # The shared colour tuple or confidence value.
        objects += list(getattr(obj, work.method)().values())[:1]
    return objects


def do_nothing(*arguments):
    pass


def blocks_around(function, call_arguments):
    """The allocator's blocks after `function` ran less those before it.  The
    first count is itself a live block when the second is taken; locals of
    their own keep no earlier count alive."""
    exc_clear()
    gc.collect()
    before = allocated_blocks()
    function(*call_arguments)
    exc_clear()
    gc.collect()
    return allocated_blocks() - before


def block_growth(run, call_arguments):
    """The growth of the allocator's blocks over the calls, None on 2.7: the
    same steps around a call that does nothing measure their own blocks."""
    if allocated_blocks() is None:
        return None
    # Up to 3.10 a function's first call leaves a frame cached with its code.
    do_nothing(*call_arguments)
    return blocks_around(run, call_arguments) - blocks_around(do_nothing, call_arguments)


def memory_check(impls_obj, work, calls):
    run, arguments = work.prepare(impls_obj, "native")
    warm = max(1000, calls // 10)
    run(*(arguments + (warm,)))
    objects = involved_objects(impls_obj, work, run, arguments)
    call_arguments = arguments + (calls,)
    exc_clear()
    # The collector stops tracking a tuple of untracked items only when it
    # meets it, and a tuple inside a tuple takes one collection per level:
    # settle that before counting.
    for _ in range(3):
        gc.collect()
    counts_before = [sys.getrefcount(o) for o in objects]
    gc_before = len(gc.get_objects())
    pages_before = resident_pages()
    run(*call_arguments)
    pages_after = resident_pages()
    exc_clear()
    gc.collect()
    gc_after = len(gc.get_objects())
    counts_after = [sys.getrefcount(o) for o in objects]
    drift = sum(abs(a - b) for a, b in zip(counts_after, counts_before))
    blocks = block_growth(run, call_arguments)
    return pages_after - pages_before, drift, gc_after - gc_before, blocks


def describe_memory(work):
    what = {"call": "n=%d %s %s" % (work.n, work.label_kind, work.provider),
            "keyword": "n=%d keyword self" % work.n,
            "failing": "failing (base instance)"}[work.style]
    return "%-11s %-32s" % (SHORT_METHOD[work.method], what)


def report(impls_obj, quick):
    print("Memory of the native module: resident growth after warm-up (pages of %d bytes)"
          % os.sysconf("SC_PAGE_SIZE"))
    print("and drift of reference counts, of the collector's object count and (Python 3) of")
    print("the allocator's blocks")
    print("%-44s %10s %6s %6s %6s %6s" % ("workload", "calls", "pages", "refs", "gcobj",
                                          "blocks"))
    memory = []
    for work, calls in memory_workloads(quick):
        pages, drift, objects, blocks = memory_check(impls_obj, work, calls)
        memory.append({"workload": describe_memory(work).strip(), "calls": calls,
                       "pages": pages, "refs": drift, "gcobj": objects, "blocks": blocks})
        print("%-44s %10d %6d %6d %6d %6s" % (describe_memory(work), calls, pages, drift, objects,
                                              "-" if blocks is None else blocks))
        sys.stdout.flush()
    return memory


def report_headlines(memory, headlines):
    growth = max(m["pages"] for m in memory)
    drift = sum(m["refs"] for m in memory)
    objects = sum(abs(m["gcobj"]) for m in memory)
    block_counts = [m["blocks"] for m in memory if m["blocks"] is not None]
    limit = figures.limit_of("rss_pages", form="%d")
    figures.record(headlines, "rss_pages", growth, limit)
    print("resident growth after warm-up, worst: %d pages %s" % (growth,
                                                                 figures.goal(growth, limit)))
    figures.record(headlines, "refcount_drift", drift + objects, (0, "0"))
    print("reference-count drift: %d, collector object-count drift: %d (target 0: %s)" % (
        drift, objects, "met" if drift == 0 and objects == 0 else "MISSED"))
    if block_counts:
        blocks = max(abs(b) for b in block_counts)
        figures.record(headlines, "allocated_blocks", blocks, (0, "0"))
        print("allocator blocks (sys.getallocatedblocks) growth, worst: %d (target 0: %s)" % (
            blocks, figures.verdict(blocks, 0)))

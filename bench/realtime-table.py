#!/usr/bin/env python3
"""Turns the JSON of tovrin_realtime_bench into Markdown tables: the fastest
repetition of each benchmark (interference on a shared machine only ever adds time),
the plug-in's time on each vector path beside the exact x87 loop's (x87) and the x87
loop with a per-call guard (x87_guarded), as ratios plug-in / loop: above 1.0 (bold)
the plug-in is the slower. Per mode, class and Drive at 512 frames in ns per stereo
frame; short blocks and Drive changing before every block in ns per call; an ordinary
block after a run of NaN blocks beside a fresh instance's first block.
    build/native/bench/tovrin_realtime_bench --benchmark_repetitions=3 \\
        --benchmark_enable_random_interleaving=true --benchmark_format=json > rt.json
    python3 bench/realtime-table.py rt.json"""
import json
import sys

LOOPS = ["x87", "x87_guarded"]

fastest = {}  # (mode, drive, frames, content, kernel) -> {counter: fastest value}
registered = {}  # the keys without the kernel -> the program's order (random interleaving mixes the runs)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration" or b.get("error_occurred"):
        continue
    parts = b["run_name"].split("/")[:5]
    if len(parts) < 5:
        continue
    key = tuple(parts)
    registered[key[:4]] = min(registered.get(key[:4], float("inf")), b.get("family_index", 0))
    best = fastest.setdefault(key, {})
    for counter in ("ns_per_frame", "ns_per_call"):
        if counter in b:
            best[counter] = min(best.get(counter, float("inf")), b[counter])

paths = [p for p in ["avx512", "avx2"] if any(k[4] == p for k in fastest)]
worst = {p: (0.0, "") for p in paths}
slower = {p: 0 for p in paths}


def value(case, kernel, counter):
    return fastest.get(case + (kernel,), {}).get(counter)


def number(v):
    return "—" if v is None else ("%.3f" % v if v < 10 else "%.1f" % v)


def ratio(plugin, loop):
    if plugin is None or not loop:
        return "—"
    r = plugin / loop
    return "**%.2f**" % r if r > 1.0 else "%.2f" % r


def note(path, plugin, loop, label):
    if plugin is None or not loop:
        return
    r = plugin / loop
    if r > 1.0:
        slower[path] += 1
    if r > worst[path][0]:
        worst[path] = (r, label)


def table(title, cases, counter, columns):
    """One row per case; columns: the names of the leading fields shown."""
    if not cases:
        return
    print("### " + title)
    print()
    heads = columns + paths + LOOPS + ["%s / %s" % (p, l) for p in paths for l in LOOPS]
    print("| " + " | ".join(heads) + " |")
    print("|---" * len(columns) + "|---:" * (len(heads) - len(columns)) + "|")
    for case, fields in cases:
        t = {k: value(case, k, counter) for k in paths + LOOPS}
        label = "/".join(case) + " (%s)" % counter
        for p in paths:
            for l in LOOPS:
                note(p, t[p], t[l], label + " against " + l)
        print("| " + " | ".join(fields + [number(t[k]) for k in paths + LOOPS] +
                                [ratio(t[p], t[l]) for p in paths for l in LOOPS]) + " |")
    print()


def drive_name(d):
    return d[len("drive"):]


special = ("after_nan_run", "fresh_instance")
order = sorted(registered, key=registered.get)
modes = {"replace": 0, "accumulate": 1}
contents = []  # the classes in the program's order
for c in order:
    if c[3] not in contents:
        contents.append(c[3])


def grouped(case):
    """Mode, class, Drive, frames: the classes of a mode together, each Drive beside the next."""
    return (modes.get(case[0], 2), contents.index(case[3]), registered[case])


classes = sorted((c for c in order if c[2] == "512" and "~" not in c[1] and c[3] not in special), key=grouped)
table("512 frames, ns per frame", [(c, [c[0], c[3], drive_name(c[1])]) for c in classes], "ns_per_frame",
      ["mode", "class", "drive"])

short = [c for c in order if c[2] != "512" and "~" not in c[1]]
short.sort(key=grouped)
table("short blocks, ns per call", [(c, [c[0], c[3], drive_name(c[1]), c[2]]) for c in short], "ns_per_call",
      ["mode", "class", "drive", "frames"])

changing = [c for c in order if "~" in c[1]]
table("Drive changing before every block, ns per call",
      [(c, [c[0], c[3], drive_name(c[1]).replace("~", " and "), c[2]]) for c in changing], "ns_per_call",
      ["mode", "class", "drives", "frames"])

after = [c for c in order if c[3] == "after_nan_run"]
if after:
    print("### an ordinary block after %s, ns per frame (the median call)" % "200 NaN blocks")
    print()
    heads = ["mode", "drive", "kernel", "after NaN run", "fresh instance", "after / fresh"] + \
        ["after / " + l + " after" for l in LOOPS]
    print("| " + " | ".join(heads) + " |")
    print("|---" * 3 + "|---:" * (len(heads) - 3) + "|")
    for c in after:
        fresh_case = c[:3] + ("fresh_instance",)
        for k in paths + LOOPS:
            a = value(c, k, "ns_per_frame")
            f = value(fresh_case, k, "ns_per_frame")
            loops = [ratio(a, value(c, l, "ns_per_frame")) if k in paths else "—" for l in LOOPS]
            if k in paths:
                for l in LOOPS:
                    note(k, a, value(c, l, "ns_per_frame"),
                         "/".join(c + (k,)) + " (ns_per_frame) against " + l + " after the same run")
            print("| " + " | ".join([c[0], drive_name(c[1]), k, number(a), number(f),
                                     ratio(a, f)] + loops) + " |")
    print()

for p in paths:
    print("%s: slower than a loop in %d comparisons; the worst: %.2f times, %s" %
          (p, slower[p], worst[p][0], worst[p][1]))

#!/usr/bin/env python3
"""Turns the JSON of tovrin_kernel_bench into the README's tables: the fastest
repetition of each benchmark (interference on a shared machine only ever adds time),
ns per stereo frame of ordinary signal with each path's speed-up over the x87 loop
and its time against the plain float32 loop, then every input class at 512 frames
as each path's time over the x87 loop's (at most 1.0 is the goal), and the worst
class per path.
    build/native/bench/tovrin_kernel_bench --benchmark_repetitions=5 \\
        --benchmark_enable_random_interleaving=true --benchmark_format=json > bench.json
    python3 bench/make-table.py bench.json"""
import json
import sys

fastest = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration" or "error_occurred" in b:
        continue
    scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    name = b["run_name"]
    fastest[name] = min(fastest.get(name, float("inf")), b["real_time"] * scale)


def time(mode, stages, frames, inputs, kernel):
    return fastest.get("%s/%dstage/%d/%s/%s" % (mode, stages, frames, inputs, kernel))


paths = [p for p in ["avx2", "avx512"] if any(n.endswith("/" + p) for n in fastest)]
modes = [("replace", "replacing"), ("accumulate", "accumulating")]

print("| mode | frames | x87 | " + " | ".join(paths) + " | float32 | " +
      " | ".join("x87 / " + p for p in paths) + " | " + " | ".join(p + " / float32" for p in paths) + " |")
print("|---" * (4 + 3 * len(paths)) + "|")
for mode, label in modes:
    for stages in (1, 2):
        for frames in (64, 512, 4096):
            x87 = time(mode, stages, frames, "normal", "x87")
            f32 = time(mode, stages, frames, "normal", "float32")
            if x87 is None or f32 is None:
                continue
            t = {p: time(mode, stages, frames, "normal", p) for p in paths}
            print("| %s, %d stage%s | %d | %.3f | %s | %.3f | %s | %s |" % (
                label, stages, "s" if stages == 2 else "", frames, x87 / frames,
                " | ".join("%.3f" % (t[p] / frames) for p in paths), f32 / frames,
                " | ".join("%.1f" % (x87 / t[p]) for p in paths),
                " | ".join("%.1f" % (t[p] / f32) for p in paths)))

print()
print("| mode | input | " + " | ".join(p + " / x87" for p in paths) + " |")
print("|---" * (2 + len(paths)) + "|")
worst = {p: (0.0, "") for p in paths}
classes = sorted({n.split("/")[3] for n in fastest if n.split("/")[2] == "512"})
for mode, label in modes:
    for stages in (1, 2):
        for inputs in classes:
            x87 = time(mode, stages, 512, inputs, "x87")
            if x87 is None:
                continue
            cells = []
            for p in paths:
                r = time(mode, stages, 512, inputs, p) / x87
                cells.append("%.2f" % r)
                if r > worst[p][0]:
                    worst[p] = (r, "%s, %d stage%s, %s" % (label, stages, "s" if stages == 2 else "", inputs))
            print("| %s, %d stage%s | %s | %s |" % (label, stages, "s" if stages == 2 else "", inputs,
                                                 " | ".join(cells)))
print()
for p in paths:
    print("worst class on %s: %s, %.2f of the x87 loop's time" % (p, worst[p][1], worst[p][0]))

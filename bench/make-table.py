#!/usr/bin/env python3
"""Turns the JSON of tovrin_kernel_bench (with --benchmark_repetitions: the fastest
repetition of each, aggregate "min") into
the README's Markdown table: ns per stereo frame, speed-ups over the x87 loop, the
fast path's cost relative to the plain float32 loop, the subnormal/normal time ratio,
and the share of stored values the AVX2 path recomputed.
    python3 bench/make-table.py bench.json"""
import json
import sys

rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "min" or "error_occurred" in b:
        continue
    mode, stages, size, inputs, kernel = b["run_name"].split("/")
    ns = b["real_time"] / ({"stream4M": 1 << 22}.get(size) or int(size))
    scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    rows.setdefault((mode, stages, size, inputs), {})[kernel] = (ns * scale, b.get("recomputed_pct", 0.0))

# "avx2-double" appears only in runs made while the earlier double-precision AVX2
# kernel was still built beside the float-float one (see the README); "ffeval" (the
# float-float evaluation without lane decisions) only in runs since it was added.
present = {k for r in rows.values() for k in r}
kernels = [k for k in ["x87", "sse2", "avx2", "avx2-double", "ffeval", "double", "float32"] if k in present]
extra = [e for e in ["x87/avx2-double", "x87/ffeval", "x87/double"] if e.split("/")[1] in kernels]
print("| mode | stages | frames | input | " + " | ".join(kernels) +
      " | x87/sse2 | x87/avx2 | " + "".join(e + " | " for e in extra) +
      "avx2/float32 | avx2 subn./norm. | avx2 recomputed |")
print("|---" * (4 + len(kernels) + 5 + len(extra)) + "|")
for key in sorted(rows, key=lambda k: (k[0] != "replace", k[1], k[2] == "stream4M", int(k[2]) if k[2].isdigit() else 0, k[3])):
    r = rows[key]
    t = {k: r[k][0] for k in kernels if k in r}
    normal = rows.get(key[:3] + ("normal",), {})
    subn = ""
    if key[3] == "subnormal" and "avx2" in normal:
        subn = "%.2f" % (t["avx2"] / normal["avx2"][0])
    cells = ["%.3f" % t[k] if k in t else "-" for k in kernels]
    ratio = lambda a, b: "%.1f" % (t[a] / t[b]) if a in t and b in t else "-"
    extraCells = "".join(ratio("x87", e.split("/")[1]) + " | " for e in extra)
    print("| %s | %s | %s | %s | %s | %s | %s | %s%s | %s | %.4f %% |" % (
        key[0], key[1][0], key[2].replace("stream4M", "4M (streamed)"), key[3], " | ".join(cells),
        ratio("x87", "sse2"), ratio("x87", "avx2"), extraCells, ratio("avx2", "float32"), subn, r["avx2"][1]))

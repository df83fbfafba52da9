#!/usr/bin/env python3
"""Turns the counts of tools/count-arm-instructions.sh into Markdown tables of guest
instructions per sample (one channel of one frame), the driver's own cost subtracted.

    make-table.py COUNTS.tsv LOW HIGH --kernel HEADING|PATH|CPU... --plugin HEADING|PREFERRED|CPU...

COUNTS.tsv has one run a line: cpu, layer, mode, stages, class, blocks, instructions,
vcpus, checksum. A cell is (count at HIGH blocks - count at LOW) / samples between them,
less the same for the layer "none" on the same processor. A --kernel column whose PATH
is "-" prints a dash. Fails when a run had more than one thread (its count is not
exact), when a count is missing, or when two runs that shape the same blocks wrote
different outputs."""
import argparse
import collections
import sys

SAMPLES_PER_BLOCK = 2 * 512
MODES = [("replace", "replacing"), ("accumulate", "accumulating")]
REPLACE_CLASSES = ["normal", "subnormal", "zero", "nan", "infinity", "huge", "crossing", "midpoint", "near_one"]
ACCUMULATE_CLASSES = REPLACE_CLASSES + ["normal+old_zero", "normal+old_subnormal", "normal+old_huge",
                                        "normal+old_flt_max", "normal+old_cancelling", "subnormal+old_subnormal",
                                        "midpoint_adjacent_small_old", "midpoint_tie_old"]


def fail(message):
    sys.exit("make-table.py: " + message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("counts")
    parser.add_argument("low", type=int)
    parser.add_argument("high", type=int)
    parser.add_argument("--kernel", action="append", default=[])
    parser.add_argument("--plugin", action="append", default=[])
    args = parser.parse_args()
    if args.high <= args.low:
        fail("the second block count must be the larger")

    counts = {}
    outputs = collections.defaultdict(set)  # (mode, stages, class) -> checksums
    for line in open(args.counts):
        fields = line.rstrip("\n").split("\t")
        if len(fields) != 9:
            fail("malformed line: " + line.strip())
        cpu, layer, mode, stages, cls, blocks, total, vcpus, checksum = fields
        if vcpus != "1":
            fail("%s %s %s %s %s ran on %s threads: its count is not exact" % (cpu, layer, mode, stages, cls, vcpus))
        counts[(cpu, layer, mode, int(stages), cls, int(blocks))] = int(total)
        if layer != "none":
            outputs[(mode, int(stages), cls)].add((checksum, "%s on %s" % (layer, cpu)))
    for key, seen in sorted(outputs.items()):
        if len({checksum for checksum, _ in seen}) > 1:
            fail("different outputs for %s %d %s: %s" % (key + (", ".join("%s from %s" % s for s in sorted(seen)),)))

    def per_sample(cpu, layer, mode, stages, cls):
        try:
            low = counts[(cpu, layer, mode, stages, cls, args.low)]
            high = counts[(cpu, layer, mode, stages, cls, args.high)]
        except KeyError:
            fail("no count for %s %s %s %d %s" % (cpu, layer, mode, stages, cls))
        return (high - low) / ((args.high - args.low) * SAMPLES_PER_BLOCK)

    def cost(cpu, layer, mode, stages, cls):
        return per_sample(cpu, layer, mode, stages, cls) - per_sample(cpu, "none", mode, stages, cls)

    def number(value):
        return "%.1f" % value if abs(value) >= 100 else "%.2f" % value

    def rows():
        for mode, label in MODES:
            for stages in (1, 2):
                for cls in REPLACE_CLASSES if mode == "replace" else ACCUMULATE_CLASSES:
                    yield mode, stages, cls, "%s, %d stage%s" % (label, stages, "s" if stages == 2 else "")

    def table(headings, cell):
        print("| mode | class | " + " | ".join(headings) + " |")
        print("|---|---" + "|---:" * len(headings) + "|")
        for mode, stages, cls, label in rows():
            print("| %s | %s | %s |" % (label, cls, " | ".join(cell(i, mode, stages, cls) for i in range(len(headings)))))

    kernel = [column.split("|") for column in args.kernel]
    plugin = [column.split("|") for column in args.plugin]
    print("Guest instructions per sample (one channel of one frame), blocks of 512 frames, "
          "counted at %d and %d blocks; the driver's own cost subtracted." % (args.low, args.high))
    print()
    print("Kernel layer (`shapeBlockOn` on the named path):")
    print()

    def kernel_cell(i, mode, stages, cls):
        _, path, cpu = kernel[i]
        return "—" if path == "-" else number(cost(cpu, "kernel:" + path, mode, stages, cls))

    table([heading for heading, _, _ in kernel], kernel_cell)
    print()
    print("The plug-in through `main` and its record, on each processor (the path it prefers there):")
    print()
    table(["%s (%s)" % (heading, path) for heading, path, _ in plugin],
          lambda i, mode, stages, cls: number(cost(plugin[i][2], "plugin", mode, stages, cls)))
    print()
    overheads = [per_sample(cpu, "none", mode, stages, cls) for _, _, cpu in plugin
                 for mode, stages, cls, _ in rows()]
    print("The driver's own cost, subtracted above: %s to %s per sample." % (number(min(overheads)),
                                                                          number(max(overheads))))


main()

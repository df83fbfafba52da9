// The block loop every vector kernel shares, written once. An instruction set fills
// it in with a type `Isa` that supplies:
//
//   Floats, Mask, kLanes       a vector of float32 lanes and a set of lanes
//   kHasFloatPairs             whether it has the float-pair first try
//   kHasPreciseLanes           whether it has the precise lanes (accumulating)
//   Constants(k)               its form of KernelConstants: what the float pairs use on
//                              every vector broadcast per block, the rest where used
//   load, store, zero          memory
//   kPartialVectors            whether it has masked loads and stores of the first n
//                              lanes (loadPart, storePart): then a block's last frames
//                              are a partial vector, not the scalar kernel
//   allLanes, any, all, bits
//                              lane sets
//   allTiny(constants, x)      whether every input is below stage 1's tiny limit
//   cheapLanes<Mode, Stages>(constants, x, old, y) -> {y, lanes}
//                              the cheap exact answers (tiny, non-finite and overflowing
//                              inputs) patched into y, and the lanes they decided
//   noLanes                    the empty lane set
//   ends(constants.pair[j], v, open), accumulate(constants.pair[j], v, old, open)
//                              the float pairs' value of stage j + 1 for input v
//                              (accumulated onto old), its lanes left open added to
//                              `open`: the first try
//   pairOpenLanes<Mode, Stages>(constants, x, first, old, y, open, signs) -> Mask
//                              the cheap answers patched into y for the lanes in `open`,
//                              which the first try left open (from stage 1's value
//                              `first`, FirstStage), RunSigns filled in; returns the lanes
//                              still open
//   doubleLanes<Mode, Stages, PreciseFirst>(constants, x, old, open, y, preciseCarried)
//                              -> Mask
//                              second try on the lanes in `open`, with the precise lanes
//                              (accumulating, kHasPreciseLanes) and the exact third try
//                              where it has them: patches the lanes it decides into y and
//                              returns those still open; preciseCarried: the precise
//                              lanes decided most of the vector. PreciseFirst (only with
//                              kHasPreciseLanes, accumulating): the precise lanes take the
//                              last stage directly; it calls wideHalves below
//   HalfFloats, HalfLanes, Doubles, TinyLanes, lowHalf, highHalf, toDoubles, takeLanes,
//   kExactTryLanes, wideStage, wideStore, wideAccumulate, preciseAccumulate, exactHalf
//                              half a vector on the double lanes, its lanes as bits, and
//                              the tries on it (wideFront, wideRest); without an exact
//                              try (kExactTryLanes 0) or precise lanes, the last three
//                              and takeLanes need not exist
//
// Lanes left open after both tries are recomputed by the scalar kernel, the
// reference, from the copies of the input and old output held in registers. How a
// try decides a lane, and why that is exact: docs/exact-kernels.md.
//
// Each instruction set's file includes this header after its target pragma, so that
// these templates take its instruction set; everything they call from outside
// (the scalar kernel, the constants, the tallies) is included before the pragma and
// stays baseline code.
//
// Order of memory accesses: both inputs of a group of frames are loaded before
// either output is touched; then the left output is read (accumulating) and
// written, then the right one. Each lane touches only its own index, so with
// buffers that are identical or disjoint this is the scalar kernel's per-sample
// order. Overlap at an offset never reaches this code (KernelPaths.cpp). In the
// steady state the next group's inputs (and with one stage its old outputs) are
// loaded before this group's outputs are written: other indices, which this group
// neither reads nor writes (shapeRun).
#pragma once

#include <algorithm>
#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelStatistics.h"

namespace tovrin::kernels {

namespace skeleton {

// An instruction set's form of KernelConstants, for its vectors of float32 lanes
// (Broadcast::Floats, filled with a value by Broadcast::floats) and of double lanes
// (Broadcast::Doubles, Broadcast::doubles). What the float pairs use on every vector
// is broadcast once per block; the rest where it is used (`rare`, `wide`), on paths
// ordinary signal does not take, so that a block does not pay for building it
// (visible at 64 frames).
template <class Broadcast>
struct BroadcastConstants {
    using V = typename Broadcast::Floats;
    using VD = typename Broadcast::Doubles;
    struct PairStage {
        V linear, cubic, width, minusTwoWidth, squareLimit, squareFloor;
    };
    struct RareStage {
        V tinyLimit, tinyGrid, unitInput, unitDifference, overflowInput;
    };
    struct DoubleStage {
        VD linear, cubic, linearMagnitude, tinyLimit;
    };
    PairStage pair[2];
    const KernelConstants& source;

    explicit BroadcastConstants(const KernelConstants& k) noexcept : source(k) {
        for (int j = 0; j < 2; ++j) {
            const StageConstants& s = k.stage[j];
            pair[j] = {Broadcast::floats(s.linear),      Broadcast::floats(s.cubic),
                       Broadcast::floats(s.width),       Broadcast::floats(s.minusTwoWidth),
                       Broadcast::floats(s.squareLimit), Broadcast::floats(s.squareFloor)};
        }
    }
    RareStage rare(int j) const noexcept {
        const StageConstants& s = source.stage[j];
        return {Broadcast::floats(s.tinyLimit), Broadcast::floats(s.tinyGrid), Broadcast::floats(s.unitInput),
                Broadcast::floats(s.unitDifference), Broadcast::floats(s.overflowInput)};
    }
    DoubleStage wide(int j) const noexcept {
        const StageConstants& s = source.stage[j];
        return {Broadcast::doubles(s.wideLinear), Broadcast::doubles(s.wideCubic),
                Broadcast::doubles(s.wideLinearMagnitude), Broadcast::doubles(s.wideTinyLimit)};
    }
};

// The last stage's float-pair input and the lanes stage 1 left open: with two stages
// stage 1's upper end (Isa::ends), with one the input itself and no lane.
template <class Isa>
struct FirstStage {
    typename Isa::Floats v;
    typename Isa::Mask open;
};
template <class Isa, int Stages>
[[gnu::always_inline]] inline FirstStage<Isa> firstStage(const typename Isa::Constants& k,
                                                         typename Isa::Floats x) noexcept {
    FirstStage<Isa> first{x, Isa::noLanes()};
    if constexpr (Stages == 2) first.v = Isa::ends(k.pair[0], x, first.open);
    return first;
}

// A group's two input vectors, and with them (Ahead) stage 1 of each, worked out
// before the group before it is finished (shapeRun).
template <class Isa>
struct GroupInputs {
    typename Isa::Floats left, right;
    FirstStage<Isa> firstLeft, firstRight;
};

// Half a vector on the double lanes: the first evaluation (wideFront) for both halves
// of a vector, then one test of their open lanes, and the rest (wideRest: the exact
// try, then the precise lanes or, PreciseFirst, the double lanes' rules for what the
// precise lanes leave) only for a vector that left lanes open (Isa::doubleLanes).
// `lastInput`: the last stage's input in float32 (x itself with one stage); lanes as
// bits of Isa::HalfLanes.
template <class Isa>
struct Half {
    typename Isa::HalfFloats result, lastInput;
    typename Isa::HalfLanes open{}, firstOpen{};
};
template <class Isa, OutputMode Mode, int Stages, bool PreciseFirst>
[[gnu::always_inline]] inline Half<Isa> wideFront(const typename Isa::Constants& k, typename Isa::HalfFloats x,
                                                  typename Isa::HalfFloats old) noexcept {
    Half<Isa> h{x, x};
    typename Isa::TinyLanes tiny{};
    typename Isa::Doubles product;
    if constexpr (Stages == 2) {
        const typename Isa::Doubles y1 = Isa::wideStage(k.wide(0), Isa::toDoubles(x), product, tiny);
        h.lastInput = Isa::wideStore(y1, product, tiny, h.firstOpen);
        h.open = h.firstOpen;
    }
    const typename Isa::Doubles v = Isa::toDoubles(h.lastInput);
    if constexpr (Mode == OutputMode::Replace) {
        (void)old;
        const typename Isa::Doubles y = Isa::wideStage(k.wide(Stages - 1), v, product, tiny);
        h.result = Isa::wideStore(y, product, tiny, h.open);
    } else if constexpr (PreciseFirst) {
        h.result = Isa::preciseAccumulate(k.wide(Stages - 1), v, Isa::toDoubles(old), h.open);
    } else {
        const typename Isa::Doubles y = Isa::wideStage(k.wide(Stages - 1), v, product, tiny);
        h.result = Isa::wideAccumulate(y, product, Isa::toDoubles(old), tiny, h.open);
    }
    return h;
}
// `preciseDecided` counts the lanes the precise lanes decided after the double lanes.
template <class Isa, OutputMode Mode, int Stages, bool PreciseFirst>
[[gnu::always_inline]] inline void wideRest(const typename Isa::Constants& k, typename Isa::HalfFloats x,
                                            typename Isa::HalfFloats old, Half<Isa>& h, int& preciseDecided) noexcept {
    using Lanes = typename Isa::HalfLanes;
    if constexpr (Mode == OutputMode::Accumulate && PreciseFirst) {
        // The double lanes' rules take what the precise lanes leave (zeros, tiny and
        // non-finite values).
        const Lanes lastOpen = static_cast<Lanes>(h.open & ~h.firstOpen);
        if (lastOpen != 0) [[unlikely]] {
            typename Isa::TinyLanes tiny{};
            typename Isa::Doubles product;
            Lanes wideOpen = 0;
            const typename Isa::Doubles y =
                Isa::wideStage(k.wide(Stages - 1), Isa::toDoubles(h.lastInput), product, tiny);
            const typename Isa::HalfFloats wide = Isa::wideAccumulate(y, product, Isa::toDoubles(old), tiny, wideOpen);
            const Lanes decided = static_cast<Lanes>(lastOpen & ~wideOpen);
            h.result = Isa::takeLanes(h.result, wide, decided);
            h.open = static_cast<Lanes>(h.open & ~decided);
        }
    }
    // Exact cases come a few lanes at a time (values near one, sums on a float32
    // midpoint); a half with nearly every lane open (a sum that cancels, say) goes on
    // without trying.
    if constexpr (Isa::kExactTryLanes > 0) {
        if (h.open != 0 && __builtin_popcount(h.open) <= Isa::kExactTryLanes) [[unlikely]] {
            Lanes exact;
            const typename Isa::HalfFloats exactResult =
                Isa::template exactHalf<Mode, Stages>(k, x, h.lastInput, h.firstOpen, old, exact);
            exact = static_cast<Lanes>(exact & h.open);
            h.result = Isa::takeLanes(h.result, exactResult, exact);
            h.open = static_cast<Lanes>(h.open & ~exact);
        }
    } else {
        (void)x;
    }
    if constexpr (Mode == OutputMode::Accumulate && !PreciseFirst && Isa::kHasPreciseLanes) {
        // After the double lanes and the exact try: what is left is mostly a sum that
        // nearly cancels.
        const Lanes lastOpen = static_cast<Lanes>(h.open & ~h.firstOpen);
        if (lastOpen != 0) [[unlikely]] {
            Lanes preciseOpen = 0;
            const typename Isa::HalfFloats precise = Isa::preciseAccumulate(
                k.wide(Stages - 1), Isa::toDoubles(h.lastInput), Isa::toDoubles(old), preciseOpen);
            const Lanes decided = static_cast<Lanes>(lastOpen & ~preciseOpen);
            h.result = Isa::takeLanes(h.result, precise, decided);
            h.open = static_cast<Lanes>(h.open & ~decided);
            preciseDecided += __builtin_popcount(decided);
        }
    } else {
        (void)k;
        (void)old;
        (void)preciseDecided;
    }
}

// Both halves of a vector x (old output `old`) on the double lanes, with one test of
// their open lanes; preciseCarried: the precise lanes, after the double lanes, decided
// more than half the vector.
template <class Isa>
struct Halves {
    Half<Isa> low, high;
    bool preciseCarried;
};
template <class Isa, OutputMode Mode, int Stages, bool PreciseFirst>
[[gnu::always_inline]] inline Halves<Isa> wideHalves(const typename Isa::Constants& k, typename Isa::Floats x,
                                                     typename Isa::Floats old) noexcept {
    const typename Isa::HalfFloats xLow = Isa::lowHalf(x), xHigh = Isa::highHalf(x);
    const typename Isa::HalfFloats oldLow = Isa::lowHalf(old), oldHigh = Isa::highHalf(old);
    // Locals, not the members of the result: worked on through references there, the
    // halves stayed in memory, and AVX-512 double-lane runs took 1.07 to 1.2 times as long.
    Half<Isa> low = wideFront<Isa, Mode, Stages, PreciseFirst>(k, xLow, oldLow);
    Half<Isa> high = wideFront<Isa, Mode, Stages, PreciseFirst>(k, xHigh, oldHigh);
    int preciseDecided = 0;
    if ((low.open | high.open) != 0) [[unlikely]] {
        wideRest<Isa, Mode, Stages, PreciseFirst>(k, xLow, oldLow, low, preciseDecided);
        wideRest<Isa, Mode, Stages, PreciseFirst>(k, xHigh, oldHigh, high, preciseDecided);
    }
    return {low, high, preciseDecided * 2 > Isa::kLanes};
}

// The scalar kernel for the lanes in `open`, from the register copies of input and
// old output; the other lanes keep y.
template <class Isa, OutputMode Mode, int Stages>
[[gnu::noinline]] typename Isa::Floats scalarLanes(const DriveCoefficients& c, typename Isa::Floats x,
                                                   typename Isa::Floats old, unsigned open,
                                                   typename Isa::Floats y) noexcept {
    alignas(64) float xs[Isa::kLanes];
    alignas(64) float ys[Isa::kLanes];
    alignas(64) float olds[Isa::kLanes];
    Isa::store(xs, x);
    Isa::store(ys, y);
    Isa::store(olds, old);
    for (; open != 0; open &= open - 1) {
        const int j = __builtin_ctz(open);
        ys[j] = olds[j];
        writeSample<Mode>(ys + j, shapeSample<Stages>(c, xs[j]));
    }
    return Isa::load(ys);
}

// Which try a group of frames starts with. Block contents come in runs (silence, a
// burst of NaN, a clipped or cancelling passage), so a vector that defeated a try
// sends the next groups of the block straight to the following one; the first try
// gets another chance after kRetryGroups groups, twice as many each time it fails
// again, so that a block no try can decide costs the scalar kernel's time and little
// more. A run of tiny inputs (silence, a fade's tail, subnormals) starts with the test
// for it (TinyFirst) and lasts until a group of frames without a tiny vector: the
// float pairs would only work on subnormals there, slowly, and the test itself costs
// too much to run on every vector of ordinary signal. A run of sums that the double
// lanes cannot decide but the precise lanes can (an output accumulated onto its own
// negation, say) starts at the precise lanes (PreciseLanes), skipping the double
// lanes' evaluation of the last stage.
enum class Start { FloatPairs, TinyFirst, DoubleLanes, PreciseLanes, ScalarKernel };
constexpr int kRetryGroups = 4;

// More than half the lanes open: the next groups skip this try.
template <class Isa>
constexpr bool mostlyOpen(typename Isa::Mask open) noexcept {
    return __builtin_popcount(Isa::bits(open)) * 2 > Isa::kLanes;
}

// What a vector's first try tells of the run it belongs to: every input tiny, or more
// than half the lanes open in the float pairs themselves (before the cheap answers; a
// quarter on AVX2 accumulating). Where the cheap answers left lanes for the second
// try, such a run starts there (huge values, zero crossings): the double lanes decide
// in one pass what the float pairs, the cheap answers and the double lanes would
// otherwise take three for. Runs the cheap answers decide entirely (NaN, infinities)
// stay.
struct RunSigns {
    bool tiny = false;
    bool defeated = false;
};

// More than a quarter of the lanes open: where a vector has eight lanes (AVX2) and
// accumulates, the point from which a run is better off on the double lanes (with
// half, runs of values near one kept coming back to the float pairs).
template <class Isa>
constexpr bool quarterOpen(typename Isa::Mask open) noexcept {
    return __builtin_popcount(Isa::bits(open)) * 4 > Isa::kLanes;
}

// The scalar kernel for the lanes both tries left open (of those in `valid`: the
// others of a partial vector are not stored).
template <class Isa, OutputMode Mode, int Stages, class Tally>
[[gnu::noinline]] typename Isa::Floats finishLanes(const DriveCoefficients& c, typename Isa::Floats x,
                                                   typename Isa::Floats old, typename Isa::Mask open, unsigned valid,
                                                   typename Isa::Floats y, Tally& tally) noexcept {
    const unsigned left = Isa::bits(open) & valid;
    tally.scalar(__builtin_popcount(left));
    return scalarLanes<Isa, Mode, Stages>(c, x, old, left, y);
}

// Whether runs may start at the precise lanes.
template <class Isa, OutputMode Mode>
constexpr bool kPreciseRuns = (Isa::kHasPreciseLanes && Mode == OutputMode::Accumulate);

// The tries after the float pairs for one vector whose lanes in `open` are undecided.
template <class Isa, OutputMode Mode, int Stages, class Tally>
[[gnu::always_inline]] inline typename Isa::Floats decideOpenLanes(const typename Isa::Constants& k,
                                                                   const DriveCoefficients& c, typename Isa::Floats x,
                                                                   typename Isa::Floats old, typename Isa::Mask open,
                                                                   unsigned valid, typename Isa::Floats y, Start start,
                                                                   Start& next, Tally& tally) noexcept {
    tally.secondTry(__builtin_popcount(Isa::bits(open) & valid));
    bool preciseCarried = false;  // stays false without precise lanes
    if (kPreciseRuns<Isa, Mode> && start == Start::PreciseLanes) {
        if constexpr (kPreciseRuns<Isa, Mode>) {
            open = Isa::template doubleLanes<Mode, Stages, true>(k, x, old, open, y, preciseCarried);
        }
    } else {
        open = Isa::template doubleLanes<Mode, Stages, false>(k, x, old, open, y, preciseCarried);
        if (preciseCarried && (next == start || next == Start::DoubleLanes)) next = Start::PreciseLanes;
    }
    if (!Isa::any(open)) return y;
    // `next` stays out of the call: a reference to it would keep it in memory.
    if (mostlyOpen<Isa>(open)) next = Start::ScalarKernel;
    return finishLanes<Isa, Mode, Stages>(c, x, old, open, valid, y, tally);
}

// The same out of line, for the block loop's groups outside the run loops (the tiny
// runs, the retries): inlined there too, the tries' code made that loop's tiny runs
// take 1.3 times as long on AVX2.
template <class Isa>
struct Tried {
    typename Isa::Floats y;
    Start next;
};
template <class Isa, OutputMode Mode, int Stages, class Tally>
[[gnu::noinline]] Tried<Isa> decideOpenLanesApart(const typename Isa::Constants& k, const DriveCoefficients& c,
                                                  typename Isa::Floats x, typename Isa::Floats old,
                                                  typename Isa::Mask open, unsigned valid, typename Isa::Floats y,
                                                  Start start, Start next, Tally& tally) noexcept {
    y = decideOpenLanes<Isa, Mode, Stages>(k, c, x, old, open, valid, y, start, next, tally);
    return {y, next};
}

// The float pairs' try on one vector, from stage 1's value `first`: y for every lane,
// and the lanes left open in `open`.
template <class Isa, OutputMode Mode, int Stages>
[[gnu::always_inline]] inline typename Isa::Floats pairsTry(const typename Isa::Constants& k,
                                                            const FirstStage<Isa>& first, typename Isa::Floats old,
                                                            typename Isa::Mask& open) noexcept {
    open = first.open;
    if constexpr (Mode == OutputMode::Replace) {
        (void)old;
        return Isa::ends(k.pair[Stages - 1], first.v, open);
    } else {
        return Isa::accumulate(k.pair[Stages - 1], first.v, old, open);
    }
}

// The tries after the float pairs: inlined inside a run loop (InRun), else out of line.
template <class Isa, OutputMode Mode, int Stages, bool InRun, class Tally>
[[gnu::always_inline]] inline typename Isa::Floats laterTries(const typename Isa::Constants& k,
                                                              const DriveCoefficients& c, typename Isa::Floats x,
                                                              typename Isa::Floats old, typename Isa::Mask open,
                                                              unsigned valid, typename Isa::Floats y, Start start,
                                                              Start& next, Tally& tally) noexcept {
    if constexpr (InRun) {
        return decideOpenLanes<Isa, Mode, Stages>(k, c, x, old, open, valid, y, start, next, tally);
    } else {
        const Tried<Isa> tried =
            decideOpenLanesApart<Isa, Mode, Stages>(k, c, x, old, open, valid, y, start, next, tally);
        next = tried.next;
        return tried.y;
    }
}

// One vector whose float pairs left the lanes in `open` undecided: the cheap answers,
// then the later tries; `next` learns where the following groups should start.
template <class Isa, OutputMode Mode, int Stages, bool InRun, class Tally>
[[gnu::always_inline]] inline typename Isa::Floats afterPairs(const typename Isa::Constants& k,
                                                              const DriveCoefficients& c, typename Isa::Floats x,
                                                              const FirstStage<Isa>& first, typename Isa::Floats old,
                                                              typename Isa::Floats y, typename Isa::Mask open,
                                                              unsigned valid, Start start, Start& next,
                                                              Tally& tally) noexcept {
    RunSigns signs;
    open = Isa::template pairOpenLanes<Mode, Stages>(k, x, first, old, y, open, signs);
    if (signs.tiny && next == start) [[unlikely]]
        next = Start::TinyFirst;
    if (!Isa::any(open)) [[likely]]
        return y;
    if (next == start && signs.defeated) next = Start::DoubleLanes;
    return laterTries<Isa, Mode, Stages, InRun>(k, c, x, old, open, valid, y, start, next, tally);
}

// One channel's vector: the tries in turn from `start`, the scalar kernel for what
// is left; `next` learns where the following groups should start. Inlined into the
// block loop, so that the two channels' work overlaps. `valid`: the lanes that will
// be stored (all but in a partial vector). With Ahead, `ahead` is stage 1 of x,
// already worked out; else it is worked out here, only where the float pairs run.
// InRun: inside a run loop (shapeRun), with the later tries inlined.
constexpr unsigned kAllValid = ~0u;
template <class Isa, OutputMode Mode, int Stages, bool FloatPairs, bool Ahead, bool InRun, class Tally>
[[gnu::always_inline]] inline typename Isa::Floats shapeVector(const typename Isa::Constants& k,
                                                               const DriveCoefficients& c, typename Isa::Floats x,
                                                               const FirstStage<Isa>& ahead, typename Isa::Floats old,
                                                               Start start, Start& next, bool& tinySeen, unsigned valid,
                                                               Tally& tally) noexcept {
    if constexpr (FloatPairs) {
        if (start == Start::FloatPairs || start == Start::TinyFirst) [[likely]] {
            if (start == Start::TinyFirst && Isa::allTiny(k, x)) [[unlikely]] {
                tinySeen = true;
                const auto cheap = Isa::template cheapLanes<Mode, Stages>(k, x, old, old);
                if (Isa::all(cheap.lanes)) return cheap.y;
            }
            const FirstStage<Isa> first = Ahead ? ahead : firstStage<Isa, Stages>(k, x);
            typename Isa::Mask open;
            const typename Isa::Floats y = pairsTry<Isa, Mode, Stages>(k, first, old, open);
            if (!Isa::any(open)) [[likely]]
                return y;
            return afterPairs<Isa, Mode, Stages, InRun>(k, c, x, first, old, y, open, valid, start, next, tally);
        }
    }
    return laterTries<Isa, Mode, Stages, InRun>(k, c, x, old, Isa::allLanes(), valid, old, start, next, tally);
}

// A group's vector at p: whole, or its first n frames in masked accesses (Partial).
template <class Isa, bool Partial>
[[gnu::always_inline]] inline typename Isa::Floats loadGroup(const float* p, int n) noexcept {
    if constexpr (Partial) {
        return Isa::loadPart(p, n);
    } else {
        (void)n;
        return Isa::load(p);
    }
}
template <class Isa, bool Partial>
[[gnu::always_inline]] inline void storeGroup(float* p, int n, typename Isa::Floats v) noexcept {
    if constexpr (Partial) {
        Isa::storePart(p, n, v);
    } else {
        (void)n;
        Isa::store(p, v);
    }
}

// A group's inputs at inLeft and inRight, with stage 1 of each where Ahead.
template <class Isa, int Stages, bool Partial, bool Ahead>
[[gnu::always_inline]] inline GroupInputs<Isa> loadInputs(const typename Isa::Constants& k, const float* inLeft,
                                                          const float* inRight, int n) noexcept {
    GroupInputs<Isa> in;
    in.left = loadGroup<Isa, Partial>(inLeft, n);
    in.right = loadGroup<Isa, Partial>(inRight, n);
    if constexpr (Ahead) {
        in.firstLeft = firstStage<Isa, Stages>(k, in.left);
        in.firstRight = firstStage<Isa, Stages>(k, in.right);
    } else {
        (void)k;  // not read: shapeVector works stage 1 out itself
        in.firstLeft = {in.left, Isa::noLanes()};
        in.firstRight = {in.right, Isa::noLanes()};
    }
    return in;
}

// One group of frames, both channels, from its loaded inputs, the tries from
// `start`: a whole group, or the first n < kLanes frames (Partial, the block's tail).
// The right output's old value is read after the left one is written, since they may
// be one buffer.
template <class Isa, OutputMode Mode, int Stages, bool FloatPairs, bool Partial, bool Ahead, bool InRun, class Tally>
[[gnu::always_inline]] inline void shapeGroup(const typename Isa::Constants& k, const DriveCoefficients& c,
                                              const GroupInputs<Isa>& in, float* outLeft, float* outRight, int n,
                                              Start start, Start& next, bool& tinySeen, Tally& tally) noexcept {
    using Floats = typename Isa::Floats;
    const unsigned valid = Partial ? (1u << n) - 1 : kAllValid;
    if constexpr (Mode == OutputMode::Replace) {
        const Floats none = Isa::zero();
        const Floats yL = shapeVector<Isa, Mode, Stages, FloatPairs, Ahead, InRun>(k, c, in.left, in.firstLeft, none,
                                                                                   start, next, tinySeen, valid, tally);
        const Floats yR = shapeVector<Isa, Mode, Stages, FloatPairs, Ahead, InRun>(k, c, in.right, in.firstRight, none,
                                                                                   start, next, tinySeen, valid, tally);
        storeGroup<Isa, Partial>(outLeft, n, yL);
        storeGroup<Isa, Partial>(outRight, n, yR);
    } else {
        storeGroup<Isa, Partial>(
            outLeft, n,
            shapeVector<Isa, Mode, Stages, FloatPairs, Ahead, InRun>(
                k, c, in.left, in.firstLeft, loadGroup<Isa, Partial>(outLeft, n), start, next, tinySeen, valid, tally));
        storeGroup<Isa, Partial>(outRight, n,
                                 shapeVector<Isa, Mode, Stages, FloatPairs, Ahead, InRun>(
                                     k, c, in.right, in.firstRight, loadGroup<Isa, Partial>(outRight, n), start, next,
                                     tinySeen, valid, tally));
    }
}

// One group of frames at inLeft and inRight, loaded here: both inputs before either
// output is touched.
template <class Isa, OutputMode Mode, int Stages, bool FloatPairs, bool Partial, bool InRun, class Tally>
[[gnu::always_inline]] inline void shapeGroupAt(const typename Isa::Constants& k, const DriveCoefficients& c,
                                                const float* inLeft, const float* inRight, float* outLeft,
                                                float* outRight, int n, Start start, Start& next, bool& tinySeen,
                                                Tally& tally) noexcept {
    shapeGroup<Isa, Mode, Stages, FloatPairs, Partial, false, InRun>(
        k, c, loadInputs<Isa, Stages, Partial, false>(k, inLeft, inRight, n), outLeft, outRight, n, start, next,
        tinySeen, tally);
}

// kGroupsPerTest whole groups of frames at inLeft and inRight on the float pairs,
// with one test of all their vectors' open lanes; each vector is stored as soon as it
// is worked out. Where any lane is open, every vector is worked out again (the later
// tries for those that left lanes open) and stored again in the same order, from the
// inputs and old outputs held in registers. All inputs and old outputs are loaded
// before any output is written: the later groups' are other frames, which the first
// neither reads nor writes. Accumulating, only into two distinct output buffers: into
// one, the right channel adds to the left channel's sum.
constexpr int kGroupsPerTest = 2;
constexpr std::int32_t kSinglyAfterOpen = 16;  // groups
template <class Isa, OutputMode Mode, int Stages, class Tally>
[[gnu::always_inline]] inline bool shapeGroupsTogether(const typename Isa::Constants& k, const DriveCoefficients& c,
                                                       const float* inLeft, const float* inRight, float* outLeft,
                                                       float* outRight, Start& next, Tally& tally) noexcept {
    using Floats = typename Isa::Floats;
    constexpr int kLanes = Isa::kLanes;
    constexpr int kVectors = 2 * kGroupsPerTest;
    // Vector j: channel j % 2, group j / 2.
    const auto in = [&](int j) noexcept { return (j % 2 == 0 ? inLeft : inRight) + j / 2 * kLanes; };
    const auto out = [&](int j) noexcept { return (j % 2 == 0 ? outLeft : outRight) + j / 2 * kLanes; };
    Floats x[kVectors];
    Floats olds[Mode == OutputMode::Accumulate ? kVectors : 1];
#pragma GCC unroll 8
    for (int j = 0; j < kVectors; ++j) x[j] = Isa::load(in(j));
    if constexpr (Mode == OutputMode::Accumulate) {
#pragma GCC unroll 8
        for (int j = 0; j < kVectors; ++j) olds[j] = Isa::load(out(j));
    }
    const auto old = [&](int j) noexcept { return Mode == OutputMode::Accumulate ? olds[j] : Isa::zero(); };
    typename Isa::Mask anyOpen = Isa::noLanes();
#pragma GCC unroll 8
    for (int j = 0; j < kVectors; ++j) {
        typename Isa::Mask open;
        Isa::store(out(j), pairsTry<Isa, Mode, Stages>(k, firstStage<Isa, Stages>(k, x[j]), old(j), open));
        anyOpen = anyOpen | open;
    }
    if (Isa::any(anyOpen)) [[unlikely]] {
        for (int j = 0; j < kVectors; ++j) {
            const FirstStage<Isa> first = firstStage<Isa, Stages>(k, x[j]);
            typename Isa::Mask open;
            Floats y = pairsTry<Isa, Mode, Stages>(k, first, old(j), open);
            if (Isa::any(open)) {
                y = afterPairs<Isa, Mode, Stages, true>(k, c, x[j], first, old(j), y, open, kAllValid,
                                                        Start::FloatPairs, next, tally);
            }
            Isa::store(out(j), y);
        }
        return false;
    }
    return true;
}

// Up to `groups` (at least one) whole groups from the given frame on, all starting at
// kStart: a constant, so that nothing of the run's bookkeeping is left in the loop's
// body. Stops after a vector that moves the start; returns the groups done, and `next`
// is where the following groups start.
//
// On the float pairs the order of the work differs by the number of stages. With two,
// each group's inputs and stage 1 are worked out while the group before it is
// finished: a vector's evaluation is then one long chain of dependent operations, and
// the processor could not hold enough of them to keep its units busy (0.73 to 0.81 of
// the time of the plain order). Where the run stops early, the next group's stage 1
// is dropped and done again. With one stage that order gains nothing, but two groups
// with one test of their lanes (shapeGroupsTogether) do, on AVX2: a test and a branch
// for every vector had cost about a tenth of the time.
template <class Isa, OutputMode Mode, int Stages, bool FloatPairs, Start kStart, class Tally>
[[gnu::always_inline]] inline std::int32_t shapeRun(const typename Isa::Constants& k, const DriveCoefficients& c,
                                                    const float* inLeft, const float* inRight, float* outLeft,
                                                    float* outRight, std::int32_t groups, Start& next,
                                                    Tally& tally) noexcept {
    constexpr int kLanes = Isa::kLanes;
    next = kStart;
    bool tinySeen = false;
    const std::int32_t end = groups * kLanes;
    std::int32_t i = 0;
    if constexpr (FloatPairs && kStart == Start::FloatPairs && Stages == 2) {
        GroupInputs<Isa> current = loadInputs<Isa, Stages, false, true>(k, inLeft, inRight, kLanes);
        for (; i < end && next == kStart; i += kLanes) {
            GroupInputs<Isa> following = current;
            if (i + kLanes < end) {
                following = loadInputs<Isa, Stages, false, true>(k, inLeft + i + kLanes, inRight + i + kLanes, kLanes);
            }
            shapeGroup<Isa, Mode, Stages, FloatPairs, false, true, true>(k, c, current, outLeft + i, outRight + i,
                                                                         kLanes, kStart, next, tinySeen, tally);
            current = following;
        }
    } else {
        constexpr bool kTogether = FloatPairs && kStart == Start::FloatPairs;
        const bool together = kTogether && (Mode == OutputMode::Replace || outLeft != outRight);
        while (i < end && next == kStart) {
            bool decided = true;
            if constexpr (kTogether) {
                for (; together && decided && i + kGroupsPerTest * kLanes <= end && next == kStart;
                     i += kGroupsPerTest * kLanes) {
                    decided = shapeGroupsTogether<Isa, Mode, Stages>(k, c, inLeft + i, inRight + i, outLeft + i,
                                                                     outRight + i, next, tally);
                }
            }
            // After lanes left open, a while one group at a time: in a run that keeps
            // leaving lanes to the cheap answers (NaN, infinities), the groups worked out
            // together would each be worked out twice.
            const std::int32_t singly = decided ? end : std::min(end, i + kSinglyAfterOpen * kLanes);
            for (; i < singly && next == kStart; i += kLanes) {
                shapeGroupAt<Isa, Mode, Stages, FloatPairs, false, true>(
                    k, c, inLeft + i, inRight + i, outLeft + i, outRight + i, kLanes, kStart, next, tinySeen, tally);
            }
        }
    }
    return i / kLanes;
}

}  // namespace skeleton

template <class Isa, OutputMode Mode, int Stages, bool FloatPairs, class Tally>
void shapeLoop(const DriveCoefficients& c, const KernelConstants& constants, const float* inLeft, const float* inRight,
               float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint, Tally& tally) noexcept {
    using skeleton::Start;
    constexpr int kLanes = Isa::kLanes;
    constexpr Start kFirst = FloatPairs ? Start::FloatPairs : Start::DoubleLanes;
    const typename Isa::Constants k(constants);
    // Where the instance's previous block left off (any stored value is taken safely).
    Start start =
        hint.start <= static_cast<std::uint8_t>(Start::ScalarKernel) ? static_cast<Start>(hint.start) : kFirst;
    if (!FloatPairs && (start == Start::FloatPairs || start == Start::TinyFirst)) start = kFirst;
    if (!skeleton::kPreciseRuns<Isa, Mode> && start == Start::PreciseLanes) start = Start::DoubleLanes;
    std::int32_t groupsToRetry = start == kFirst ? 0 : std::max<std::int32_t>(hint.groupsToRetry, 1);
    std::int32_t retryInterval = std::clamp<std::int32_t>(hint.retryInterval, skeleton::kRetryGroups, 256);
    std::int32_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        // The steady state of ordinary signal, and a run on the double or the precise
        // lanes up to the group before its retry, each as a loop of its own
        // (skeleton::shapeRun).
        const bool wideRun = start == Start::DoubleLanes || start == Start::PreciseLanes;
        if (start == kFirst || (wideRun && groupsToRetry > 1)) {
            const std::int32_t remaining = (frames - i) / kLanes;
            const std::int32_t untilRetry = std::min<std::int32_t>(groupsToRetry - 1, remaining);
            Start next;
            std::int32_t done;
            if (start == kFirst) {
                done = skeleton::shapeRun<Isa, Mode, Stages, FloatPairs, kFirst>(
                    k, c, inLeft + i, inRight + i, outLeft + i, outRight + i, remaining, next, tally);
            } else if (skeleton::kPreciseRuns<Isa, Mode> && start == Start::PreciseLanes) {
                done = skeleton::shapeRun<Isa, Mode, Stages, FloatPairs, Start::PreciseLanes>(
                    k, c, inLeft + i, inRight + i, outLeft + i, outRight + i, untilRetry, next, tally);
                groupsToRetry -= done;
            } else {
                done = skeleton::shapeRun<Isa, Mode, Stages, FloatPairs, Start::DoubleLanes>(
                    k, c, inLeft + i, inRight + i, outLeft + i, outRight + i, untilRetry, next, tally);
                groupsToRetry -= done;
            }
            i += (done - 1) * kLanes;  // the outer loop steps over the last
            if (next != start) {
                groupsToRetry = retryInterval;
                start = next;
            }
            continue;
        }
        // A tiny run has no retries: it lasts until a group without a tiny vector.
        const bool retrying = start != kFirst && start != Start::TinyFirst && --groupsToRetry == 0;
        if (retrying) start = kFirst;
        if (start == Start::ScalarKernel) {
            // Every group up to the next retry in one call: the scalar kernel's own loop.
            const std::int32_t groups = std::min<std::int32_t>(groupsToRetry, (frames - i) / kLanes);
            tally.scalar(2 * groups * kLanes);
            shapeBlock<Mode, Stages>(c, inLeft + i, inRight + i, outLeft + i, outRight + i, groups * kLanes);
            i += (groups - 1) * kLanes;
            groupsToRetry -= groups - 1;
            continue;
        }
        Start next = start;
        bool tinySeen = false;
        skeleton::shapeGroupAt<Isa, Mode, Stages, FloatPairs, false, false>(
            k, c, inLeft + i, inRight + i, outLeft + i, outRight + i, kLanes, start, next, tinySeen, tally);
        if (start == Start::TinyFirst && !tinySeen && next == start) next = kFirst;
        if (next != start) {
            if (retrying) retryInterval = std::min(2 * retryInterval, 256);
            groupsToRetry = retryInterval;
            start = next;
        } else if (retrying) {
            retryInterval = skeleton::kRetryGroups;
        }
    }
    if (i < frames) {
        if (Isa::kPartialVectors && start != Start::ScalarKernel) {
            // The frames short of a group as one partial vector (only where the
            // instruction set has them); the tail does not steer the run.
            Start next = start;
            bool tinySeen = false;
            skeleton::shapeGroupAt<Isa, Mode, Stages, FloatPairs, Isa::kPartialVectors, false>(
                k, c, inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i, start, next, tinySeen, tally);
        } else {
            tally.scalarBlock(2 * (frames - i));
            shapeBlock<Mode, Stages>(c, inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i);
        }
    }
    hint = {static_cast<std::uint8_t>(start), groupsToRetry, retryInterval};
}

// A block on instruction set Isa: float pairs first where the block conditions
// allow, else double lanes alone; coefficients the double lanes cannot take (not
// finite) go to the scalar kernel. Audio thread: no allocation, no lock.
template <class Isa, OutputMode Mode, int Stages, class Tally>
void shapeLanes(const DriveCoefficients& c, const KernelConstants& k, const float* inLeft, const float* inRight,
                float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint, Tally& tally) noexcept {
    if (!doubleLanesValid<Stages>(k)) {
        tally.scalarBlock(2 * frames);
        shapeBlock<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
    } else if (Isa::kHasFloatPairs && floatPairsValid<Mode, Stages>(k)) {
        shapeLoop<Isa, Mode, Stages, Isa::kHasFloatPairs>(c, k, inLeft, inRight, outLeft, outRight, frames, hint,
                                                          tally);
    } else {
        shapeLoop<Isa, Mode, Stages, false>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
    }
}

}  // namespace tovrin::kernels

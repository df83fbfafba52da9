// The input classes of the kernel benchmarks, shared by the benchmark programs: what
// the inputs and (accumulating) the old outputs of a block hold, made from one seed,
// so that every program measures the same blocks. Below them, the block contents of
// the real-time benchmark, which the vector kernel test runs through every path too.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "effect/SaturationKernel.h"

namespace tovrin::bench {

enum class Input { Normal, Subnormal, Zero, NaN, Infinity, Huge, Crossing, Midpoint, NearOne };
enum class Old { Signal, Zero, Subnormal, Huge, Largest, Cancelling };

inline float withBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

struct Buffers {
    std::vector<float> inLeft, inRight, outLeft, outRight;
};

// `frames` frames of class `input`, old outputs of class `old` (drive-dependent where a
// class depends on the curve: zero crossings, cancelling sums).
inline Buffers makeBuffers(const tovrin::DriveCoefficients& c, std::int32_t frames, Input input, Old old) {
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> signal(-1.0f, 1.0f);
    const float crossing = std::sqrt((c.twoStage ? c.linear2 : c.linear1) / (c.twoStage ? c.cubic2 : c.cubic1));
    const auto sign = [&] { return (random() & 1) ? -1.0f : 1.0f; };
    const auto next = [&]() -> float {
        switch (input) {
            case Input::Normal:
                return signal(random);
            case Input::Subnormal:
                return sign() * withBits(1 + random() % 0x7FFFFF);
            case Input::Zero:
                return sign() * 0.0f;
            case Input::NaN:
                return std::numeric_limits<float>::quiet_NaN();
            case Input::Infinity:
                return sign() * std::numeric_limits<float>::infinity();
            case Input::Huge:
                return sign() * withBits((150 + random() % 100) << 23 | (random() & 0x7FFFFF));
            case Input::Crossing:
                return sign() * withBits(std::bit_cast<std::uint32_t>(crossing) + random() % 8193 - 4096);
            case Input::Midpoint:
                return sign() * withBits(1 + random() % 64);  // a v often exactly halfway
            case Input::NearOne:
                return sign() * withBits(0x3F800000u - random() % 8);
        }
        return 0.0f;
    };
    Buffers b;
    for (auto* channel : {&b.inLeft, &b.inRight}) {
        channel->resize(frames);
        for (auto& x : *channel) x = next();
    }
    for (auto* channel : {&b.outLeft, &b.outRight}) channel->resize(frames);
    for (int ch = 0; ch < 2; ++ch) {
        auto& out = ch == 0 ? b.outLeft : b.outRight;
        const auto& in = ch == 0 ? b.inLeft : b.inRight;
        for (std::int32_t i = 0; i < frames; ++i) {
            switch (old) {
                case Old::Signal:
                    out[i] = 0.5f * signal(random);
                    break;
                case Old::Zero:
                    out[i] = 0.0f;
                    break;
                case Old::Subnormal:
                    out[i] = sign() * withBits(random() % 0x800000);
                    break;
                case Old::Huge:
                    out[i] = sign() * withBits((180 + random() % 70) << 23 | (random() & 0x7FFFFF));
                    break;
                case Old::Largest:
                    out[i] = sign() * std::numeric_limits<float>::max();
                    break;
                case Old::Cancelling: {
                    const float shaped =
                        tovrin::store(c.twoStage ? tovrin::shapeSample<2>(c, in[i]) : tovrin::shapeSample<1>(c, in[i]));
                    out[i] = -shaped;
                    break;
                }
            }
        }
    }
    return b;
}

// The block contents of the real-time benchmark (RealTimeBench.cpp), which the
// exactness tests run through every path as well. Accumulating, `ordinary` old outputs
// are 0.5 times a fresh draw of the class's own signal.
enum class Content {
    Ordinary,               // uniform signal in (-1, 1), old outputs ordinary
    OrdinaryOntoZero,       // the same onto zero old outputs
    Quiet,                  // magnitudes 2^-31 to 2^-23 (fade-outs, reverb tails), onto zero: a x
                            //   is exactly a midpoint in 1 of 5 (a = 1.25) or 1 of 3 (a = 1.5)
    QuietOntoOrdinary,      //   the same onto ordinary old outputs
    FewOpen1,               // in every 16 frames of a channel k frames whose linear term a x is
    FewOpen2,               //   exactly a float32 midpoint (a quiet input), ordinary signal in the
    FewOpen4,               //   others; onto zero
    FewOpen8,               //
    FewOpen1OntoOrdinary,   //   the same onto ordinary old outputs
    FewOpen2OntoOrdinary,   //
    FewOpen4OntoOrdinary,   //
    FewOpen8OntoOrdinary,   //
    NanOntoNan1,            // in every 16 frames of a channel k quiet NaN inputs onto NaN old
    NanOntoNan4,            //   outputs with another payload; ordinary signal onto ordinary old
    NanOntoNan8,            //   outputs in the others
    CancellingHalf,         // ordinary signal; every other old output the negated stored value
    MidpointAdjacent,       // ordinary signal; old outputs that put each sum near a midpoint
    MidpointAdjacentSmall,  //   the same with old outputs below half an ulp of the shaped value
    MidpointTie,            //   the same where the extended sum lands exactly on the midpoint
    FewBitsPcm16,           // n / 32768: 16-bit PCM
    FewBits8,               // n / 128: 8-bit values
    Mixed,                  // each sample ordinary, subnormal, zero, NaN, infinite, huge or quiet
    Alternating8,           // 8 frames of ordinary signal, 8 of subnormals, ...; onto subnormals
    NanMixed,               // each sample ordinary or a quiet NaN, at random, onto old outputs
                            //   drawn the same way: a NaN onto a NaN in a quarter of the lanes
    SubnormalMixed,         // each sample ordinary or subnormal, at random, onto old outputs
                            //   drawn the same way
    NonFinite,              // 16 frames of infinities, 16 of NaNs (any payload, quiet or
                            //   signalling), ...; onto ordinary, infinite and NaN old outputs
};

struct ContentClass {
    Content content;
    const char* name;
    bool accumulateOnly;  // the class is its old outputs: replacing, it is another class's block
};

inline constexpr ContentClass kContentClasses[] = {
    {Content::Ordinary, "ordinary", false},
    {Content::OrdinaryOntoZero, "ordinary+old_zero", true},
    {Content::Quiet, "quiet", false},
    {Content::QuietOntoOrdinary, "quiet+old_ordinary", true},
    {Content::FewOpen1, "few_open_1", false},
    {Content::FewOpen2, "few_open_2", false},
    {Content::FewOpen4, "few_open_4", false},
    {Content::FewOpen8, "few_open_8", false},
    {Content::FewOpen1OntoOrdinary, "few_open_1+old_ordinary", true},
    {Content::FewOpen2OntoOrdinary, "few_open_2+old_ordinary", true},
    {Content::FewOpen4OntoOrdinary, "few_open_4+old_ordinary", true},
    {Content::FewOpen8OntoOrdinary, "few_open_8+old_ordinary", true},
    {Content::NanOntoNan1, "nan_onto_nan_1", true},
    {Content::NanOntoNan4, "nan_onto_nan_4", true},
    {Content::NanOntoNan8, "nan_onto_nan_8", true},
    {Content::CancellingHalf, "cancelling_half", true},
    {Content::MidpointAdjacent, "midpoint_adjacent", true},
    {Content::MidpointAdjacentSmall, "midpoint_adjacent_small_old", true},
    {Content::MidpointTie, "midpoint_tie_old", true},
    {Content::FewBitsPcm16, "few_bits_pcm16", false},
    {Content::FewBits8, "few_bits_8bit", false},
    {Content::Mixed, "mixed", false},
    {Content::Alternating8, "alternating_8", false},
    {Content::NanMixed, "nan_mixed", true},
    {Content::SubnormalMixed, "subnormal_mixed", false},
    {Content::NonFinite, "non_finite", false},
};

inline const char* contentName(Content content) {
    for (const auto& entry : kContentClasses) {
        if (entry.content == content) return entry.name;
    }
    return "?";
}

// Whether the float32 product a x, worked out exactly in double (two 24-bit
// significands), lies exactly halfway between two float32s.
inline bool productIsMidpoint(float a, float x) {
    const double m = static_cast<double>(a) * static_cast<double>(x);
    const float f = static_cast<float>(m);
    if (f == 0.0f || !std::isfinite(f)) return false;
    const double halfUlp = std::ldexp(1.0, std::max(std::ilogb(f), -126) - 24);
    return std::fabs(static_cast<double>(f) - m) == halfUlp;
}

// Draws the samples of one class, in a fixed order from one seed, so that every
// program and every build makes the same blocks.
class ContentSource {
public:
    ContentSource(const DriveCoefficients& c, Content content) : c_(c), content_(content) {
        // a x is a midpoint when its significand has 25 bits, the last one set: a's odd
        // significand A times an odd n < 2^24 with n A in [2^24, 2^25).
        const float a = std::fabs(c.linear1);
        if (std::isfinite(a) && a > 0.0f) {
            int exponent = 0;
            auto odd = static_cast<std::uint32_t>(std::ldexp(std::frexp(a, &exponent), 24));
            while ((odd & 1) == 0) odd >>= 1;
            std::uint32_t low = ((1u << 24) + odd - 1) / odd;
            const std::uint32_t high = std::min(((1u << 25) - 1) / odd, (1u << 24) - 1);
            low |= 1;
            if (low <= high) {
                oddLow_ = low;
                oddCount_ = (high - low) / 2 + 1;
            }
        }
    }

    // `frames` frames of both channels and their old outputs.
    Buffers make(std::int32_t frames) {
        Buffers b;
        for (auto* channel : {&b.inLeft, &b.inRight, &b.outLeft, &b.outRight}) channel->resize(frames);
        makeChannel(b.inLeft, b.outLeft);
        makeChannel(b.inRight, b.outRight);
        return b;
    }

private:
    std::uint32_t draw() { return static_cast<std::uint32_t>(random_()); }
    float sign() { return (draw() & 1) ? -1.0f : 1.0f; }
    float ordinary() { return signal_(random_); }
    float subnormal() {
        const float s = sign();
        return s * withBits(1 + draw() % 0x7FFFFF);
    }
    // 2^-31 <= |x| < 2^-23, exponent and significand at random.
    float quiet() {
        const float s = sign();
        const std::uint32_t exponent = 96 + draw() % 8;
        return s * withBits(exponent << 23 | (draw() & 0x7FFFFF));
    }
    float quietNaN(std::uint32_t payload) {
        const float s = sign();
        return s * withBits(0x7FC00000u | payload);
    }
    std::uint32_t payload() { return 1 + draw() % 0x3FFFFF; }
    // A NaN of either sign and kind (quiet or signalling) with any payload.
    float anyNaN() {
        const std::uint32_t signBit = (draw() & 1) != 0 ? 0x80000000u : 0u;  // no arithmetic: it would quiet one
        const std::uint32_t quietBit = (draw() & 1) != 0 ? 0x00400000u : 0u;
        return withBits(signBit | 0x7F800000u | quietBit | payload());
    }
    float pcm16() { return static_cast<float>(static_cast<std::int32_t>(draw() % 65536) - 32768) / 32768.0f; }
    float bits8() { return static_cast<float>(static_cast<std::int32_t>(draw() % 256) - 128) / 128.0f; }

    // A quiet input whose linear term is exactly a midpoint; a plain quiet one where
    // stage 1's linear coefficient allows none (a power of two, not finite, zero).
    float midpointInput() {
        for (int attempt = 0; oddCount_ != 0 && attempt < 64; ++attempt) {
            const std::uint32_t n = oddLow_ + 2 * (draw() % oddCount_);
            const int binade = -31 + static_cast<int>(draw() % 8);
            const float s = sign();
            const float x = s * std::ldexp(static_cast<float>(n), binade - std::ilogb(static_cast<float>(n)));
            if (productIsMidpoint(c_.linear1, x)) return x;
        }
        return quiet();
    }

    Extended shaped(float x) const { return c_.twoStage ? shapeSample<2>(c_, x) : shapeSample<1>(c_, x); }

    // An old output o = float32(M - y), y the unrounded shaped value of x and M a float32
    // midpoint next to a target sum: the sum y + o misses M by the rounding of o, at most
    // half an ulp of o. With the target 0.5 s (s ordinary signal), o is as large as the sum
    // and the miss about uniform: a median 0.22 ulp of the sum, 1 % of the sums nearer than
    // 0.003 ulp (measured over 16384 sums at each of the four Drives). With the target y
    // itself, |o| is at most half an ulp of y and the miss below 2^-24 ulp of the sum (a
    // median 4e-9 ulp; 0.4 to 0.8 % of the sums exactly on the midpoint).
    float midpointAdjacentOld(float x, bool smallOld) {
        const Extended y = shaped(x);
        const float target = smallOld ? store(y) : 0.5f * ordinary();
        // Small: the midpoint on y's side of its rounding; else either neighbour's.
        const bool up = smallOld ? store(y - Extended(target)) > 0.0f : (draw() & 1) != 0;
        const float neighbour = std::nextafter(target, (up ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity());
        const Extended midpoint = (Extended(target) + Extended(neighbour)) * Extended(0.5f);
        return store(midpoint - y);
    }

    // An input and an old output as above (small), drawn until the reference's sum, in
    // the extended format, is the midpoint itself: ties to even decide it, and no vector
    // try can tell it from a sum just beside it. About 1 draw in 100 to 300 lands; after
    // kTieDraws the last pair is kept.
    void midpointTie(float& x, float& o) {
        constexpr int kTieDraws = 4096;
        for (int draws = 1;; ++draws) {
            x = ordinary();
            const Extended y = shaped(x);
            const float target = store(y);
            const bool up = store(y - Extended(target)) > 0.0f;
            const float neighbour =
                std::nextafter(target, (up ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity());
            const Extended midpoint = (Extended(target) + Extended(neighbour)) * Extended(0.5f);
            o = store(midpoint - y);
            if (y + Extended(o) == midpoint || draws == kTieDraws) return;
        }
    }

    // k distinct lanes of 16, as a mask.
    std::uint32_t chooseLanes(int k) {
        std::uint32_t lanes = 0;
        for (int chosen = 0; chosen < k;) {
            const std::uint32_t bit = 1u << (draw() % 16);
            if ((lanes & bit) != 0) continue;
            lanes |= bit;
            ++chosen;
        }
        return lanes;
    }

    int specialLanes() const {
        switch (content_) {
            case Content::FewOpen1:
            case Content::FewOpen1OntoOrdinary:
            case Content::NanOntoNan1:
                return 1;
            case Content::FewOpen2:
            case Content::FewOpen2OntoOrdinary:
                return 2;
            case Content::FewOpen4:
            case Content::FewOpen4OntoOrdinary:
            case Content::NanOntoNan4:
                return 4;
            case Content::FewOpen8:
            case Content::FewOpen8OntoOrdinary:
            case Content::NanOntoNan8:
                return 8;
            default:
                return 0;
        }
    }

    void makeChannel(std::vector<float>& in, std::vector<float>& old) {
        const int k = specialLanes();
        std::uint32_t lanes = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (i % 16 == 0) lanes = chooseLanes(k);
            const bool special = ((lanes >> (i % 16)) & 1) != 0;
            float& x = in[i];
            float& o = old[i];
            switch (content_) {
                case Content::Ordinary:
                    x = ordinary();
                    o = 0.5f * ordinary();
                    break;
                case Content::OrdinaryOntoZero:
                    x = ordinary();
                    o = 0.0f;
                    break;
                case Content::Quiet:
                    x = quiet();
                    o = 0.0f;
                    break;
                case Content::QuietOntoOrdinary:
                    x = quiet();
                    o = 0.5f * ordinary();
                    break;
                case Content::FewOpen1:
                case Content::FewOpen2:
                case Content::FewOpen4:
                case Content::FewOpen8:
                    x = special ? midpointInput() : ordinary();
                    o = 0.0f;
                    break;
                case Content::FewOpen1OntoOrdinary:
                case Content::FewOpen2OntoOrdinary:
                case Content::FewOpen4OntoOrdinary:
                case Content::FewOpen8OntoOrdinary:
                    x = special ? midpointInput() : ordinary();
                    o = 0.5f * ordinary();
                    break;
                case Content::NanOntoNan1:
                case Content::NanOntoNan4:
                case Content::NanOntoNan8:
                    if (special) {
                        const std::uint32_t inputPayload = payload();
                        std::uint32_t oldPayload = payload();
                        while (oldPayload == inputPayload) oldPayload = payload();
                        x = quietNaN(inputPayload);
                        o = quietNaN(oldPayload);
                    } else {
                        x = ordinary();
                        o = 0.5f * ordinary();
                    }
                    break;
                case Content::CancellingHalf:
                    x = ordinary();
                    o = i % 2 == 0 ? -store(shaped(x)) : 0.5f * ordinary();
                    break;
                case Content::MidpointAdjacent:
                case Content::MidpointAdjacentSmall:
                    x = ordinary();
                    o = midpointAdjacentOld(x, content_ == Content::MidpointAdjacentSmall);
                    break;
                case Content::MidpointTie:
                    midpointTie(x, o);
                    break;
                case Content::FewBitsPcm16:
                    x = pcm16();
                    o = 0.5f * pcm16();
                    break;
                case Content::FewBits8:
                    x = bits8();
                    o = 0.5f * bits8();
                    break;
                case Content::Mixed:
                    x = mixed();
                    o = 0.5f * ordinary();
                    break;
                case Content::Alternating8: {
                    x = (i / 8) % 2 == 0 ? ordinary() : subnormal();
                    const float s = sign();
                    o = s * withBits(draw() % 0x800000);
                    break;
                }
                case Content::NanMixed:
                    x = (draw() & 1) != 0 ? quietNaN(payload()) : ordinary();
                    o = (draw() & 1) != 0 ? quietNaN(payload()) : 0.5f * ordinary();
                    break;
                case Content::SubnormalMixed:
                    x = (draw() & 1) != 0 ? subnormal() : ordinary();
                    o = (draw() & 1) != 0 ? subnormal() : 0.5f * ordinary();
                    break;
                case Content::NonFinite:
                    x = (i / 16) % 2 == 0 ? sign() * std::numeric_limits<float>::infinity() : anyNaN();
                    switch (draw() % 4) {
                        case 0:
                            o = sign() * std::numeric_limits<float>::infinity();
                            break;
                        case 1:
                            o = anyNaN();
                            break;
                        default:
                            o = 0.5f * ordinary();
                    }
                    break;
            }
        }
    }

    float mixed() {
        switch (draw() % 7) {
            case 0:
                return ordinary();
            case 1:
                return subnormal();
            case 2:
                return sign() * 0.0f;
            case 3:
                return std::numeric_limits<float>::quiet_NaN();
            case 4:
                return sign() * std::numeric_limits<float>::infinity();
            case 5: {
                const float s = sign();
                const std::uint32_t exponent = 150 + draw() % 100;
                return s * withBits(exponent << 23 | (draw() & 0x7FFFFF));
            }
            default:
                return quiet();
        }
    }

    DriveCoefficients c_;
    Content content_;
    std::mt19937 random_{1234};
    std::uniform_real_distribution<float> signal_{-1.0f, 1.0f};
    std::uint32_t oddLow_ = 0, oddCount_ = 0;  // the odd n of a midpoint product; none when 0
};

// `frames` frames of `content` for the coefficients `c` (the midpoint and cancelling
// classes depend on the curve). Under ProcessingFloatingPointScope, so that the shaped
// values these classes are made from are the effect's.
inline Buffers makeContent(const DriveCoefficients& c, std::int32_t frames, Content content) {
    return ContentSource(c, content).make(frames);
}

}  // namespace tovrin::bench

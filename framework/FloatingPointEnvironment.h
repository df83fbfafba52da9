// The processor's floating-point control, as the effect needs it.
//
// Hosts hand us threads in every state: Windows threads start at 53-bit x87
// precision, many DAWs set flush-to-zero and denormals-are-zero on their audio
// threads, and some plug-ins change the loading thread's state when they load.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#define TOVRIN_HAS_X87 1
#else
#define TOVRIN_HAS_X87 0
#endif

#if defined(__SSE__) || defined(__x86_64__)
#define TOVRIN_HAS_MXCSR 1
#else
#define TOVRIN_HAS_MXCSR 0
#endif

#if defined(__aarch64__)
#define TOVRIN_HAS_FPCR 1
#else
#define TOVRIN_HAS_FPCR 0
#endif

// 32-bit ARM with a hard-float VFP unit (Debian's armhf).
#if defined(__arm__) && defined(__ARM_FP)
#define TOVRIN_HAS_FPSCR 1
#else
#define TOVRIN_HAS_FPSCR 0
#endif

namespace tovrin {

#if TOVRIN_HAS_FPCR
inline std::uint64_t readFpcr() noexcept {
    std::uint64_t word;
    __asm__ volatile("mrs %0, fpcr" : "=r"(word) : : "memory");
    return word;
}
inline void writeFpcr(std::uint64_t word) noexcept { __asm__ volatile("msr fpcr, %0" : : "r"(word) : "memory"); }
// AArch64: no exception traps, round to nearest, no flush-to-zero (FZ, FZ16), IEEE NaN
// propagation (DN clear), and none of the alternative behaviours (AH, FIZ, NEP).
constexpr std::uint64_t kProcessingFpcr = 0;
#endif

#if TOVRIN_HAS_FPSCR
inline std::uint32_t readFpscr() noexcept {
    std::uint32_t word;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(word) : : "memory");
    return word;
}
inline void writeFpscr(std::uint32_t word) noexcept { __asm__ volatile("vmsr fpscr, %0" : : "r"(word) : "memory"); }
// VFP: round to nearest (RMode 0), no flush-to-zero (FZ), IEEE NaN propagation (DN
// clear), no exception traps; the flags cleared.
constexpr std::uint32_t kProcessingFpscr = 0;
// FPSCR's status, not control: the condition flags N, Z, C, V (bits 28-31, written by
// every compare before they are read), the saturation flag QC (27) and the sticky
// exception flags IDC (7) and IXC to IOC (4-0). None changes a result or traps.
constexpr std::uint32_t kFpscrStatusBits = 0xF800009F;
#endif

#if TOVRIN_HAS_X87
inline std::uint16_t readX87ControlWord() noexcept {
    std::uint16_t word;
    __asm__ volatile("fnstcw %0" : "=m"(word) : : "memory");
    return word;
}
inline void writeX87ControlWord(std::uint16_t word) noexcept { __asm__ volatile("fldcw %0" : : "m"(word) : "memory"); }
inline std::uint16_t readX87StatusWord() noexcept {
    std::uint16_t word;
    __asm__ volatile("fnstsw %0" : "=m"(word) : : "memory");
    return word;
}

// The exception flags and their summary bits: the low byte of the status word.
constexpr std::uint16_t kX87ExceptionState = 0x00FF;

// Exception flags raised inside a scope, with the caller's control word back in
// place, would trap at the caller's next x87 instruction wherever the caller has
// that exception unmasked. In that case the caller's own exception state is put
// back; flags the caller keeps masked are only sticky status and stay as raised.
// Must run while the scope's own control word (all masked) is still loaded.
inline void restoreX87ExceptionState(std::uint16_t callerStatus, std::uint16_t callerControl) noexcept {
    const std::uint16_t raised = readX87StatusWord() & ~callerStatus & ~callerControl & 0x3F;
    if (raised == 0) return;
    // The 32-bit protected-mode environment: control, status and tag words, each in
    // a 4-byte slot, then the last instruction and operand pointers.
    std::uint16_t environment[14];
    __asm__ volatile("fnstenv %0" : "=m"(environment) : : "memory");
    environment[2] =
        static_cast<std::uint16_t>((environment[2] & ~kX87ExceptionState) | (callerStatus & kX87ExceptionState));
    __asm__ volatile("fldenv %0" : : "m"(environment) : "memory");
}
#endif

#if TOVRIN_HAS_MXCSR
inline std::uint32_t readMxcsr() noexcept {
    std::uint32_t word;
    __asm__ volatile("stmxcsr %0" : "=m"(word) : : "memory");
    return word;
}
inline void writeMxcsr(std::uint32_t word) noexcept { __asm__ volatile("ldmxcsr %0" : : "m"(word) : "memory"); }
// The six sticky exception flags (bits 0-5). They change no result, and a set flag
// never traps: an SSE exception traps only when an instruction raises it unmasked.
// Bit 6 above them is denormals-are-zero, a control bit.
constexpr std::uint32_t kMxcsrFlags = 0x3F;
#endif

// What a host receives of a float result. On 32-bit x86 the result travels in an x87
// register, and loading a signalling NaN there raises an invalid operation, which traps
// on a thread that unmasks it. The load quiets the NaN anyway; quieting it first, on the
// bits, gives the host exactly the same value without the exception. Elsewhere the
// value is returned unchanged.
inline float resultForHost(float value) noexcept {
#if defined(__i386__)
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const bool signallingNaN = (bits & 0x7FC00000u) == 0x7F800000u && (bits & 0x003FFFFFu) != 0;
    if (signallingNaN) return std::bit_cast<float>(bits | 0x00400000u);
#endif
    return value;
}

// x87 control word: all six exception masks (bits 0-5) and the low bit of the
// precision field (bit 8).
constexpr std::uint16_t kConstructionControlBits = 0x013F;

// Masks every x87 exception of the calling thread and raises 53-bit precision to
// 64-bit, leaving rounding and every other bit alone. Never undone. Does nothing
// on processors without an x87 unit.
inline void applyConstructionFloatingPointSetup() noexcept {
#if TOVRIN_HAS_X87
    writeX87ControlWord(static_cast<std::uint16_t>(readX87ControlWord() | kConstructionControlBits));
#endif
}

// x87: exceptions masked, 64-bit significand, round to nearest.
constexpr std::uint16_t kProcessingX87ControlWord = 0x037F;
// SSE: exceptions masked, round to nearest, no flush-to-zero, no denormals-are-zero.
constexpr std::uint32_t kProcessingMxcsr = 0x1F80;

// The calling thread's floating-point control words, as one value. A default one
// holds what the effect's arithmetic needs.
struct FloatingPointControl {
#if TOVRIN_HAS_X87
    std::uint16_t x87 = kProcessingX87ControlWord;
#endif
#if TOVRIN_HAS_MXCSR
    std::uint32_t mxcsr = kProcessingMxcsr;
#endif
#if TOVRIN_HAS_FPCR
    std::uint64_t fpcr = kProcessingFpcr;
#endif
#if TOVRIN_HAS_FPSCR
    std::uint32_t fpscr = kProcessingFpscr;
#endif

    static FloatingPointControl current() noexcept {
        FloatingPointControl control;
#if TOVRIN_HAS_X87
        control.x87 = readX87ControlWord();
#endif
#if TOVRIN_HAS_MXCSR
        control.mxcsr = readMxcsr();
#endif
#if TOVRIN_HAS_FPCR
        control.fpcr = readFpcr();
#endif
#if TOVRIN_HAS_FPSCR
        control.fpscr = readFpscr();
#endif
        return control;
    }

    void load() const noexcept {
#if TOVRIN_HAS_X87
        writeX87ControlWord(x87);
#endif
#if TOVRIN_HAS_MXCSR
        writeMxcsr(mxcsr);
#endif
#if TOVRIN_HAS_FPCR
        writeFpcr(fpcr);
#endif
#if TOVRIN_HAS_FPSCR
        writeFpscr(fpscr);
#endif
    }
};

// Puts the calling thread's control words back, bit for bit, when it ends: around
// code (a plug-in's loading, a processing block) that may change them.
class FloatingPointControlRestorer {
public:
    FloatingPointControlRestorer() noexcept : saved_(FloatingPointControl::current()) {}
    ~FloatingPointControlRestorer() { saved_.load(); }
    FloatingPointControlRestorer(const FloatingPointControlRestorer&) = delete;
    FloatingPointControlRestorer& operator=(const FloatingPointControlRestorer&) = delete;

    const FloatingPointControl& saved() const noexcept { return saved_; }

private:
    FloatingPointControl saved_;
};

// Which control words a scope covers. The scalar kernel and the coefficients need the
// x87 unit's on x86 (their arithmetic is x87 alone: nothing of it reads MXCSR), and on
// ARM FPCR or FPSCR; the vector kernel and its constants need MXCSR on x86, under the
// scalar part. A processing call that stays on the scalar kernel (a short block, a
// coefficient refresh without frames) then never touches MXCSR, whose reading alone
// costs about 5 ns on some processors.
enum FloatingPointParts : unsigned { kScalarArithmetic = 1, kVectorArithmetic = 2 };

// For the lifetime of the scope the calling thread computes exactly as the effect's
// arithmetic requires (the parts in `Parts`); the caller's control and status words are
// put back, bit for bit, when it ends. A word is written on entry only where it differs
// from what the arithmetic needs, and on exit only where it then differs from the
// caller's: a caller already in the processing state costs reads alone, unless the
// block raises an MXCSR or FPSCR flag the caller had clear. The "memory" clobbers keep
// every load and store of the block inside the scope.
// Audio thread: no allocation, no lock, a handful of instructions.
template <unsigned Parts>
class FloatingPointScope {
    static constexpr bool kScalar = (Parts & kScalarArithmetic) != 0;
    static constexpr bool kVector = (Parts & kVectorArithmetic) != 0;

public:
    FloatingPointScope() noexcept {
#if TOVRIN_HAS_X87
        if constexpr (kScalar) {
            callerX87_ = readX87ControlWord();
            wroteX87_ = callerX87_ != kProcessingX87ControlWord;
            if (wroteX87_) {
                if (unmasksAnX87Exception()) callerX87Status_ = readX87StatusWord();
                writeX87ControlWord(kProcessingX87ControlWord);
            }
        }
#endif
#if TOVRIN_HAS_MXCSR
        if constexpr (kVector) {
            callerMxcsr_ = readMxcsr();
            if ((callerMxcsr_ & ~kMxcsrFlags) != kProcessingMxcsr) writeMxcsr(kProcessingMxcsr);
        }
#endif
#if TOVRIN_HAS_FPCR
        if constexpr (kScalar) {
            callerFpcr_ = readFpcr();
            if (callerFpcr_ != kProcessingFpcr) writeFpcr(kProcessingFpcr);
        }
#endif
#if TOVRIN_HAS_FPSCR
        if constexpr (kScalar) {
            callerFpscr_ = readFpscr();
            if ((callerFpscr_ & ~kFpscrStatusBits) != kProcessingFpscr) writeFpscr(kProcessingFpscr);
        }
#endif
    }
    // Every word is read again and written back where it differs from the caller's.
    // The sticky flags of MXCSR and FPSCR, which the block raises, are such a
    // difference: the caller's flags come back, the block's vanish. The x87 control
    // word holds no flags and the block never writes it, so it goes back only where the
    // scope wrote it; the x87 exception state first, while the scope's own control word
    // (all masked) is still loaded.
    ~FloatingPointScope() {
#if TOVRIN_HAS_X87
        if constexpr (kScalar) {
            if (wroteX87_) {
                if (unmasksAnX87Exception()) restoreX87ExceptionState(callerX87Status_, callerX87_);
                writeX87ControlWord(callerX87_);
            }
        }
#endif
#if TOVRIN_HAS_MXCSR
        if constexpr (kVector) {
            if (readMxcsr() != callerMxcsr_) writeMxcsr(callerMxcsr_);
        }
#endif
#if TOVRIN_HAS_FPCR
        if constexpr (kScalar) {
            if (readFpcr() != callerFpcr_) writeFpcr(callerFpcr_);
        }
#endif
#if TOVRIN_HAS_FPSCR
        if constexpr (kScalar) {
            if (readFpscr() != callerFpscr_) writeFpscr(callerFpscr_);
        }
#endif
    }
    FloatingPointScope(const FloatingPointScope&) = delete;
    FloatingPointScope& operator=(const FloatingPointScope&) = delete;

private:
#if TOVRIN_HAS_X87
    // A caller that masks all six exceptions has nothing that could trap, so neither its
    // status word nor the block's flags need handling (restoreX87ExceptionState would
    // find nothing to do). A caller that unmasks one is always written on entry.
    bool unmasksAnX87Exception() const noexcept { return (callerX87_ & 0x3F) != 0x3F; }
    std::uint16_t callerX87_ = kProcessingX87ControlWord;
    std::uint16_t callerX87Status_ = 0;
    bool wroteX87_ = false;
#endif
#if TOVRIN_HAS_MXCSR
    std::uint32_t callerMxcsr_ = kProcessingMxcsr;
#endif
#if TOVRIN_HAS_FPCR
    std::uint64_t callerFpcr_ = kProcessingFpcr;
#endif
#if TOVRIN_HAS_FPSCR
    std::uint32_t callerFpscr_ = kProcessingFpscr;
#endif
};

// Everything the effect's arithmetic needs, scalar and vector.
using ProcessingFloatingPointScope = FloatingPointScope<kScalarArithmetic | kVectorArithmetic>;
// The scalar kernel's and the coefficients' part alone.
using ScalarProcessingScope = FloatingPointScope<kScalarArithmetic>;
// The vector kernel's part, inside a ScalarProcessingScope.
using VectorProcessingScope = FloatingPointScope<kVectorArithmetic>;

}  // namespace tovrin

/*
 * Opens a candidate plug-in file, follows its ELF headers from one table to the next and throws at
 * the first defect found. checkSharedObject() drives the checks; CheckedFile holds the descriptor
 * and the size that fstat gave, and the tables are measured against that size before they are
 * read. The order matters: the identification bytes come first, then class, byte order and
 * machine, and only after those the native Ehdr, Shdr and Phdr structures, whose layout matches
 * the file's only once these agree. Counts and offsets found in one header locate the next table.
 */
#include "tools/render/SharedObjectCheck.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace render {

namespace {

#if defined(__x86_64__)
constexpr unsigned kOwnMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned kOwnMachine = EM_386;
#elif defined(__aarch64__)
constexpr unsigned kOwnMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kOwnMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kOwnMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr unsigned kOwnMachine = EM_PPC64;
#elif defined(__powerpc__)
constexpr unsigned kOwnMachine = EM_PPC;
#elif defined(__s390x__)
constexpr unsigned kOwnMachine = EM_S390;
#else
#error "add this machine's EM_ value"
#endif

// x32 programs are 32-bit ELF files of the x86-64 machine, so the class follows the
// pointer size, not the machine.
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
// Compared separately from the machine, because values such as EM_ARM and EM_PPC64 serve both byte
// orders.
constexpr unsigned char kOwnData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Once class and byte order are known to be ours, the file's structures are read as
// this program's own.
using Ehdr = std::conditional_t<kOwnClass == ELFCLASS64, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<kOwnClass == ELFCLASS64, Elf64_Phdr, Elf32_Phdr>;
using Shdr = std::conditional_t<kOwnClass == ELFCLASS64, Elf64_Shdr, Elf32_Shdr>;

std::string machineName(unsigned machine) {
    switch (machine) {
        case EM_386:
            return "x86";
        case EM_X86_64:
            return "x86-64";
        case EM_AARCH64:
            return "ARM64";
        case EM_ARM:
            return "32-bit ARM";
        case EM_RISCV:
            return "RISC-V";
        case EM_PPC:
            return "PowerPC";
        case EM_PPC64:
            return "64-bit PowerPC";
        case EM_S390:
            return "s390";
        case EM_MIPS:
            return "MIPS";
        default:
            return "machine " + std::to_string(machine);
    }
}

// Expects a class already checked to be one of the two known values, since whatever is not
// ELFCLASS64 is called 32-bit. The byte order is added when it differs from this program's: on
// x86-64 a big-endian MIPS file reads "32-bit MIPS, big-endian".
std::string describe(unsigned char elfClass, unsigned char data, unsigned machine) {
    std::string text = elfClass == ELFCLASS64 ? "64-bit " : "32-bit ";
    text += machineName(machine);
    if (data != kOwnData) text += data == ELFDATA2MSB ? ", big-endian" : ", little-endian";
    return text;
}

// Called for types other than ET_DYN, which therefore has no case here. Type 0 falls through to
// "an ELF file of type 0".
std::string typeName(unsigned type) {
    switch (type) {
        case ET_EXEC:
            return "a program";
        case ET_REL:
            return "an object file (.o)";
        case ET_CORE:
            return "a core dump";
        default:
            return "an ELF file of type " + std::to_string(type);
    }
}

// offset + length <= size, without overflow.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // The first test keeps size - offset from wrapping. With size 100, offset 90 and length 10 fit
    // and length 11 does not; offset 2^64 - 1 with length 2 would add up to 1, but fails the first
    // test.
    return offset <= size && length <= size - offset;
}

// Owns the descriptor. Copying is deleted because two owners would close the same descriptor
// number twice.
class CheckedFile {
public:
    explicit CheckedFile(const std::string& path) : path_(path) {
        // O_NONBLOCK: a named pipe given as a plug-in must not hang the open.
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (descriptor_ < 0) throw ToolError("cannot load " + path + ": " + std::strerror(errno));
        struct stat status {};
        if (fstat(descriptor_, &status) != 0) fail(std::string("cannot read it: ") + std::strerror(errno));
        // Opening a directory read-only succeeds, so it has to be told apart here.
        if (S_ISDIR(status.st_mode)) fail("it is a directory, not a plug-in file");
        // Pipes and devices have no st_size that the later range checks could rely on.
        if (!S_ISREG(status.st_mode)) fail("not a regular file, so not a plug-in file");
        size_ = static_cast<std::uint64_t>(status.st_size);
    }
    ~CheckedFile() { ::close(descriptor_); }
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    std::uint64_t size() const { return size_; }

    // Being noreturn, it lets the code after a failed check assume that the check held.
    [[noreturn]] void fail(const std::string& reason) const { throw ToolError(path_ + ": " + reason); }

    // The part [offset, offset + length) of the file, which the caller has checked to
    // lie inside it.
    void read(std::uint64_t offset, void* target, std::size_t length) const {
        auto* bytes = static_cast<unsigned char*>(target);
        std::size_t done = 0;
        // pread may deliver less than asked for, so the loop continues at offset + done until the
        // whole range has arrived. A signal before any data gives EINTR and a retry.
        while (done < length) {
            const ssize_t got = pread(descriptor_, bytes + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail(std::string("cannot read it: ") + std::strerror(errno));
            // End of file inside a range that was checked against size_ means that the file was
            // shortened after fstat.
            if (got == 0) fail("the file shrank while it was read");
            done += static_cast<std::size_t>(got);
        }
    }

    // Fails unless [offset, offset + length) lies inside the file.
    void requireInside(const std::string& what, std::uint64_t offset, std::uint64_t length) const {
        if (fits(offset, length, size_)) return;
        // The sum is formed for the message alone, and guarded because it may wrap. Offset 4096
        // with length 1000 in a file of 5000 bytes reports an end at byte 5096.
        const std::string end = offset > UINT64_MAX - length ? "beyond 2^64" : std::to_string(offset + length);
        fail("incomplete or damaged shared library: its " + what + " ends at byte " + end + ", but the file has " +
             std::to_string(size_) + " bytes");
    }

private:
    std::string path_;
    int descriptor_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace

void checkSharedObject(const std::string& path) {
    // The descriptor is closed on return and also when a later check throws.
    const CheckedFile file(path);
    unsigned char ident[EI_NIDENT] = {};
    if (file.size() < SELFMAG) file.fail("not a shared library, so not a VST 2 plug-in");
    // A file of 4 to 15 bytes gives just its magic bytes. With the wrong magic it is then called
    // not a shared library; with the right one it goes on to the next check and is reported as
    // incomplete.
    file.read(0, ident, file.size() < EI_NIDENT ? SELFMAG : EI_NIDENT);
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) file.fail("not a shared library, so not a VST 2 plug-in");
    file.requireInside("ELF header identification", 0, EI_NIDENT);

    const unsigned char elfClass = ident[EI_CLASS], data = ident[EI_DATA];
    if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB) ||
        ident[EI_VERSION] != EV_CURRENT) {
        file.fail("damaged ELF header (class " + std::to_string(elfClass) + ", byte order " + std::to_string(data) +
                  ", version " + std::to_string(ident[EI_VERSION]) + ")");
    }
    // e_type and e_machine sit at the same place in both classes, in the file's byte order.
    constexpr std::uint64_t kMachineOffset = offsetof(Elf32_Ehdr, e_machine);
    static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
    // The offset is 18, so 20 bytes are enough to name the architecture. A foreign file gets that
    // message before its size is held against this program's own header size.
    file.requireInside("ELF header", 0, kMachineOffset + 2);
    unsigned char machineBytes[2];
    file.read(kMachineOffset, machineBytes, 2);
    // Assembled byte by byte, since the file's order may not be ours: 3E 00 in a little-endian
    // file gives 0x3E, which is EM_X86_64, and 00 08 in a big-endian one gives 8, EM_MIPS.
    const unsigned machine =
        data == ELFDATA2LSB ? machineBytes[0] | (machineBytes[1] << 8) : (machineBytes[0] << 8) | machineBytes[1];
    if (elfClass != kOwnClass || data != kOwnData || machine != kOwnMachine) {
        file.fail("built for another architecture (" + describe(elfClass, data, machine) + "; this program is " +
                  describe(kOwnClass, kOwnData, kOwnMachine) + ")");
    }
    // Linux libraries normally carry the SYSV value; linkers set the GNU one when a file uses GNU
    // extensions such as indirect functions.
    if (ident[EI_OSABI] != ELFOSABI_SYSV && ident[EI_OSABI] != ELFOSABI_GNU) {
        file.fail("built for another operating system (ELF OS/ABI " + std::to_string(ident[EI_OSABI]) + ")");
    }

    file.requireInside("ELF header", 0, sizeof(Ehdr));
    Ehdr header{};
    file.read(0, &header, sizeof header);
    if (header.e_type != ET_DYN) file.fail(typeName(header.e_type) + ", not a shared library");
    if (header.e_version != EV_CURRENT || header.e_ehsize != sizeof(Ehdr)) {
        file.fail("damaged ELF header (version " + std::to_string(header.e_version) + ", header size " +
                  std::to_string(header.e_ehsize) + ")");
    }

    // With more than 0xFFFF entries the counts move into the first section header.
    std::uint64_t sectionCount = header.e_shnum;
    std::uint64_t segmentCount = header.e_phnum;
    // The table is read and measured in steps of sizeof(Shdr), so another entry size would put
    // every entry after the first in the wrong place.
    if (header.e_shoff != 0 && header.e_shentsize != sizeof(Shdr)) {
        file.fail("damaged ELF header (section header size " + std::to_string(header.e_shentsize) + ")");
    }
    // A section count of 0 beside a table offset means that the real count is in sh_size of entry
    // 0; a segment count of PN_XNUM (0xFFFF) means that it is in sh_info. Entry 0 must lie inside
    // the file before either is taken.
    if (header.e_shoff != 0 && (sectionCount == 0 || segmentCount == PN_XNUM)) {
        file.requireInside("section header table", header.e_shoff, sizeof(Shdr));
        Shdr first{};
        file.read(header.e_shoff, &first, sizeof first);
        if (sectionCount == 0) sectionCount = first.sh_size;
        if (segmentCount == PN_XNUM) segmentCount = first.sh_info;
    } else if (segmentCount == PN_XNUM) {
        file.fail("damaged ELF header (extended segment count without section headers)");
    }

    // What the loader maps first: the program headers and the segments they describe.
    if (segmentCount == 0) file.fail("a shared library without program headers: nothing to load");
    if (header.e_phentsize != sizeof(Phdr)) {
        file.fail("damaged ELF header (program header size " + std::to_string(header.e_phentsize) + ")");
    }
    // Comes before the vector is sized, so a false count cannot ask for more memory than the file
    // has bytes. The count has at most 32 bits, so the product cannot overflow.
    file.requireInside("program header table", header.e_phoff, segmentCount * sizeof(Phdr));
    std::vector<Phdr> segments(static_cast<std::size_t>(segmentCount));
    file.read(header.e_phoff, segments.data(), segments.size() * sizeof(Phdr));
    bool loadable = false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Phdr& segment = segments[i];
        if (segment.p_type == PT_LOAD) {
            loadable = true;
            // The reverse is normal: memory beyond the file's bytes is zero-filled, as for .bss.
            if (segment.p_filesz > segment.p_memsz) {
                file.fail("damaged shared library: loadable segment " + std::to_string(i) +
                          " has more bytes in the file than in memory");
            }
        }
        // Every segment the file stores, loadable or not, must be there in full.
        if (segment.p_filesz == 0) continue;
        // Segments without file bytes, often PT_GNU_STACK, were passed over above. One at offset
        // 8192 with 1280 bytes ends at 9472, so a copy cut to 9000 bytes fails here.
        file.requireInside((segment.p_type == PT_LOAD ? "loadable segment " : "segment ") + std::to_string(i),
                           segment.p_offset, segment.p_filesz);
    }
    if (header.e_shoff != 0) {
        // Linkers usually put this table at the end of the file, so a cut copy can fail here
        // although its segments are complete. An offset of 0 means that there is no table, which
        // is accepted.
        file.requireInside("section header table", header.e_shoff, sectionCount * sizeof(Shdr));
    }
    if (!loadable) file.fail("a shared library without loadable segments: nothing to load");
}

}  // namespace render

// The plug-in file check before loading: real libraries damaged one field at a time,
// in-process, and cut copies of Tovrin.so given to the program, which must refuse
// each with one line instead of dying of SIGBUS in the loader.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "TestFiles.h"
#include "tools/render/SharedObjectCheck.h"
#include "tools/render/ToolError.h"

namespace render_test {
namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);

// A library's bytes with typed access to its header tables.
struct Image {
    // Neither at nor put checks an offset against the size of this string, so a damage step has to
    // finish its header reads and edits before it shortens the bytes.
    std::string bytes;

    // The value is copied out with memcpy because a table inside the string need not be aligned
    // for T. The caller guarantees that offset + sizeof(T) lies within the bytes.
    template <typename T>
    T at(std::uint64_t offset) const {
        T value{};
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    // Overwrites in place and does not grow the string, so the file size stays what it was and
    // only the described layout changes.
    template <typename T>
    void put(std::uint64_t offset, const T& value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }

    Ehdr header() const { return at<Ehdr>(0); }
    // Reads the whole header, lets `change` alter its copy and writes it back. Successive edits
    // therefore add up, each one seeing the result of the one before.
    void edit(const std::function<void(Ehdr&)>& change) {
        Ehdr h = header();
        change(h);
        put(0, h);
    }
    // Follows the current e_phoff, so a lookup after that field was edited goes to the new place.
    // Entries are spaced by sizeof(Phdr), not by e_phentsize: with e_phoff 64 and 56-byte entries,
    // segment 2 is at 64 + 2 * 56 = 176.
    std::uint64_t segmentOffset(std::size_t i) const { return header().e_phoff + i * sizeof(Phdr); }
    // Returns an index into the program header table, not a file offset; editSegment takes it as
    // it is.
    std::size_t firstLoadable() const {
        for (std::size_t i = 0; i < header().e_phnum; ++i) {
            if (at<Phdr>(segmentOffset(i)).p_type == PT_LOAD) return i;
        }
        throw std::runtime_error("no loadable segment");
    }
    void editSegment(std::size_t i, const std::function<void(Phdr&)>& change) {
        Phdr p = at<Phdr>(segmentOffset(i));
        change(p);
        put(segmentOffset(i), p);
    }
    // ELF reserves the first section header and keeps there the counts that do not fit into the
    // ELF header. This needs a section table: after dropSectionTable e_shoff is 0, and the edit
    // would land on the ELF header itself.
    void editFirstSection(const std::function<void(Shdr&)>& change) {
        Shdr s = at<Shdr>(header().e_shoff);
        change(s);
        put(header().e_shoff, s);
    }
    // Where the file's loadable segments end.
    std::uint64_t loadableEnd() const {
        // Uses p_filesz rather than p_memsz, since zero-filled memory at the end of a segment has
        // no bytes in the file. The maximum is taken over all entries, so their order does not
        // matter.
        std::uint64_t end = 0;
        for (std::size_t i = 0; i < header().e_phnum; ++i) {
            const Phdr p = at<Phdr>(segmentOffset(i));
            if (p.p_type == PT_LOAD) end = std::max<std::uint64_t>(end, p.p_offset + p.p_filesz);
        }
        return end;
    }
    void dropSectionTable() {
        // The table's bytes stay in the file; only the header stops referring to them. The file
        // size is unchanged, which CutPluginTest relies on when it computes the length first.
        edit([](Ehdr& h) { h.e_shoff = 0, h.e_shnum = 0, h.e_shstrndx = 0; });
    }
};

Image imageOf(const std::string& path) { return Image{readText(path)}; }

struct DamageCase {
    // Becomes the gtest parameter name, so it may hold only letters, digits and underscores and
    // must be unique within the suite.
    const char* title;
    std::function<void(Image&)> damage;
    const char* messagePart;  // empty: the file is accepted
};

class SharedObjectDamageTest : public testing::TestWithParam<DamageCase> {};

// Damages a fresh copy of the intact plug-in for each case and checks it through a real file. A
// refusal must be a ToolError that starts with the path, stays on one line and contains the
// expected words, so that a file refused for some other reason fails the test.
TEST_P(SharedObjectDamageTest, IsNamedInOneLine) {
    TemporaryDirectory dir;
    Image image = imageOf(TOVRIN_RECORDING_PLUGIN);
    GetParam().damage(image);
    const std::string path = dir.file("plugin.so");
    writeText(path, image.bytes);
    if (*GetParam().messagePart == '\0') {
        EXPECT_NO_THROW(render::checkSharedObject(path));
        return;
    }
    try {
        render::checkSharedObject(path);
        FAIL() << "accepted";
    } catch (const render::ToolError& error) {
        const std::string message = error.what();
        // rfind with start position 0 can match only at the very beginning, which makes this a
        // prefix test.
        EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().messagePart), std::string::npos) << message;
    }
}

#if defined(__x86_64__)
// Must differ from the machine the test is built for, or the OtherMachine case would leave the
// header valid.
constexpr unsigned kOtherMachine = EM_AARCH64;
#else
constexpr unsigned kOtherMachine = EM_X86_64;
#endif
// A 32-bit offset cannot pass 2^64.
constexpr const char* kWrappedTable =
    sizeof(void*) == 8 ? "program header table ends at byte beyond 2^64" : "program header table ends at byte";

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedObjectDamageTest,
    testing::Values(
        DamageCase{"Intact", [](Image&) {}, ""},
        DamageCase{"Empty", [](Image& i) { i.bytes.clear(); }, "not a shared library"},
        DamageCase{"NoElfMagic", [](Image& i) { i.bytes[1] = 'X'; }, "not a shared library"},
        DamageCase{"CutInTheIdentification", [](Image& i) { i.bytes.resize(10); },
                   "ELF header identification ends at byte 16, but the file has 10 bytes"},
        DamageCase{"CutInTheHeader", [](Image& i) { i.bytes.resize(40); }, "ELF header ends at byte"},
        DamageCase{"OtherClass", [](Image& i) { i.bytes[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64; },
                   "built for another architecture"},
        DamageCase{"OtherByteOrder",
                   [](Image& i) { i.bytes[EI_DATA] = i.bytes[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB; },
                   "built for another architecture"},
        DamageCase{"OtherMachine", [](Image& i) { i.edit([](Ehdr& h) { h.e_machine = kOtherMachine; }); },
                   "built for another architecture"},
        DamageCase{"UnknownClass", [](Image& i) { i.bytes[EI_CLASS] = 7; }, "damaged ELF header (class 7"},
        DamageCase{"OtherSystem", [](Image& i) { i.bytes[EI_OSABI] = ELFOSABI_FREEBSD; }, "another operating system"},
        DamageCase{"Program", [](Image& i) { i.edit([](Ehdr& h) { h.e_type = ET_EXEC; }); },
                   "a program, not a shared library"},
        DamageCase{"ObjectFile", [](Image& i) { i.edit([](Ehdr& h) { h.e_type = ET_REL; }); }, "an object file"},
        DamageCase{"WrongHeaderSize", [](Image& i) { i.edit([](Ehdr& h) { h.e_ehsize = 52; }); }, "header size 52"},
        DamageCase{"WrongProgramHeaderSize", [](Image& i) { i.edit([](Ehdr& h) { h.e_phentsize = 32; }); },
                   "program header size 32"},
        DamageCase{"NoProgramHeaders", [](Image& i) { i.edit([](Ehdr& h) { h.e_phnum = 0; }); },
                   "without program headers"},
        DamageCase{"ProgramHeadersBeyondTheEnd",
                   [](Image& i) {
                       const auto size = i.bytes.size();
                       // Leaves room for exactly one entry, so a table with two or more passes the
                       // end: in a file of 10000 bytes with 56-byte entries it starts at 9944, and
                       // the second entry would begin at 10000.
                       i.edit([size](Ehdr& h) { h.e_phoff = size - sizeof(Phdr); });
                   },
                   "program header table ends"},
        DamageCase{"ProgramHeaderOffsetThatWrapsAround",
                   [](Image& i) { i.edit([](Ehdr& h) { h.e_phoff = ~decltype(h.e_phoff){0} - 8; }); }, kWrappedTable},
        DamageCase{"SegmentBeyondTheEnd",
                   [](Image& i) {
                       const auto size = i.bytes.size();
                       i.editSegment(i.firstLoadable(), [size](Phdr& p) {
                           // Half of the 16 bytes lie outside: in a file of 10000 bytes the
                           // segment starts at 9992 and ends at 10008.
                           p.p_offset = size - 8, p.p_filesz = 16;
                           // Keeps the memory size at least as large as the new file size.
                           // Otherwise the segment could be refused for having more bytes in the
                           // file than in memory, which is a different case.
                           p.p_memsz = std::max<decltype(p.p_memsz)>(p.p_memsz, 16);
                       });
                   },
                   "loadable segment "},
        DamageCase{"SegmentOffsetThatWrapsAround",
                   [](Image& i) {
                       // In a 64-bit file the offset becomes 2^64 - 5, so adding a file size of 5
                       // or more wraps to a small number. A check that compared the wrapped sum
                       // with the file size would accept it.
                       i.editSegment(i.firstLoadable(), [](Phdr& p) { p.p_offset = ~decltype(p.p_offset){0} - 4; });
                   },
                   sizeof(void*) == 8 ? "ends at byte beyond 2^64" : "loadable segment "},
        DamageCase{"SegmentLargerInTheFileThanInMemory",
                   [](Image& i) { i.editSegment(i.firstLoadable(), [](Phdr& p) { p.p_memsz = p.p_filesz - 1; }); },
                   "more bytes in the file than in memory"},
        DamageCase{"CutJustShortOfTheLastSegment",
                   [](Image& i) {
                       // The section table goes first, because the cut may remove it too and its
                       // missing end could then be reported instead of the segment's.
                       i.dropSectionTable();
                       // loadableEnd is evaluated on the full image, before resize takes effect.
                       // With an end of 5000 the file keeps 4999 bytes.
                       i.bytes.resize(i.loadableEnd() - 1);
                   },
                   "loadable segment "},
        DamageCase{"WithoutSectionTableButComplete", [](Image& i) { i.dropSectionTable(); }, ""},
        DamageCase{"SectionTableBeyondTheEnd", [](Image& i) { i.bytes.resize(i.bytes.size() - 1); },
                   "section header table ends"},
        DamageCase{"WrongSectionHeaderSize", [](Image& i) { i.edit([](Ehdr& h) { h.e_shentsize = 20; }); },
                   "section header size 20"},
        // More than 0xFFFF entries: the counts live in the first section header.
        DamageCase{"ExtendedSectionCount",
                   [](Image& i) {
                       // Moves the true count to where ELF's extended numbering expects it, with
                       // e_shnum 0 as the marker. The count has to be read before the header edit
                       // clears it; the table described is the same, so the file stays valid.
                       const auto count = i.header().e_shnum;
                       i.editFirstSection([count](Shdr& s) { s.sh_size = count; });
                       i.edit([](Ehdr& h) { h.e_shnum = 0; });
                   },
                   ""},
        DamageCase{"ExtendedSectionCountTooLarge",
                   [](Image& i) {
                       // 2^20 entries of 64 bytes make a 64 MiB table in the 64-bit format, far
                       // more than the file is expected to hold.
                       i.editFirstSection([](Shdr& s) { s.sh_size = 1u << 20; });
                       i.edit([](Ehdr& h) { h.e_shnum = 0; });
                   },
                   "section header table ends"},
        DamageCase{"ExtendedSegmentCount",
                   [](Image& i) {
                       // For segments the marker is PN_XNUM in e_phnum, and the true count sits in
                       // sh_info of the first section header.
                       const auto count = i.header().e_phnum;
                       i.editFirstSection([count](Shdr& s) { s.sh_info = count; });
                       i.edit([](Ehdr& h) { h.e_phnum = PN_XNUM; });
                   },
                   ""},
        DamageCase{"ExtendedSegmentCountTooLarge",
                   [](Image& i) {
                       i.editFirstSection([](Shdr& s) { s.sh_info = 1u << 20; });
                       i.edit([](Ehdr& h) { h.e_phnum = PN_XNUM; });
                   },
                   "program header table ends"},
        DamageCase{"ExtendedSegmentCountWithoutSections",
                   [](Image& i) {
                       // PN_XNUM refers the reader to the first section header, which the header
                       // no longer locates, so the number of segments cannot be known.
                       i.dropSectionTable();
                       i.edit([](Ehdr& h) { h.e_phnum = PN_XNUM; });
                   },
                   "extended segment count without section headers"}),
    [](const auto& info) { return std::string(info.param.title); });

// --- the program on cut copies of Tovrin.so ----------------------------------------

struct CutCase {
    const char* title;
    // The length to keep, from the intact image.
    std::function<std::size_t(const Image&)> length;
    // Removes the section table from the header before the cut, so a refusal cannot rest on that
    // table's end and has to come from what remains.
    bool withoutSectionTable = false;
};

class CutPluginTest : public testing::TestWithParam<CutCase> {};

// Runs the real program in a child process, so a SIGBUS in the loader shows up as an exit code
// (128 + 7 = 135 where SIGBUS is 7) and does not end the test itself.
TEST_P(CutPluginTest, IsRefusedWithOneLineAndNoSignal) {
    TemporaryDirectory dir;
    Image image = imageOf(TOVRIN_PLUGIN_PATH);
    const std::size_t length = GetParam().length(image);
    if (GetParam().withoutSectionTable) image.dropSectionTable();
    // Proves that the case really cuts something: resize to a greater length would pad the file
    // with zeros instead.
    ASSERT_LT(length, image.bytes.size());
    image.bytes.resize(length);
    const std::string path = dir.file("cut.so");
    writeText(path, image.bytes);
    // A valid input of 200 zero samples, 100 stereo frames, so that the plug-in is the only file
    // with a reason to be refused.
    writeAudio(dir.file("in.wav"), Audio{2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(200)});
    // Both ways into the loader are tried on the same cut file: describing the plug-in and
    // rendering with it.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--info", "-p", path},
          std::vector<std::string>{"-p", path, dir.file("in.wav"), dir.file("out.wav")}}) {
        const ToolResult r = run(TOVRIN_RENDER_PATH, arguments);
        EXPECT_EQ(r.exitCode, 1) << "(129 and up: killed by a signal) " << r.err;
        EXPECT_EQ(r.err.rfind("tovrin-render: " + path + ": ", 0), 0u) << r.err;
        // The first newline must be the last character, which means exactly one finished line.
        // Empty output would pass here, since npos equals 0 - 1, so the prefix check above is
        // needed as well.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The lengths grow from nothing to one byte short, so the cut falls in the identification, the
// header, the tables, the segments and the end of the file. In the 64-bit format 32 bytes are half
// a header, and sizeof(Ehdr) keeps the header but none of the table after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CutPluginTest,
    testing::Values(CutCase{"Empty", [](const Image&) { return 0; }},
                    CutCase{"FourBytes", [](const Image&) { return 4; }},
                    CutCase{"HalfAHeader", [](const Image&) { return 32; }},
                    CutCase{"HeaderOnly", [](const Image&) { return sizeof(Ehdr); }},
                    CutCase{"ThousandBytes", [](const Image&) { return 1000; }},
                    CutCase{"ThousandBytesWithoutSectionTable", [](const Image&) { return 1000; }, true},
                    CutCase{"OnePage", [](const Image&) { return 4096; }},
                    CutCase{"Half", [](const Image& i) { return i.bytes.size() / 2; }},
                    CutCase{"WithinTheLastSegment", [](const Image& i) { return i.loadableEnd() - 1; }, true},
                    CutCase{"AllButOneByte", [](const Image& i) { return i.bytes.size() - 1; }}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace render_test

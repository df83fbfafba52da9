// The Ogg serial fix on streams libsndfile writes: same content, same bytes; pages
// that libogg still accepts; anything that is not one complete stream left alone.
#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "tools/render/OggSerial.h"

namespace render_test {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::uint32_t serialAt(const Bytes& bytes, std::size_t page) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes[page + 14 + static_cast<std::size_t>(i)];
    return value;
}

// The offsets of the pages, read from their headers.
std::vector<std::size_t> pageOffsets(const Bytes& bytes) {
    std::vector<std::size_t> pages;
    for (std::size_t at = 0; at + 27 <= bytes.size();) {
        pages.push_back(at);
        const std::size_t segments = bytes[at + 26];
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) length += bytes[at + 27 + i];
        at += length;
    }
    return pages;
}

class OggSerialTest : public testing::Test {
protected:
    // An Ogg Vorbis file as libsndfile writes it, with a serial from the clock.
    Bytes vorbis(std::uint32_t seed, const std::string& name) {
        Audio audio{2, 48000, SF_FORMAT_OGG | SF_FORMAT_VORBIS, noise(2 * 24000, seed, 0.5f)};
        writeAudio(dir.file(name), audio);
        return bytesOf(readText(dir.file(name)));
    }
    Audio decoded(const Bytes& bytes) {
        writeText(dir.file("decode.ogg"), textOf(bytes));
        return readAudio(dir.file("decode.ogg"));
    }
    TemporaryDirectory dir;
};

TEST_F(OggSerialTest, TheChecksumIsLiboggs) {
    // The CRC-32 with this polynomial, no reflection and a zero start has the check
    // value 0x765E7680 after a final inversion (CRC-32/CKSUM); Ogg leaves that out.
    const char* check = "123456789";
    EXPECT_EQ(render::oggChecksum(reinterpret_cast<const unsigned char*>(check), 9), ~0x765E7680u);
    // And every page libogg wrote carries the checksum computed with its field zeroed.
    Bytes stream = vorbis(1, "a.ogg");
    const std::vector<std::size_t> pages = pageOffsets(stream);
    ASSERT_GE(pages.size(), 3u);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const std::size_t end = p + 1 < pages.size() ? pages[p + 1] : stream.size();
        std::uint32_t stored = 0;
        std::memcpy(&stored, &stream[pages[p] + 22], 4);
        std::memset(&stream[pages[p] + 22], 0, 4);
        EXPECT_EQ(render::oggChecksum(&stream[pages[p]], end - pages[p]), le32toh(stored)) << "page " << p;
    }
}

TEST_F(OggSerialTest, TheSameContentGetsTheSameBytesAndStillDecodes) {
    Bytes first = vorbis(5, "first.ogg"), second = vorbis(5, "second.ogg");
    ASSERT_NE(first, second) << "libsndfile now gives both the same serial; the fix may be unneeded";
    const Audio before = decoded(first);
    ASSERT_TRUE(render::normaliseOggSerial(first));
    ASSERT_TRUE(render::normaliseOggSerial(second));
    EXPECT_EQ(first, second);
    // libogg drops pages whose checksum is wrong: the audio must come out whole.
    const Audio after = decoded(first);
    ASSERT_EQ(after.frames(), before.frames());
    EXPECT_EQ(bitsOf(after.samples), bitsOf(before.samples));
    // One serial in every page.
    for (const std::size_t page : pageOffsets(first)) EXPECT_EQ(serialAt(first, page), serialAt(first, 0));
    // Once fixed, a stream stays as it is.
    Bytes again = first;
    ASSERT_TRUE(render::normaliseOggSerial(again));
    EXPECT_EQ(again, first);
}

TEST_F(OggSerialTest, DifferentContentGetsADifferentSerialSoThatFilesCanBeChained) {
    Bytes a = vorbis(5, "a.ogg"), b = vorbis(6, "b.ogg");
    ASSERT_TRUE(render::normaliseOggSerial(a));
    ASSERT_TRUE(render::normaliseOggSerial(b));
    EXPECT_NE(serialAt(a, 0), serialAt(b, 0));
}

struct MalformedCase {
    const char* title;
    void (*damage)(Bytes&);
};

class OggSerialMalformedTest : public OggSerialTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(OggSerialMalformedTest, IsLeftAsItWas) {
    Bytes stream = vorbis(9, "in.ogg");
    GetParam().damage(stream);
    const Bytes before = stream;
    EXPECT_FALSE(render::normaliseOggSerial(stream));
    EXPECT_EQ(stream, before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OggSerialMalformedTest,
    testing::Values(MalformedCase{"Empty", [](Bytes& b) { b.clear(); }},
                    MalformedCase{"CutInTheLastPage", [](Bytes& b) { b.resize(b.size() - 1); }},
                    MalformedCase{"CutInAPageHeader", [](Bytes& b) { b.resize(pageOffsets(b)[1] + 20); }},
                    MalformedCase{"TrailingBytes", [](Bytes& b) { b.push_back(0); }},
                    MalformedCase{"AnotherStreamsPage", [](Bytes& b) { b[pageOffsets(b).back() + 14] ^= 1; }},
                    MalformedCase{"AnotherVersion", [](Bytes& b) { b[pageOffsets(b)[1] + 4] = 1; }},
                    MalformedCase{"NotOgg", [](Bytes& b) { b[0] = 'R', b[1] = 'I', b[2] = 'F', b[3] = 'F'; }}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace render_test

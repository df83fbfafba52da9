/*
 * Gives an in-memory Ogg stream a reproducible serial in two passes over its pages. The first pass
 * only reads: it walks from page to page by computed length, checks that they share one serial and
 * feeds them into a hash, so a rejected buffer is still unmodified. The second writes the hash
 * into each page as its serial and then renews the checksum, which covers the serial.
 */
#include "tools/render/OggSerial.h"

#include <array>
#include <cstring>

namespace render {

namespace {

constexpr std::size_t kHeaderSize = 27;  // up to and including the segment count
constexpr std::size_t kSerialOffset = 14;
constexpr std::size_t kChecksumOffset = 22;
constexpr std::size_t kSegmentCountOffset = 26;

constexpr std::array<std::uint32_t, 256> checksumTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        // For i = 1, seven shifts bring the bit to the top and the eighth drops it and applies the
        // polynomial, so entry 1 is 0x04C11DB7.
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kChecksumTable = checksumTable();

std::uint32_t readLittle32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void writeLittle32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The length of the page that starts at `offset`, or 0 when none does.
std::size_t pageLength(const std::vector<unsigned char>& bytes, std::size_t offset) {
    // The subtraction is unsigned, so `offset` must not exceed the size.
    if (bytes.size() - offset < kHeaderSize || std::memcmp(&bytes[offset], "OggS", 4) != 0 || bytes[offset + 4] != 0) {
        return 0;
    }
    const std::size_t segments = bytes[offset + kSegmentCountOffset];
    if (bytes.size() - offset - kHeaderSize < segments) return 0;
    std::size_t length = kHeaderSize + segments;
    // The body length is the sum of the segment table: two segments of 255 and 10 give 27 + 2 +
    // 265 = 294 bytes.
    for (std::size_t i = 0; i < segments; ++i) length += bytes[offset + kHeaderSize + i];
    return length <= bytes.size() - offset ? length : 0;
}

}  // namespace

std::uint32_t oggChecksum(const unsigned char* data, std::size_t length) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kChecksumTable[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

bool normaliseOggSerial(std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return false;
    // First pass: check the layout and hash the content (FNV-1a, 32 bits).
    std::vector<std::size_t> pages;
    std::uint32_t hash = 2166136261u;
    std::uint32_t serial = 0;
    for (std::size_t offset = 0; offset < bytes.size();) {
        const std::size_t length = pageLength(bytes, offset);
        if (length == 0) return false;
        const std::uint32_t pageSerial = readLittle32(&bytes[offset + kSerialOffset]);
        if (pages.empty()) serial = pageSerial;
        if (pageSerial != serial) return false;
        for (std::size_t i = 0; i < length; ++i) {
            const bool skipped =
                (i >= kSerialOffset && i < kSerialOffset + 4) || (i >= kChecksumOffset && i < kChecksumOffset + 4);
            // The old checksum depends on the old serial, so both count as zeros; otherwise the
            // clock's value would leak into the hash.
            hash = (hash ^ (skipped ? 0u : bytes[offset + i])) * 16777619u;
        }
        pages.push_back(offset);
        offset += length;
    }
    for (const std::size_t offset : pages) {
        unsigned char* page = &bytes[offset];
        writeLittle32(page + kSerialOffset, hash);
        // The checksum is defined over the page with this field zero, so clear it before
        // computing.
        writeLittle32(page + kChecksumOffset, 0);
        writeLittle32(page + kChecksumOffset, oggChecksum(page, pageLength(bytes, offset)));
    }
    return true;
}

}  // namespace render

// libsndfile numbers every Ogg stream it writes with a serial drawn from the clock, so
// that the same render would give different bytes each time. This gives the stream a
// serial derived from its own content instead.
#pragma once

#include <cstdint>
#include <vector>

namespace render {

// When `bytes` are a sequence of complete Ogg pages of one logical stream, sets every
// page's serial to a hash of the pages (with serial and checksum fields left out),
// recomputes each page's checksum and returns true: the same stream content always
// gets the same bytes, and different content almost surely a different serial, so
// that such files can still be chained. Otherwise returns false and leaves `bytes` as
// they were.
bool normaliseOggSerial(std::vector<unsigned char>& bytes);

// The Ogg page checksum: CRC-32 with the polynomial 0x04C11DB7, most significant bit
// first, starting from 0, no final inversion.
std::uint32_t oggChecksum(const unsigned char* data, std::size_t length);

}  // namespace render

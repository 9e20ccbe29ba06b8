#pragma once
// CRC-32 of the zlib / IEEE 802.3 polynomial, as zlib computes it: the
// file system's tables and records, device program archives and every image
// uploaded to the instrument carry it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <zlib.h>

namespace checksum {

// The CRC of `length` bytes at `data`, continuing from `crc` (0 to start).
inline std::uint32_t crc32(const void* data, std::size_t length, std::uint32_t crc = 0)
{
    const auto* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    // zlib takes lengths as uInt: large buffers go in pieces.
    while (length > 0) {
        auto piece = static_cast<uInt>(std::min<std::size_t>(length, std::size_t(1) << 30));
        c = ::crc32(c, p, piece);
        p += piece;
        length -= piece;
    }
    return static_cast<std::uint32_t>(c);
}

inline std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0)
{
    return crc32(bytes.data(), bytes.size(), crc);
}

// The CRC of A followed by B from the CRC of A, the CRC of B and B's length
// (below 2 GiB): a table kept in pieces gets its CRC without reading every
// byte again.
inline std::uint32_t combine_crc32(std::uint32_t a, std::uint32_t b, std::uint32_t length_b)
{
    return static_cast<std::uint32_t>(::crc32_combine(a, b, static_cast<z_off_t>(length_b)));
}

} // namespace checksum

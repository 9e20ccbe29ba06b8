#include "protocol/framing.hpp"

#include <cstring>

namespace framing {

scan_result scan(const std::uint8_t* buffer, std::size_t fill)
{
    scan_result r;
    if (fill < 5)
        return r;
    r.length_field = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
    std::uint64_t size;
    if (r.length_field == kExtended) {
        if (fill < 9)
            return r;
        std::uint32_t length = std::uint32_t(buffer[4]) | (std::uint32_t(buffer[5]) << 8) |
                               (std::uint32_t(buffer[6]) << 16) | (std::uint32_t(buffer[7]) << 24);
        // 64-bit sum: a 32-bit length near 4 GiB must not wrap into a small frame.
        size = std::uint64_t(length) + 9;
        if (size > kMaxFrame) {
            r.what = verdict::drop_byte;
            return r;
        }
        r.payload_offset = 8;
        r.payload_length = length;
    } else {
        size = std::uint64_t(r.length_field) + 5;
        r.payload_offset = 4;
        r.payload_length = r.length_field;
    }
    if (fill < size)
        return r;
    if (buffer[size - 1] != kTrailer) {
        r.what = verdict::drop_byte;
        return r;
    }
    r.what = verdict::frame;
    r.size = static_cast<std::size_t>(size);
    return r;
}

scan_result find_frame(std::uint8_t* buffer, std::size_t* fill)
{
    // Dropped bytes are only counted here and shifted out once, so a long run
    // of garbage costs one move instead of one per byte.
    std::size_t skip = 0;
    scan_result r;
    for (;;) {
        r = scan(buffer + skip, *fill - skip);
        if (r.what != verdict::drop_byte)
            break;
        ++skip;
    }
    if (skip > 0) {
        std::memmove(buffer, buffer + skip, *fill - skip);
        *fill -= skip;
    }
    return r;
}

void consume(std::uint8_t* buffer, std::size_t* fill, std::size_t size)
{
    if (size >= *fill) {
        *fill = 0;
        return;
    }
    std::memmove(buffer, buffer + size, *fill - size);
    *fill -= size;
}

} // namespace framing

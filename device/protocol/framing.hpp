#pragma once
// Finding request frames in a receive buffer. Pure logic, no I/O, so the
// control thread and the tests share exactly the same cutting rules.
//
// Request frame: code, tag, u16 length, payload, trailer 0xAA. A length of
// 0xFFFF announces the extended form: u32 length at offset 4, payload at 8.
// A frame never exceeds kMaxFrame bytes; a frame that cannot be valid costs
// one byte of resynchronisation.
#include <cstddef>
#include <cstdint>

#include "common/protocol/frame.hpp"

namespace framing {

using protocol::kExtended;
using protocol::kMaxFrame;
using protocol::kTrailer;

enum class verdict {
    need_more, // no decision possible until more bytes arrive
    drop_byte, // the first byte cannot start a frame
    frame,     // a complete frame starts at the first byte
};

struct scan_result {
    verdict what = verdict::need_more;
    std::size_t size = 0;           // whole frame, header to trailer
    std::size_t payload_offset = 0; // 4 or 8
    std::size_t payload_length = 0;
    std::uint16_t length_field = 0; // the raw 16-bit length field
};

// Decides what the first bytes of `buffer` (holding `fill` bytes) are.
scan_result scan(const std::uint8_t* buffer, std::size_t fill);

// Drops leading bytes until a complete frame starts at buffer[0] or no
// decision is possible yet, and compacts the buffer once. Returns the frame
// (what == frame) or need_more.
scan_result find_frame(std::uint8_t* buffer, std::size_t* fill);

// Removes the first `size` bytes (a handled frame) from the buffer.
void consume(std::uint8_t* buffer, std::size_t* fill, std::size_t size);

} // namespace framing

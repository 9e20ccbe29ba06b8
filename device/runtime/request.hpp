#pragma once
// The command the control thread is carrying out, as the error queue stamps
// it: the reply header as it stands while the handler runs (code, tag, and
// the length field still holding the previous reply's length). The
// dispatcher sets it before each handler; QueError reads it on any thread.
#include <atomic>
#include <cstdint>

struct current_request {
    std::uint8_t code = 0;
    std::uint8_t tag = 0;
    std::uint16_t length = 0;

    // The header word as it goes on the wire (little-endian), "%08X" in a stamp.
    constexpr std::uint32_t header() const
    {
        return std::uint32_t(code) | std::uint32_t(tag) << 8 | std::uint32_t(length) << 16;
    }
};

void set_current_request(current_request request);
current_request get_current_request();

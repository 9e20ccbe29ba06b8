// The command being carried out, one word so any thread reads it whole.
#include "runtime/request.hpp"

namespace {
std::atomic<std::uint32_t> current{0};
} // namespace

void set_current_request(current_request request) { current = request.header(); }

current_request get_current_request()
{
    std::uint32_t word = current;
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint16_t>(word >> 16)};
}

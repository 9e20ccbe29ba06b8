#pragma once
// Bytes built field by field with the protocol's writer (little-endian,
// packed), for the replies and messages a test answers as an instrument.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/protocol/bytes.hpp"

namespace hosttest {

class WireBytes {
public:
    WireBytes() = default;
    // Starts with `start`, then what is added.
    explicit WireBytes(const std::vector<std::uint8_t>& start) { out_.bytes(start); }

    WireBytes& u8(std::uint8_t v) { return add(v); }
    WireBytes& u16(std::uint16_t v) { return add(v); }
    WireBytes& u32(std::uint32_t v) { return add(v); }
    WireBytes& u64(std::uint64_t v) { return add(v); }
    WireBytes& f32(float v)
    {
        out_.f32(v);
        return *this;
    }
    WireBytes& str(std::string_view s)
    {
        out_.text(s);
        return *this;
    }
    // The bytes so far.
    std::vector<std::uint8_t> b() const
    {
        const auto w = out_.written();
        return {w.begin(), w.end()};
    }

private:
    template <typename T> WireBytes& add(T v)
    {
        out_.put(v);
        return *this;
    }
    protocol::byte_writer out_;
};

} // namespace hosttest

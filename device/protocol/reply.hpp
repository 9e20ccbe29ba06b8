#pragma once
// A handler's reply, written field by field into the shared transmit buffer
// after the 4-byte header. Every write is checked against the room a reply
// frame has: one that does not fit writes nothing and fails the reply, so
// length() returns -1 and the command answers 0x7F. Fields are
// little-endian and packed.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "protocol/control.hpp"

class reply_writer {
public:
    // Header, then the payload, then the trailer byte.
    static constexpr std::size_t kRoom = kMaxFrame - 5;

    template <typename T> reply_writer& put(T value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        static_assert(std::endian::native == std::endian::little, "fields are little-endian");
        if (std::uint8_t* p = reserve(sizeof(T)))
            std::memcpy(p, &value, sizeof(T));
        return *this;
    }
    reply_writer& bytes(const void* data, std::size_t n)
    {
        if (std::uint8_t* p = reserve(n); p && n)
            std::memcpy(p, data, n);
        return *this;
    }
    reply_writer& bytes(std::span<const std::uint8_t> data) { return bytes(data.data(), data.size()); }
    reply_writer& text(std::string_view s) { return bytes(s.data(), s.size()); }
    // Room for `n` bytes that a callee fills in place (a metadata record, an
    // error message, a calibration record); null when they do not fit.
    std::uint8_t* reserve(std::size_t n)
    {
        if (failed_ || n > kRoom - used_) {
            failed_ = true;
            return nullptr;
        }
        std::uint8_t* p = tx_buffer + 4 + used_;
        used_ += n;
        return p;
    }
    // Gives back the last `n` reserved bytes that were not used.
    void unreserve(std::size_t n) { used_ -= std::min(n, used_); }

    std::size_t size() const { return used_; }
    // What the handler returns: the payload length, or -1 when a write failed.
    int length() const { return failed_ ? -1 : static_cast<int>(used_); }

private:
    std::size_t used_ = 0;
    bool failed_ = false;
};

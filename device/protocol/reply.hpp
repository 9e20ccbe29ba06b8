#pragma once
// A handler's reply, written field by field into the shared transmit buffer
// after the 4-byte header with the protocol's length-checked writer. A write
// that does not fit the room a reply frame has writes nothing and fails the
// reply, so length() returns -1 and the command answers 0x7F. Fields are
// little-endian and packed.
#include <cstddef>
#include <span>
#include <string_view>

#include "common/protocol/bytes.hpp"
#include "protocol/control.hpp"

class reply_writer {
public:
    // Header, then the payload, then the trailer byte.
    static constexpr std::size_t kRoom = kMaxFrame - 5;

    reply_writer() : out_(std::span<std::uint8_t>(tx_buffer + 4, kRoom)) {}

    template <typename T> reply_writer& put(T value)
    {
        out_.put(value);
        return *this;
    }
    reply_writer& bytes(const void* data, std::size_t n)
    {
        out_.bytes(data, n);
        return *this;
    }
    reply_writer& bytes(std::span<const std::uint8_t> data) { return bytes(data.data(), data.size()); }
    reply_writer& text(std::string_view s) { return bytes(s.data(), s.size()); }
    // Writes a layout of the protocol (common/protocol/layouts.hpp).
    template <typename Layout> reply_writer& put_layout(const Layout& layout)
    {
        layout.encode(out_);
        return *this;
    }
    // Room for `n` bytes that a callee fills in place (a metadata record, an
    // error message, a calibration record); null when they do not fit.
    std::uint8_t* reserve(std::size_t n) { return out_.reserve(n); }
    // Gives back the last `n` reserved bytes that were not used.
    void unreserve(std::size_t n) { out_.unreserve(n); }

    std::size_t size() const { return out_.size(); }
    // What the handler returns: the payload length, or -1 when a write failed.
    int length() const { return out_.ok() ? static_cast<int>(out_.size()) : -1; }

private:
    protocol::byte_writer out_;
};

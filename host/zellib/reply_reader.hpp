#pragma once
// Reading a command reply with the protocol's length-checked reader: the
// 4-byte reply header (code, tag, u16 length) and then the fields of the
// payload, little-endian, in order. Every shortfall fails with "Unexpected
// end of buffer". Requests are built with the protocol's writer
// (RequestWriter).
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/bytes.hpp"
#include "exception_format.hpp"

class ReplyReader {
public:
    // Requires the 4 header bytes; the cursor starts after them.
    explicit ReplyReader(std::span<const std::uint8_t> reply) : in_(reply)
    {
        in_.skip(4);
        check();
    }

    std::size_t remaining() const { return in_.left(); }
    std::size_t position() const { return in_.position(); }

    std::uint8_t u8() { return checked(in_.u8()); }
    std::uint16_t u16() { return checked(in_.u16()); }
    std::uint32_t u32() { return checked(in_.u32()); }
    std::uint64_t u64() { return checked(in_.u64()); }
    std::int32_t i32() { return checked(in_.i32()); }
    float f32() { return checked(in_.f32()); }
    // A layout of the protocol (common/protocol/layouts.hpp).
    template <typename Layout> Layout layout() { return checked(Layout::decode(in_)); }

    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        const auto b = checked(in_.bytes(n));
        return {b.begin(), b.end()};
    }
    std::string text(std::size_t n)
    {
        const auto b = checked(in_.bytes(n));
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }
    std::vector<std::uint8_t> rest() { return bytes(remaining()); }

    // The bytes up to the first NUL, or to the end if there is none; the
    // cursor stops at that NUL.
    std::string string_to_end()
    {
        const auto left = in_.peek();
        std::size_t end = 0;
        while (end < left.size() && left[end] != 0) ++end;
        return text(end);
    }

    // The bytes before the next `separator`; the cursor moves past it.
    std::string string_until(std::string_view separator)
    {
        const auto left = in_.peek();
        std::string_view rest(reinterpret_cast<const char*>(left.data()), left.size());
        std::size_t at = rest.find(separator);
        if (at == std::string_view::npos)
            throw ExceptionFormat("Could not find seperator {} in returned buffer", separator);
        std::string out(rest.substr(0, at));
        in_.skip(at + separator.size());
        return out;
    }

    void skip(std::size_t n)
    {
        in_.skip(n);
        check();
    }

    // Skips padding up to the next multiple of `n` bytes, when the reply is
    // that long.
    void align(std::size_t n)
    {
        std::size_t next = (position() + n - 1) / n * n;
        if (next <= in_.size()) in_.seek(next);
    }

private:
    void check() const
    {
        if (!in_.ok()) throw ExceptionFormat("Unexpected end of buffer");
    }
    template <typename T> T checked(T value) const
    {
        check();
        return value;
    }

    protocol::byte_reader in_;
};

// Building a request payload field by field, little-endian.
using RequestWriter = protocol::byte_writer;

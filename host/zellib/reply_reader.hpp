#pragma once
// Bounds-checked reading of a command reply: the 4-byte reply header (code,
// tag, u16 length) and then the fields of the payload, little-endian, in
// order. Every shortfall fails with "Unexpected end of buffer".
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exception_format.hpp"

class ReplyReader {
public:
    // Requires the 4 header bytes; the cursor starts after them.
    explicit ReplyReader(std::span<const std::uint8_t> reply) : data_(reply)
    {
        need(4);
        pos_ = 4;
    }

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }

    std::uint8_t u8()
    {
        need(1);
        return data_[pos_++];
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take_le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take_le(4)); }
    std::uint64_t u64() { return take_le(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    float f32()
    {
        std::uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }

    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        need(n);
        std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                      data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return out;
    }
    std::string text(std::size_t n)
    {
        need(n);
        std::string out(reinterpret_cast<const char*>(data_.data() + pos_), n);
        pos_ += n;
        return out;
    }
    std::vector<std::uint8_t> rest() { return bytes(remaining()); }

    // The bytes up to the first NUL, or to the end if there is none; the
    // cursor stops at that NUL.
    std::string string_to_end()
    {
        std::size_t end = pos_;
        while (end < data_.size() && data_[end] != 0) ++end;
        std::string out(reinterpret_cast<const char*>(data_.data() + pos_), end - pos_);
        pos_ = end;
        return out;
    }

    // The bytes before the next `separator`; the cursor moves past it.
    std::string string_until(std::string_view separator)
    {
        std::string_view rest(reinterpret_cast<const char*>(data_.data() + pos_), remaining());
        std::size_t at = rest.find(separator);
        if (at == std::string_view::npos)
            throw ExceptionFormat("Could not find seperator {} in returned buffer", separator);
        std::string out(rest.substr(0, at));
        pos_ += at + separator.size();
        return out;
    }

    void skip(std::size_t n)
    {
        need(n);
        pos_ += n;
    }

    // Skips padding up to the next multiple of `n` bytes, when the reply is
    // that long.
    void align(std::size_t n)
    {
        std::size_t next = (pos_ + n - 1) / n * n;
        if (next <= data_.size()) pos_ = next;
    }

private:
    void need(std::size_t n) const
    {
        if (data_.size() - pos_ < n) throw ExceptionFormat("Unexpected end of buffer");
    }
    std::uint64_t take_le(std::size_t n)
    {
        need(n);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Building a request payload field by field, little-endian.
class RequestWriter {
public:
    explicit RequestWriter(std::size_t size) { out_.reserve(size); }
    RequestWriter& u8(std::uint8_t v)
    {
        out_.push_back(v);
        return *this;
    }
    RequestWriter& u16(std::uint16_t v) { return le(v, 2); }
    RequestWriter& u32(std::uint32_t v) { return le(v, 4); }
    RequestWriter& i32(std::int32_t v) { return le(static_cast<std::uint32_t>(v), 4); }
    RequestWriter& u64(std::uint64_t v) { return le(v, 8); }
    RequestWriter& bytes(std::span<const std::uint8_t> b)
    {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    RequestWriter& text(std::string_view s)
    {
        out_.insert(out_.end(), s.begin(), s.end());
        return *this;
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    RequestWriter& le(std::uint64_t v, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    std::vector<std::uint8_t> out_;
};

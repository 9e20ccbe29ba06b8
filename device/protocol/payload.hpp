#pragma once
// A request payload read field by field. Every read is checked against what
// is left: a read past the end takes nothing, yields zeros and marks the
// reader failed, so a handler (or a fuzz target) never reads outside the
// payload however short it is. Fields are little-endian and packed.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

class payload_reader {
public:
    explicit payload_reader(std::span<const std::uint8_t> payload) : payload_(payload) {}

    std::size_t size() const { return payload_.size(); }
    std::size_t left() const { return payload_.size() - at_; }
    // No read has gone past the end.
    bool ok() const { return ok_; }

    // The next field of type T.
    template <typename T> T get()
    {
        static_assert(std::is_trivially_copyable_v<T>);
        static_assert(std::endian::native == std::endian::little, "fields are little-endian");
        T value{};
        if (auto b = take(sizeof(T)); !b.empty())
            std::memcpy(&value, b.data(), sizeof(T));
        return value;
    }
    // The next `n` bytes (empty, and failed, when fewer are left).
    std::span<const std::uint8_t> bytes(std::size_t n) { return take(n); }
    // Everything left, at most `limit` bytes.
    std::span<const std::uint8_t> rest(std::size_t limit = SIZE_MAX) { return take(std::min(left(), limit)); }
    std::string_view text(std::size_t limit = SIZE_MAX)
    {
        auto b = rest(limit);
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }

private:
    std::span<const std::uint8_t> take(std::size_t n)
    {
        if (!ok_ || n > left()) {
            ok_ = false;
            return {};
        }
        auto b = payload_.subspan(at_, n);
        at_ += n;
        return b;
    }

    std::span<const std::uint8_t> payload_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

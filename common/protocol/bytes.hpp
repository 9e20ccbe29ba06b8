#pragma once
// Fields on the wire, little-endian and packed, read and written with every
// access checked against the bytes there are. A read past the end takes
// nothing, yields zeros and marks the reader failed; a write past the room
// writes nothing and marks the writer failed. So no caller (a command
// handler, a decoder of a reply, a fuzz target) ever reads or writes outside
// its buffer however short or long the message is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace protocol {

// Little-endian loads and stores of raw memory the caller has checked.
inline std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_u32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

namespace detail {

template <typename T, bool = std::is_enum_v<T>> struct bits_of {
    using type = std::make_unsigned_t<T>;
};
template <typename T> struct bits_of<T, true> {
    using type = std::make_unsigned_t<std::underlying_type_t<T>>;
};

// Integers, enumerations, floats and packed structs of them are copied as
// the little-endian bytes they are on every side of the link.
template <typename T> T from_bytes(const std::uint8_t* p)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        using U = typename bits_of<T>::type;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        return static_cast<T>(static_cast<U>(v));
    } else {
        T value;
        std::memcpy(&value, p, sizeof(T));
        return value;
    }
}

template <typename T> void to_bytes(std::uint8_t* p, T value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        using U = typename bits_of<T>::type;
        const auto v = static_cast<std::uint64_t>(static_cast<U>(value));
        for (std::size_t i = 0; i < sizeof(T); ++i)
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    } else {
        std::memcpy(p, &value, sizeof(T));
    }
}

} // namespace detail

// Reads a message field by field from the front.
class byte_reader {
public:
    explicit byte_reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    std::size_t left() const { return bytes_.size() - at_; }
    std::size_t position() const { return at_; }
    // No read has gone past the end.
    bool ok() const { return ok_; }

    // The next field of type T (zero when it is not all there).
    template <typename T> T get()
    {
        auto b = take(sizeof(T));
        return b.empty() ? T{} : detail::from_bytes<T>(b.data());
    }
    std::uint8_t u8() { return get<std::uint8_t>(); }
    std::uint16_t u16() { return get<std::uint16_t>(); }
    std::uint32_t u32() { return get<std::uint32_t>(); }
    std::uint64_t u64() { return get<std::uint64_t>(); }
    std::int32_t i32() { return get<std::int32_t>(); }
    float f32()
    {
        const std::uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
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
    // The bytes left, without taking them.
    std::span<const std::uint8_t> peek() const { return bytes_.subspan(at_); }
    void skip(std::size_t n) { take(n); }
    // Moves the cursor to `position` (at most the end).
    void seek(std::size_t position) { at_ = std::min(position, bytes_.size()); }

private:
    std::span<const std::uint8_t> take(std::size_t n)
    {
        if (!ok_ || n > left()) {
            ok_ = false;
            return {};
        }
        auto b = bytes_.subspan(at_, n);
        at_ += n;
        return b;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Writes a message field by field: into a fixed buffer the caller owns (the
// device program's transmit buffer), or into a vector of its own that grows
// up to `limit` bytes (a request a PC program sends).
class byte_writer {
public:
    // Grows as needed, up to `limit` bytes; `reserve` bytes allocated first.
    explicit byte_writer(std::size_t reserve = 0, std::size_t limit = SIZE_MAX) : room_(limit)
    {
        own_.reserve(std::min(reserve, limit));
    }
    // Writes into `room`, never beyond it.
    explicit byte_writer(std::span<std::uint8_t> room) : fixed_(room.data()), room_(room.size()) {}

    template <typename T> byte_writer& put(T value)
    {
        if (std::uint8_t* p = reserve(sizeof(T)))
            detail::to_bytes(p, value);
        return *this;
    }
    byte_writer& u8(std::uint8_t v) { return put(v); }
    byte_writer& u16(std::uint16_t v) { return put(v); }
    byte_writer& u32(std::uint32_t v) { return put(v); }
    byte_writer& u64(std::uint64_t v) { return put(v); }
    byte_writer& i32(std::int32_t v) { return put(v); }
    byte_writer& f32(float v)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return u32(bits);
    }
    byte_writer& bytes(const void* data, std::size_t n)
    {
        if (std::uint8_t* p = reserve(n); p && n)
            std::memcpy(p, data, n);
        return *this;
    }
    byte_writer& bytes(std::span<const std::uint8_t> data) { return bytes(data.data(), data.size()); }
    byte_writer& text(std::string_view s) { return bytes(s.data(), s.size()); }
    // Zero bytes up to the next multiple of `n` of what is written.
    byte_writer& pad_to(std::size_t n)
    {
        const std::size_t gap = (n - used_ % n) % n;
        if (std::uint8_t* p = reserve(gap); p && gap)
            std::memset(p, 0, gap);
        return *this;
    }

    // Room for `n` bytes that a callee fills in place; null when they do not
    // fit. In a growing writer the pointer holds until the next write.
    std::uint8_t* reserve(std::size_t n)
    {
        if (failed_ || n > room_ - used_) {
            failed_ = true;
            return nullptr;
        }
        std::uint8_t* p;
        if (fixed_) {
            p = fixed_ + used_;
        } else {
            own_.resize(used_ + n);
            p = own_.data() + used_;
        }
        used_ += n;
        return p;
    }
    // Gives back the last `n` reserved bytes that were not used.
    void unreserve(std::size_t n)
    {
        used_ -= std::min(n, used_);
        if (!fixed_)
            own_.resize(used_);
    }

    std::size_t size() const { return used_; }
    // What is written so far.
    std::span<const std::uint8_t> written() const { return {fixed_ ? fixed_ : own_.data(), used_}; }
    // Every write fitted.
    bool ok() const { return !failed_; }
    // A growing writer's bytes, handed over.
    std::vector<std::uint8_t> take() { return std::move(own_); }

private:
    std::vector<std::uint8_t> own_;
    std::uint8_t* fixed_ = nullptr;
    std::size_t room_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

} // namespace protocol

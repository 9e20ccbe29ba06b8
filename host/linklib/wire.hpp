#pragma once
// Bytes on the wire between a PC and an instrument, shared by the transport
// library and the emulated instrument's launcher: cutting control frames off
// a stream, and the discovery datagrams. Pure logic, no I/O. The framing's
// constants, the command codes and the payloads' fields are the protocol's
// (common/protocol).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/bytes.hpp"
#include "common/protocol/commands.hpp"
#include "common/protocol/frame.hpp"

namespace wire {

using protocol::kControlPort;
using protocol::kDataPort;
using protocol::kDiscoveryPort;

using protocol::kExtended;
using protocol::kMaxFrame;
using protocol::kMaxPayload;
using protocol::kMaxShortPayload;
using protocol::kTrailer;

using protocol::kCommandFailed;
using protocol::kErrorState;
using protocol::kInUse;
using protocol::kLaunchAck;

using protocol::kDataTrailer;

// Little-endian loads of checked memory, and appends to a message being
// built (the protocol's).
inline std::uint16_t get_u16(const std::uint8_t* p) { return protocol::load_u16(p); }
inline std::uint32_t get_u32(const std::uint8_t* p) { return protocol::load_u32(p); }
inline std::uint64_t get_u64(const std::uint8_t* p) { return protocol::load_u64(p); }
template <typename T> inline void put(std::vector<std::uint8_t>& out, T v)
{
    out.resize(out.size() + sizeof(T));
    protocol::detail::to_bytes(out.data() + out.size() - sizeof(T), v);
}
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) { put(out, v); }
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put(out, v); }
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put(out, v); }

// A frame's header for a payload of `size` bytes: short form when it fits,
// extended form otherwise. Returns its length (4 or 8); the payload and the
// trailer byte follow it on the wire.
inline std::size_t frame_header(std::uint8_t code, std::uint8_t tag, std::size_t size, std::uint8_t (&out)[8])
{
    out[0] = code;
    out[1] = tag;
    const bool extended = size > kMaxShortPayload;
    const std::uint16_t len16 = extended ? kExtended : static_cast<std::uint16_t>(size);
    out[2] = static_cast<std::uint8_t>(len16);
    out[3] = static_cast<std::uint8_t>(len16 >> 8);
    if (!extended) return 4;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return 8;
}

// A whole frame: short form when the payload fits, extended form otherwise.
// Callers keep payloads within kMaxPayload.
inline std::vector<std::uint8_t> encode_frame(std::uint8_t code, std::uint8_t tag,
                                              std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> out;
    const bool extended = payload.size() > kMaxShortPayload;
    out.reserve(payload.size() + (extended ? 9 : 5));
    out.push_back(code);
    out.push_back(tag);
    if (extended) {
        put_u16(out, kExtended);
        put_u32(out, static_cast<std::uint32_t>(payload.size()));
    } else {
        put_u16(out, static_cast<std::uint16_t>(payload.size()));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(kTrailer);
    return out;
}

struct Frame {
    std::uint8_t code = 0;
    std::uint8_t tag = 0;
    std::size_t size = 0;           // whole frame, header to trailer
    std::size_t payload_offset = 0; // 4 or 8
    std::size_t payload_length = 0;
};

// Cuts frames off the front of a byte stream with the instrument's rules: a
// frame that cannot be valid (bad trailer, oversize extended length) costs
// one byte of resynchronisation. `allow_extended` is false for replies, which
// never use the extended form.
class FrameParser {
public:
    explicit FrameParser(bool allow_extended = true) : allow_extended_(allow_extended) {}

    void append(const std::uint8_t* data, std::size_t n) { buffer_.insert(buffer_.end(), data, data + n); }

    // The next complete frame, or nullopt when more bytes are needed. The
    // frame's bytes stay readable through bytes() until the next call.
    std::optional<Frame> next()
    {
        compact();
        for (;;) {
            const std::size_t fill = buffer_.size() - start_;
            const std::uint8_t* b = buffer_.data() + start_;
            if (fill < 5) return std::nullopt;
            Frame f;
            f.code = b[0];
            f.tag = b[1];
            const std::uint16_t len16 = get_u16(b + 2);
            if (len16 == kExtended && allow_extended_) {
                if (fill < 9) return std::nullopt;
                const std::uint64_t len = get_u32(b + 4);
                if (len + 9 > kMaxFrame) {
                    ++start_;
                    continue;
                }
                f.payload_offset = 8;
                f.payload_length = static_cast<std::size_t>(len);
                f.size = f.payload_length + 9;
            } else {
                f.payload_offset = 4;
                f.payload_length = len16;
                f.size = f.payload_length + 5;
            }
            if (fill < f.size) return std::nullopt;
            if (b[f.size - 1] != kTrailer) {
                ++start_;
                continue;
            }
            frame_start_ = start_;
            start_ += f.size;
            return f;
        }
    }

    // The bytes of the frame last returned by next().
    const std::uint8_t* frame_bytes() const { return buffer_.data() + frame_start_; }

    std::size_t buffered() const { return buffer_.size() - start_; }
    // The first of those bytes (buffered() > 0).
    std::uint8_t first_buffered() const { return buffer_[start_]; }

    // Hands over the bytes not yet cut into frames and empties the parser.
    std::vector<std::uint8_t> take_rest()
    {
        std::vector<std::uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
        clear();
        return rest;
    }
    void clear()
    {
        buffer_.clear();
        start_ = frame_start_ = 0;
    }

private:
    void compact()
    {
        if (start_ == 0) return;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = frame_start_ = 0;
    }

    bool allow_extended_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t frame_start_ = 0;
};

// ---- Discovery -------------------------------------------------------------
//
// A PC sends a Query to UDP port 59360 of an instrument's address; the
// instrument answers from that port with an Answer to the sender. Both are
// fixed-size, little-endian, and carry a format version: a receiver ignores
// datagrams of another size, magic or version.

inline constexpr std::uint32_t kQueryMagic = 0x51565354;  // "TSVQ"
inline constexpr std::uint32_t kAnswerMagic = 0x41565354; // "TSVA"
inline constexpr std::uint16_t kDiscoveryVersion = 1;

struct DiscoveryQuery {
    std::uint32_t magic = kQueryMagic;
    std::uint16_t version = kDiscoveryVersion;
    std::uint16_t reserved = 0;
};
static_assert(sizeof(DiscoveryQuery) == 8);

inline constexpr std::uint16_t kAnswerApplicationRunning = 0x0001;

struct DiscoveryAnswer {
    std::uint32_t magic = kAnswerMagic;
    std::uint16_t version = kDiscoveryVersion;
    std::uint16_t flags = 0; // kAnswerApplicationRunning
    std::uint32_t serial = 0;
    std::uint32_t application = 0; // running application number, 0 = launcher
    char model[16] = {};           // NUL-padded, e.g. "Tessiv30"
    char friendly_name[256] = {};  // NUL-terminated
};
static_assert(sizeof(DiscoveryAnswer) == 288);

inline std::array<std::uint8_t, sizeof(DiscoveryQuery)> encode(const DiscoveryQuery& q)
{
    std::array<std::uint8_t, sizeof(DiscoveryQuery)> out{};
    std::vector<std::uint8_t> v;
    put_u32(v, q.magic);
    put_u16(v, q.version);
    put_u16(v, q.reserved);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

inline std::optional<DiscoveryQuery> decode_query(std::span<const std::uint8_t> d)
{
    if (d.size() != sizeof(DiscoveryQuery)) return std::nullopt;
    DiscoveryQuery q;
    q.magic = get_u32(d.data());
    q.version = get_u16(d.data() + 4);
    q.reserved = get_u16(d.data() + 6);
    if (q.magic != kQueryMagic || q.version != kDiscoveryVersion) return std::nullopt;
    return q;
}

inline std::vector<std::uint8_t> encode(const DiscoveryAnswer& a)
{
    std::vector<std::uint8_t> v;
    v.reserve(sizeof(DiscoveryAnswer));
    put_u32(v, a.magic);
    put_u16(v, a.version);
    put_u16(v, a.flags);
    put_u32(v, a.serial);
    put_u32(v, a.application);
    v.insert(v.end(), a.model, a.model + sizeof a.model);
    v.insert(v.end(), a.friendly_name, a.friendly_name + sizeof a.friendly_name);
    return v;
}

inline std::optional<DiscoveryAnswer> decode_answer(std::span<const std::uint8_t> d)
{
    if (d.size() != sizeof(DiscoveryAnswer)) return std::nullopt;
    DiscoveryAnswer a;
    a.magic = get_u32(d.data());
    a.version = get_u16(d.data() + 4);
    if (a.magic != kAnswerMagic || a.version != kDiscoveryVersion) return std::nullopt;
    a.flags = get_u16(d.data() + 6);
    a.serial = get_u32(d.data() + 8);
    a.application = get_u32(d.data() + 12);
    std::memcpy(a.model, d.data() + 16, sizeof a.model);
    std::memcpy(a.friendly_name, d.data() + 32, sizeof a.friendly_name);
    a.model[sizeof a.model - 1] = 0;
    a.friendly_name[sizeof a.friendly_name - 1] = 0;
    return a;
}

// Copies text into a fixed NUL-padded field, cut to leave room for the NUL.
template <std::size_t N> inline void set_text(char (&field)[N], std::string_view text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

// ---- IPv4 --------------------------------------------------------------------

// Dotted text to a host-order address (first octet most significant).
inline std::optional<std::uint32_t> parse_ipv4(std::string_view text)
{
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        std::uint32_t octet = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            octet = octet * 10 + static_cast<std::uint32_t>(text[i] - '0');
            if (++digits > 3 || octet > 255) return std::nullopt;
            ++i;
        }
        value = (value << 8) | octet;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

inline std::string format_ipv4(std::uint32_t a)
{
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' + std::to_string((a >> 8) & 0xFF) +
           '.' + std::to_string(a & 0xFF);
}

inline bool is_loopback(std::uint32_t a) { return (a >> 24) == 127; }

} // namespace wire

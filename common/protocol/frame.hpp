#pragma once
// The two channels' framing, as the instrument (device program or launcher)
// and every PC program cut it.
//
// Control frame (request and reply): code, tag, u16 payload length, payload,
// trailer 0xAA. A request length of 0xFFFF announces the extended form: u32
// length at offset 4, payload at 8. Replies always use the short form. A
// frame never exceeds kMaxFrame bytes.
//
// Data message: u32 header (type << 24 | payload words), the payload, u32
// trailer 0x55AA55AA.
#include <cstddef>
#include <cstdint>

namespace protocol {

// The instrument's ports: discovery (UDP), control and data (TCP).
inline constexpr std::uint16_t kDiscoveryPort = 59360;
inline constexpr std::uint16_t kControlPort = 59361;
inline constexpr std::uint16_t kDataPort = 59362;

inline constexpr std::size_t kMaxFrame = 0x400009;
inline constexpr std::size_t kShortHeader = 4;
inline constexpr std::size_t kExtendedHeader = 8;
inline constexpr std::size_t kMaxPayload = kMaxFrame - kExtendedHeader - 1;
inline constexpr std::size_t kMaxShortPayload = 0xFFFE;
inline constexpr std::uint8_t kTrailer = 0xAA;
inline constexpr std::uint16_t kExtended = 0xFFFF;

inline constexpr std::size_t kDataHeader = 4;
inline constexpr std::uint32_t kDataTrailer = 0x55AA55AA;
// A data message's payload length field counts 32-bit words in 24 bits.
inline constexpr std::uint32_t kDataWordsMask = 0xFFFFFF;

} // namespace protocol

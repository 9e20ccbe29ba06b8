#pragma once
// The messages of the data channel (instrument to PC): their types, the
// header word, and the fields of those that carry more than bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/protocol/bytes.hpp"
#include "common/protocol/frame.hpp"

namespace protocol {

enum class data_type : std::uint8_t {
    file_data = 0x10,       // a streamed file's blocks
    file_data_last = 0x11,  // its last blocks: the stream ends
    file_read_end = 0x12,   // the stream ends without data (cancelled)
    playback_ended = 0xA1,  // a tx_start's playback is over
    recording_ended = 0xA2, // an rx_start's recording is over
    progress = 0xC1,        // the periodic status report (progress_report)
    samples = 0xC2,         // a snapshot of kSampleWords words of packed ADC samples
    agc = 0xC3,             // the attenuator index the automatic gain chose (one byte)
};

inline constexpr std::uint8_t code(data_type t) { return static_cast<std::uint8_t>(t); }

// The payload words of a samples message the PC side reads.
inline constexpr std::uint32_t kSampleWords = 384;

// The header word: type in the top byte, payload length in 32-bit words.
struct data_header {
    std::uint8_t type = 0;
    std::uint32_t words = 0;

    std::uint32_t word() const { return std::uint32_t{type} << 24 | (words & kDataWordsMask); }
    std::size_t payload_bytes() const { return std::size_t{words} * 4; }
    static data_header of(std::uint32_t word) { return {static_cast<std::uint8_t>(word >> 24), word & kDataWordsMask}; }
};

// The header of a message (nullopt when it is shorter than one).
inline std::optional<data_header> decode_data_header(std::span<const std::uint8_t> message)
{
    if (message.size() < kDataHeader)
        return std::nullopt;
    return data_header::of(load_u32(message.data()));
}

// The periodic status report: the recording's first block, and how far the
// recording and the playback are, in samples, of how many.
struct progress_report {
    static constexpr std::size_t kSize = 40;
    std::uint64_t first = 0;
    std::uint64_t rx_position = 0;
    std::uint64_t rx_total = 0;
    std::uint64_t tx_position = 0;
    std::uint64_t tx_total = 0;

    void encode(byte_writer& w) const { w.u64(first).u64(rx_position).u64(rx_total).u64(tx_position).u64(tx_total); }
    static progress_report decode(byte_reader& r)
    {
        progress_report p;
        p.first = r.u64();
        p.rx_position = r.u64();
        p.rx_total = r.u64();
        p.tx_position = r.u64();
        p.tx_total = r.u64();
        return p;
    }
    bool operator==(const progress_report&) const = default;
};

// A progress message's report from the payload after its header; nullopt
// when the payload is shorter than a report. The one decoder of 0xC1.
inline std::optional<progress_report> decode_progress(std::span<const std::uint8_t> payload)
{
    byte_reader r(payload);
    const progress_report p = progress_report::decode(r);
    if (!r.ok())
        return std::nullopt;
    return p;
}

} // namespace protocol

#pragma once
// The emulated transmit path: the FPGA reading the transmit ring at the
// sample rate and feeding the DAC.
//
// Registers (FPGA block offsets 0x200-0x214):
//   TX_CTRL  bits 0-15 control as written; bit 16 (read only) the count has
//            been played; bit 17 (read only) read data valid. Format bits:
//            5 = 16-bit samples, 6 = complex (I and Q each count as a sample).
//            Control bits: 0 resets the path (stops, clears bits 16 and 17);
//            2 with 4 starts fetching at TX_ADDR, and bit 17 rises one sample
//            clock tick later; adding 3 plays. Writing a value without bit 2
//            stops the path.
//   TX_ADDR  the read address; written to position it, read as the start of
//            the sample pair (12-bit) or sample (16-bit) being played.
//   TX_END   the ring end (exclusive); reading wraps to the ring start
//            0x3C000000. Default 0x3FFFFC00.
//   TX_COUNT_LO/HI  samples to play; TX_COUNT_HI = 0xFFFFFFFF plays for ever.
//   TX_OFFSET  samples skipped at TX_ADDR before the first one played.
//
// Capture (knob tx_capture = a path inside the state directory): each
// played sample as a little-endian int16 (12-bit samples sign-extended,
// 16-bit ones as stored), the file truncated when a playback starts.
//
// Underruns: the SSD reports what it writes into the ring (note_filled). A
// 512-byte stretch played without having been filled since it was last
// played counts one underrun. Without reports nothing is counted. With
// wait_for_fill (knob tx_underrun = wait) the path instead holds at such a
// stretch until it is filled, as if its sample clock paused: what it plays
// is then the ring's content in order whatever the host machine's speed,
// for tests that check content.
//
// Overwrites: a fill of a stretch that was filled and has not been played
// since, or of the stretch being played, destroyed samples before they were
// played; each such stretch counts one overwrite. A correct refill never
// causes one, whatever the timing. (The first fill of a stretch after an
// underrun there is the one that came too late; it is not counted, nor is
// the next one that replaces it.)
//
// Contract: not thread-safe; SampleRings serialises its use.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>

#include "common/hw/fpga.hpp"

namespace emu {

class TxPath {
public:
    static constexpr std::uint32_t kRingStart = fpga::kTxRingStart;
    static constexpr std::uint32_t kRingEnd = fpga::kTxRingEnd;
    static constexpr std::uint32_t kFillUnit = 512;

    // `ring` is the host view of the whole transmit ring region (from
    // kRingStart, `ring_bytes` long). `capture` empty = no capture.
    TxPath(std::uint8_t* ring, std::size_t ring_bytes, std::filesystem::path capture, bool wait_for_fill = false);
    ~TxPath();
    TxPath(const TxPath&) = delete;
    TxPath& operator=(const TxPath&) = delete;

    std::uint32_t read(std::uint32_t offset) const;
    void write(std::uint32_t offset, std::uint32_t value);

    // One sample clock tick of `n` samples. While playing, appends what was
    // played to `out` as 12-bit values (for the loopback) when `out` is given.
    void tick(std::size_t n, std::vector<std::int16_t>* out);

    // The SSD has written [bus, bus + length) of the ring.
    void note_filled(std::uint64_t bus, std::uint64_t length);

    bool playing() const { return state_ == State::Playing; }
    std::uint64_t played() const { return played_; }
    std::uint64_t underruns() const { return underruns_; }
    std::uint64_t overwrites() const { return overwrites_; }
    // Sample clock ticks spent waiting for a fill (tx_underrun = wait).
    std::uint64_t waits() const { return waits_; }

private:
    enum class State { Idle, Fetching, Valid, Playing, Finished };

    bool wide() const { return ctrl_ & fpga::kTxFormat16Bit; }
    std::uint32_t ring_bytes() const { return end_ - kRingStart; }
    std::uint64_t ring_samples() const;
    void start_playing();
    std::uint64_t unit_of(std::uint64_t s) const;
    std::uint64_t left_in_unit(std::uint64_t s) const;
    std::int16_t sample_at(std::uint64_t s) const;

    std::uint8_t* ring_;
    std::size_t ring_size_;
    std::filesystem::path capture_path_;
    std::FILE* capture_ = nullptr;
    const bool wait_for_fill_;

    std::uint32_t ctrl_ = 0;
    std::uint32_t addr_ = kRingStart;
    std::uint32_t end_ = kRingEnd;
    std::uint32_t count_lo_ = 0;
    std::uint32_t count_hi_ = 0;
    std::uint32_t offset_ = 0;
    State state_ = State::Idle;
    std::uint64_t pos_ = 0; // samples from the ring start
    std::uint64_t last_unit_ = ~std::uint64_t(0);
    std::uint64_t played_ = 0;
    std::uint64_t underruns_ = 0;
    std::uint64_t overwrites_ = 0;
    std::uint64_t waits_ = 0;
    bool fill_reports_ = false;
    // Per kFillUnit of the ring: played (or never filled), filled and not yet
    // played, or played without having been filled (its late fill is due).
    static constexpr std::uint8_t kFree = 0, kFilled = 1, kMissed = 2;
    std::vector<std::uint8_t> filled_;
    std::vector<std::int16_t> buffer_;
};

} // namespace emu

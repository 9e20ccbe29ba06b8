#pragma once
// What the emulated ADC delivers into the receive ring.
//
// Ring format (as the FPGA writes it and the recordings store it): packed
// 12-bit two's-complement samples, two in three bytes. For bytes b0 b1 b2,
// v = b0 | b1 << 8 | b2 << 16; the first sample is bits 0-11 of v, the
// second bits 12-23.
//
// Sources (knob rx_source):
//   tone     a sine of tone_frequency at tone_level_dbfs (peak relative to the
//            full scale of 2047) plus Gaussian noise with a standard
//            deviation of noise_dbfs relative to full scale. The frequency is
//            rounded to a whole number of periods in a table of 131072
//            samples that repeats (about 1.5 kHz steps at 200 MS/s); the
//            noise repeats with it. The receive attenuator (ATTEN bits 0-5,
//            0.5 dB a step) lowers the tone; the noise is the converter's
//            own and stays.
//   counter  sample k (counted from the source's start) is k mod 4096 as a
//            12-bit value, so a recording can be checked sample by sample
//            for gaps. Not attenuated.
//   loopback what the transmit path plays (16-bit formats shifted down to 12
//            bits), attenuated; zeros while nothing plays.
//   file     the samples of knob rx_file (a file in the state directory in
//            the ring format above), repeated, attenuated. A missing or
//            too short file gives silence.
//
// Contract: not thread-safe; SampleRings serialises its use.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace emu {

class Config;

enum class RxKind { Tone, Counter, Loopback, File };

struct RxSettings {
    RxKind kind = RxKind::Tone;
    double sample_rate = 200e6;
    double tone_frequency = 10e6;
    double tone_level_dbfs = -12;
    double noise_dbfs = -60;
    std::filesystem::path file; // File only

    // `root` is the state directory that rx_file is taken in.
    static RxSettings from(const Config& config, const std::filesystem::path& root = {});
};

// Packs `samples` (an even number, each in -2048..2047) into `out`.
void pack12(std::span<const std::int16_t> samples, std::uint8_t* out);
// Unpacks 2 * (bytes / 3) samples.
void unpack12(const std::uint8_t* in, std::size_t bytes, std::vector<std::int16_t>& out);
// The value of 12-bit counter sample k.
inline std::int16_t counter_sample(std::uint64_t k)
{
    std::int16_t v = static_cast<std::int16_t>(k & 0xFFF);
    return v >= 2048 ? static_cast<std::int16_t>(v - 4096) : v;
}

class RxSource {
public:
    explicit RxSource(const RxSettings& settings);

    const RxSettings& settings() const { return settings_; }

    // Receive attenuation, 0.5 dB steps (bits 0-5 of ATTEN).
    void set_attenuation(unsigned steps);

    // Writes the next `n` samples (even) as `3n/2` bytes to `out`, which may
    // be split at a ring end: the caller passes the pieces in order through
    // repeated calls. `loop_in` carries the n samples that the transmit
    // path played meanwhile (loopback only; empty = silence). Returns the
    // largest magnitude among the samples written.
    unsigned produce(std::uint8_t* out, std::size_t n, std::span<const std::int16_t> loop_in);

private:
    void build_table();

    RxSettings settings_;
    unsigned atten_ = 0;
    bool stale_ = true;
    std::vector<std::uint8_t> table_; // packed samples, repeats
    std::size_t table_samples_ = 0;
    unsigned table_peak_ = 0;
    std::uint64_t next_ = 0; // samples produced so far
    std::vector<std::int16_t> scratch_;
};

} // namespace emu

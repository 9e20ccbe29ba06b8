#pragma once
// Download sinks: where the bytes of a streamed download go.
//
// "Raw": the stored bytes unchanged (FileWriter).
//
// "Volts" (FileWriterFIR): the stored 12-bit samples (two per 3 bytes,
// little-endian 24-bit groups, first sample in bits 0-11) corrected by the
// receive calibration's symmetric 39-tap filter in integer arithmetic and
// written as little-endian IEEE single-precision floats, one per sample of
// the requested range. Output sample j is centred on input sample j + 19 of
// the range, in units of sqrt(2) * 10^(P/20) / 2048 per ADC count (P the
// full-scale power of the recording's port and attenuation); every value is
// a multiple of 2^e, so its low mantissa bits are zero. The filter reads 40
// samples past the range; where the range ends at the end of the file, the
// samples past the file's end count as 0 (finish() supplies them), so the
// output still holds exactly 4 x n bytes.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plugin/interface/streamcask_types.hpp"

namespace StreamCask {

class FileWriter {
public:
    // Opens `path` (UTF-8) write-only, truncating; fails with "Cannot open
    // file PATH: REASON". `total` is the number of bytes the download
    // produces.
    FileWriter(const std::string& path, std::uint64_t total);
    // Writes to the open descriptor `fd` (taken over, closed by the sink);
    // `label` names it in errors ("Cannot write file LABEL: REASON").
    FileWriter(int fd, std::string label, std::uint64_t total);
    // Writes into `memory` instead of a file (as the Python module fills an
    // array's buffer): total = memory.size(), nothing to open or close.
    explicit FileWriter(std::span<std::uint8_t> memory);
    virtual ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Takes the next bytes of the stored range; writes at most what is still
    // missing. Returns true once `total` bytes are written. Fails with
    // "Cannot write file LABEL: REASON" when the PC's disk refuses the
    // bytes (they are buffered: a refusal may show only at a later write or
    // at close()).
    virtual bool write(std::span<const std::uint8_t> bytes);
    // The stored data ended (the file's end). The raw sink has nothing to
    // add; the Volts sink completes its output as if zeros followed.
    // Returns complete().
    virtual bool finish();
    // Flushes and closes; fails like write. The destructor closes quietly.
    void close();

    std::uint64_t written() const { return written_; }
    std::uint64_t total() const { return total_; }
    bool complete() const { return written_ == total_; }

    // Sees every byte the sink writes to the file, in order, as it writes
    // it: a checksum of the output without reading the file again.
    using Tap = std::function<void(std::span<const std::uint8_t>)>;
    void setTap(Tap tap) { tap_ = std::move(tap); }

protected:
    // Writes min(total - written, n) bytes of `data`.
    void put(const void* data, std::size_t n);

private:
    // Writes the buffer out.
    void drain();

    int fd_ = -1;
    std::string label_;
    std::unique_ptr<char[]> buffer_;
    std::size_t buffered_ = 0;
    std::uint8_t* memory_ = nullptr;
    std::uint64_t written_ = 0;
    std::uint64_t total_;
    Tap tap_;
};

// The integer Volts filter of one port and attenuation.
struct VoltsFilter {
    std::array<std::int32_t, 20> q{}; // q[0] the centre tap
    int e = 0;                        // output exponent: value = ((acc + 0x20000) >> 18) * 2^e
};

// From the calibration record: r = float(sqrt2 * 10^(P/20) * 2^-11),
// e = ceilf(log2f(r)), s = float(r / 2^e), q[k] = lroundf(float(2 c18[k]) * s).
VoltsFilter voltsFilter(const calibration& cal);

class FileWriterFIR : public FileWriter {
public:
    static constexpr int kTaps = 39;
    // Samples read past the requested range to fill the filter (60 bytes).
    static constexpr int kExtraSamples = 40;
    static constexpr int kExtraBytes = kExtraSamples * 3 / 2;

    // `total` = 4 x the number of samples of the range.
    FileWriterFIR(const std::string& path, std::uint64_t total, const VoltsFilter& filter);
    FileWriterFIR(int fd, std::string label, std::uint64_t total, const VoltsFilter& filter);
    // Into memory (4 x the samples of the range).
    FileWriterFIR(std::span<std::uint8_t> memory, const VoltsFilter& filter);

    bool write(std::span<const std::uint8_t> bytes) override;
    bool finish() override;

    const VoltsFilter& filter() const { return filter_; }

private:
    // Filters the pending samples into floats and writes them.
    bool run();

    VoltsFilter filter_;
    bool exactScale_;                       // 2^e is a normal float
    std::vector<std::int32_t> pending_;     // the last 39 samples of the previous write, then the new ones
    std::array<std::uint8_t, 2> partial_{}; // an incomplete 3-byte group
    std::size_t partialCount_ = 0;
    std::vector<float> out_;
};

} // namespace StreamCask

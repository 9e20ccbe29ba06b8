#include "emulator/tx_path.hpp"

#include <algorithm>
#include <cstring>

#include "emulator/fpga_block.hpp"

namespace emu {

TxPath::TxPath(std::uint8_t* ring, std::size_t ring_bytes, std::filesystem::path capture, bool wait_for_fill)
    : ring_(ring), ring_size_(ring_bytes), capture_path_(std::move(capture)), wait_for_fill_(wait_for_fill),
      filled_(ring_bytes / kFillUnit + 1, kFree)
{}

TxPath::~TxPath()
{
    if (capture_)
        std::fclose(capture_);
}

std::uint64_t TxPath::ring_samples() const { return wide() ? ring_bytes() / 2 : ring_bytes() / 3 * 2; }

std::uint32_t TxPath::read(std::uint32_t offset) const
{
    switch (offset) {
    case fpga::TX_CTRL: {
        std::uint32_t v = ctrl_;
        if (state_ == State::Finished)
            v |= fpga::kTxCtrlFinished;
        if (state_ == State::Valid || state_ == State::Playing || state_ == State::Finished)
            v |= fpga::kTxCtrlReadValid;
        return v;
    }
    case fpga::TX_ADDR:
        if (state_ == State::Playing || state_ == State::Finished) {
            std::uint64_t s = pos_ % std::max<std::uint64_t>(ring_samples(), 1);
            return kRingStart + static_cast<std::uint32_t>(wide() ? s * 2 : s / 2 * 3);
        }
        return addr_;
    case fpga::TX_END: return end_;
    case fpga::TX_COUNT_LO: return count_lo_;
    case fpga::TX_COUNT_HI: return count_hi_;
    case fpga::TX_OFFSET: return offset_;
    default: return 0;
    }
}

void TxPath::write(std::uint32_t offset, std::uint32_t value)
{
    switch (offset) {
    case fpga::TX_CTRL:
        ctrl_ = value & 0xFFFF;
        if (capture_)
            std::fflush(capture_);
        if (value & fpga::kTxCtrlReset) {
            state_ = State::Idle;
            played_ = 0;
            last_unit_ = ~std::uint64_t(0);
            std::fill(filled_.begin(), filled_.end(), kFree);
        } else if ((value & fpga::kTxCtrlPlay) == fpga::kTxCtrlPlay) {
            if (state_ == State::Fetching || state_ == State::Valid)
                start_playing();
        } else if ((value & fpga::kTxCtrlFetch) == fpga::kTxCtrlFetch) {
            if (state_ == State::Idle)
                state_ = State::Fetching;
        } else if (!(value & fpga::kTxCtrlRunning)) {
            state_ = State::Idle;
        }
        return;
    case fpga::TX_ADDR: addr_ = value; return;
    case fpga::TX_END:
        // Only an end inside the ring region that keeps whole sample pairs.
        if (value > kRingStart && value - kRingStart <= ring_size_ && (value - kRingStart) % 6 == 0)
            end_ = value;
        return;
    case fpga::TX_COUNT_LO: count_lo_ = value; return;
    case fpga::TX_COUNT_HI: count_hi_ = value; return;
    case fpga::TX_OFFSET: offset_ = value; return;
    default: return;
    }
}

void TxPath::start_playing()
{
    std::uint32_t from = std::clamp(addr_, kRingStart, end_) - kRingStart;
    pos_ = (wide() ? from / 2 : from / 3 * 2) + offset_;
    played_ = 0;
    last_unit_ = ~std::uint64_t(0);
    state_ = State::Playing;
    if (capture_)
        std::fclose(capture_);
    capture_ = capture_path_.empty() ? nullptr : std::fopen(capture_path_.c_str(), "wb");
}

// A sample belongs to the fill unit of the last byte it is read from (the
// first sample of a 12-bit pair lies in its first two bytes, the second in
// the last two): a sample that straddles two units is played only once the
// second one is there.
std::uint64_t TxPath::unit_of(std::uint64_t s) const
{
    std::uint64_t last = wide() ? 2 * s + 1 : s / 2 * 3 + 1 + (s & 1);
    return last / kFillUnit;
}

// Samples from `s` on that belong to the same unit as `s`.
std::uint64_t TxPath::left_in_unit(std::uint64_t s) const
{
    if (wide())
        return kFillUnit / 2 - s % (kFillUnit / 2);
    const std::uint64_t last_byte = kFillUnit * (unit_of(s) + 1) - 1;
    std::uint64_t t = 2 * ((last_byte - 1) / 3); // the last first-of-pair sample in the unit
    if (t / 2 * 3 + 2 <= last_byte)
        ++t; // and its partner
    return t + 1 - s;
}

std::int16_t TxPath::sample_at(std::uint64_t s) const
{
    if (wide()) {
        std::int16_t v;
        std::memcpy(&v, ring_ + s * 2, 2);
        return v;
    }
    const std::uint8_t* p = ring_ + s / 2 * 3;
    std::uint32_t v = p[0] | p[1] << 8 | std::uint32_t(p[2]) << 16;
    std::uint32_t x = (s & 1) ? v >> 12 : v & 0xFFF;
    return static_cast<std::int16_t>(x >= 2048 ? int(x) - 4096 : int(x));
}

void TxPath::tick(std::size_t n, std::vector<std::int16_t>* out)
{
    if (state_ == State::Fetching) {
        state_ = State::Valid;
        return;
    }
    if (state_ != State::Playing)
        return;
    const bool loop = count_hi_ == 0xFFFFFFFF;
    const std::uint64_t count = std::uint64_t(count_hi_) << 32 | count_lo_;
    const std::uint64_t m = loop ? n : std::min<std::uint64_t>(n, count - played_);
    const std::uint64_t ring = std::max<std::uint64_t>(ring_samples(), 1);
    // Only the capture and the loopback look at the samples themselves.
    const bool keep = capture_ || out;
    buffer_.clear();
    std::uint64_t done = 0;
    while (done < m) {
        const std::uint64_t s = pos_ % ring;
        const std::uint64_t unit = unit_of(s);
        if (unit != last_unit_) {
            if (filled_[unit] != kFilled && (fill_reports_ || wait_for_fill_)) {
                if (wait_for_fill_) {
                    ++waits_;
                    break; // the clock waits for the disk
                }
                ++underruns_;
                filled_[unit] = kMissed;
            } else {
                filled_[unit] = kFree;
            }
            last_unit_ = unit;
        }
        const std::uint64_t step = std::min({m - done, left_in_unit(s), ring - s});
        if (keep) {
            for (std::uint64_t i = 0; i < step; ++i)
                buffer_.push_back(sample_at(s + i));
        }
        pos_ += step;
        done += step;
    }
    played_ += done;
    if (capture_ && !buffer_.empty())
        std::fwrite(buffer_.data(), sizeof(std::int16_t), buffer_.size(), capture_);
    if (out) {
        for (auto v : buffer_)
            out->push_back(wide() ? static_cast<std::int16_t>(v >> 4) : v);
    }
    if (!loop && played_ >= count) {
        state_ = State::Finished;
        if (capture_)
            std::fflush(capture_);
    }
}

void TxPath::note_filled(std::uint64_t bus, std::uint64_t length)
{
    if (length == 0 || bus + length <= kRingStart || bus >= kRingStart + ring_size_)
        return;
    fill_reports_ = true;
    std::uint64_t first = (std::max<std::uint64_t>(bus, kRingStart) - kRingStart) / kFillUnit;
    std::uint64_t last = (std::min<std::uint64_t>(bus + length, kRingStart + ring_size_) - kRingStart - 1) / kFillUnit;
    // The unit being played: entered, and the next sample still in it.
    const bool inside =
        state_ == State::Playing && unit_of(pos_ % std::max<std::uint64_t>(ring_samples(), 1)) == last_unit_;
    for (std::uint64_t u = first; u <= last && u < filled_.size(); ++u) {
        if (filled_[u] == kMissed) {
            // The fill that came too late for the lap that was played: it
            // leaves nothing still to be played, the next lap's fill follows.
            filled_[u] = kFree;
            continue;
        }
        if (filled_[u] == kFilled || (inside && u == last_unit_))
            ++overwrites_;
        filled_[u] = kFilled;
    }
}

} // namespace emu

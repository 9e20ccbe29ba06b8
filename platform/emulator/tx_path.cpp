#include "emulator/tx_path.hpp"

#include <algorithm>
#include <cstring>

#include "emulator/fpga_block.hpp"

namespace emu {

namespace {
constexpr std::uint32_t kDone = 1u << 16;
constexpr std::uint32_t kReadValid = 1u << 17;
constexpr std::uint32_t kReset = 1u << 0;
constexpr std::uint32_t kFetch = 0x14;   // bits 2 and 4
constexpr std::uint32_t kPlay = 0x1C;    // bits 2, 3 and 4
} // namespace

TxPath::TxPath(std::uint8_t* ring, std::size_t ring_bytes, std::filesystem::path capture)
    : ring_(ring), ring_size_(ring_bytes), capture_path_(std::move(capture)),
      filled_(ring_bytes / kFillUnit + 1, 0)
{
}

TxPath::~TxPath()
{
    if (capture_)
        std::fclose(capture_);
}

std::uint64_t TxPath::ring_samples() const
{
    return wide() ? ring_bytes() / 2 : ring_bytes() / 3 * 2;
}

std::uint32_t TxPath::read(std::uint32_t offset) const
{
    switch (offset) {
    case fpga::TX_CTRL: {
        std::uint32_t v = ctrl_;
        if (state_ == State::Finished)
            v |= kDone;
        if (state_ == State::Valid || state_ == State::Playing || state_ == State::Finished)
            v |= kReadValid;
        return v;
    }
    case fpga::TX_ADDR:
        if (state_ == State::Playing || state_ == State::Finished) {
            std::uint64_t s = pos_ % std::max<std::uint64_t>(ring_samples(), 1);
            return kRingStart + static_cast<std::uint32_t>(wide() ? s * 2 : s / 2 * 3);
        }
        return addr_;
    case fpga::TX_END:
        return end_;
    case fpga::TX_COUNT_LO:
        return count_lo_;
    case fpga::TX_COUNT_HI:
        return count_hi_;
    case fpga::TX_OFFSET:
        return offset_;
    default:
        return 0;
    }
}

void TxPath::write(std::uint32_t offset, std::uint32_t value)
{
    switch (offset) {
    case fpga::TX_CTRL:
        ctrl_ = value & 0xFFFF;
        if (capture_)
            std::fflush(capture_);
        if (value & kReset) {
            state_ = State::Idle;
            played_ = 0;
            std::fill(filled_.begin(), filled_.end(), 0);
        } else if ((value & kPlay) == kPlay) {
            if (state_ == State::Fetching || state_ == State::Valid)
                start_playing();
        } else if ((value & kFetch) == kFetch) {
            if (state_ == State::Idle)
                state_ = State::Fetching;
        } else if (!(value & 0x4)) {
            state_ = State::Idle;
        }
        return;
    case fpga::TX_ADDR:
        addr_ = value;
        return;
    case fpga::TX_END:
        // Only an end inside the ring region that keeps whole sample pairs.
        if (value > kRingStart && value - kRingStart <= ring_size_ && (value - kRingStart) % 6 == 0)
            end_ = value;
        return;
    case fpga::TX_COUNT_LO:
        count_lo_ = value;
        return;
    case fpga::TX_COUNT_HI:
        count_hi_ = value;
        return;
    case fpga::TX_OFFSET:
        offset_ = value;
        return;
    default:
        return;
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

std::int16_t TxPath::sample_at(std::uint64_t s)
{
    std::uint64_t byte = wide() ? s * 2 : s / 2 * 3;
    std::uint64_t unit = byte / kFillUnit;
    if (unit != last_unit_) {
        last_unit_ = unit;
        if (fill_reports_ && !filled_[unit])
            ++underruns_;
        filled_[unit] = 0;
    }
    const std::uint8_t* p = ring_ + byte;
    if (wide()) {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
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
    std::uint64_t m = loop ? n : std::min<std::uint64_t>(n, count - played_);
    const std::uint64_t ring = std::max<std::uint64_t>(ring_samples(), 1);
    if (!capture_ && !out) {
        // Nobody looks at the samples: touch one in every fill unit, for the
        // underrun count (steps of at most one unit's bytes).
        const std::uint64_t per_unit = wide() ? kFillUnit / 2 : kFillUnit / 3 * 2;
        for (std::uint64_t left = m; left > 0;) {
            std::uint64_t s = pos_ % ring;
            sample_at(s);
            std::uint64_t step = std::min({left, per_unit, ring - s});
            pos_ += step;
            left -= step;
        }
    } else {
        buffer_.resize(m);
        for (std::uint64_t i = 0; i < m; ++i) {
            buffer_[i] = sample_at(pos_ % ring);
            ++pos_;
        }
    }
    played_ += m;
    if (capture_ && m)
        std::fwrite(buffer_.data(), sizeof(std::int16_t), m, capture_);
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
    for (std::uint64_t u = first; u <= last && u < filled_.size(); ++u)
        filled_[u] = 1;
}

} // namespace emu

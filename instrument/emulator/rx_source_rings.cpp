#include "emulator/rx_source_rings.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <pthread.h>
#include <string>

#include <sys/mman.h>

#include "emulator/fpga_block.hpp"
#include "emulator/instrument.hpp"
#include "emulator/realtime.hpp"

namespace emu {

namespace {

constexpr auto kTick = std::chrono::milliseconds(1);

// Rings by physical memory, so the SSD can report to them without creating them.
std::mutex g_rings_mutex;
std::map<const PhysicalMemory*, SampleRings*> g_rings;

std::filesystem::path capture_path(Instrument& instrument)
{
    std::string name = instrument.config().text("tx_capture");
    if (name.empty())
        return {};
    return instrument.state().path(name.front() == '/' ? name : "/" + name);
}

} // namespace

SampleRings::SampleRings(Instrument& instrument, Pacing pacing)
    : rx_(RxSettings::from(instrument.config(), instrument.state().root())), clock_(rx_.settings().sample_rate),
      rx_ring_(static_cast<std::uint8_t*>(instrument.memory().to_virt(bus::rx_ring_base, bus::rx_ring_size)))
{
    tx_ring_ = static_cast<std::uint8_t*>(instrument.memory().to_virt(bus::tx_ring_base, bus::tx_ring_size));
    tx_ = std::make_unique<TxPath>(tx_ring_, bus::tx_ring_size, capture_path(instrument),
                                   instrument.config().is("tx_underrun", "wait"));
    {
        std::lock_guard lock(g_rings_mutex);
        g_rings[&instrument.memory()] = this;
    }
    memory_ = &instrument.memory();
    if (pacing == Pacing::RealTime)
        thread_ = std::thread([this] { run(); });
}

SampleRings::~SampleRings()
{
    {
        std::lock_guard lock(g_rings_mutex);
        auto it = g_rings.find(memory_);
        if (it != g_rings.end() && it->second == this)
            g_rings.erase(it);
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (overruns_ || tx_->underruns() || clock_.lost())
        std::fprintf(
            stderr, "emulator: receive ring overruns %llu, transmit ring underruns %llu, sample source overruns %llu\n",
            static_cast<unsigned long long>(overruns_), static_cast<unsigned long long>(tx_->underruns()),
            static_cast<unsigned long long>(clock_.lost()));
}

void SampleRings::run()
{
    run_at_realtime_priority(RealtimeRank::Clock);
    pthread_setname_np(pthread_self(), "emu-clock"); // for top -H and profilers
    // The rings are memory the FPGA streams through: in huge pages, the
    // copies in and out of them miss the TLB far less. The receive ring's
    // pages are made before the clock starts, as a first lap that faults in
    // page after page falls behind at high sample rates. Where the host
    // cannot do either, the rings are slower, nothing else.
    (void)::madvise(rx_ring_, bus::rx_ring_size, MADV_HUGEPAGE);
    (void)::madvise(tx_ring_, bus::tx_ring_size, MADV_HUGEPAGE);
    (void)::madvise(rx_ring_, bus::rx_ring_size, MADV_POPULATE_WRITE);
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    auto next = start;
    while (!stop_) {
        next += kTick;
        wake_.wait_until(lock, next, [&] { return stop_; });
        if (stop_)
            break;
        auto now = std::chrono::steady_clock::now();
        if (now > next + 100 * kTick)
            next = now; // suspended or starved: do not try to catch up tick by tick
        step(lock, now - start);
    }
}

void SampleRings::advance_clock(std::chrono::nanoseconds elapsed)
{
    std::unique_lock lock(mutex_);
    step(lock, elapsed);
}

void SampleRings::step(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds elapsed)
{
    // A quarter of the ring as it is now: RX_END may have changed it.
    const std::uint64_t max_chunk = rx_len_ / 4 / 3 * 2;
    SampleClock::Step s = clock_.advance(elapsed, max_chunk);
    if (s.produce > 0)
        tick(lock, s.produce);
}

void SampleRings::tick(std::unique_lock<std::mutex>& lock, std::uint64_t n)
{
    const bool loopback = rx_.settings().kind == RxKind::Loopback;
    loop_.clear();
    tx_->tick(n, loopback ? &loop_ : nullptr);
    rx_.set_attenuation(atten_);
    rx_.set_port(port_);
    // The samples go beyond the published write position, which no reader
    // may take yet, so the copy runs without the lock: the SSD's reports do
    // not wait for it. A register write that moves the position meanwhile
    // wins (these samples are then not published), and one that restarts
    // RX_PEAK restarts it without them.
    const std::uint64_t moves = rx_moves_;
    const std::uint64_t peak_resets = peak_resets_;
    const std::uint64_t length = rx_len_;
    std::uint64_t wo = wo_;
    std::uint64_t laps = 0;
    unsigned peak = 0;
    lock.unlock();
    std::span<const std::int16_t> in(loop_);
    std::uint64_t left = n;
    while (left > 0) {
        std::uint64_t room = (length - wo) / 3 * 2;
        std::uint64_t take = std::min(left, room);
        std::span<const std::int16_t> piece = in.subspan(0, std::min<std::size_t>(in.size(), take));
        in = in.subspan(piece.size());
        peak = std::max(peak, rx_.produce(rx_ring_ + wo, take, piece));
        wo += take / 2 * 3;
        left -= take;
        if (wo >= length) {
            wo = 0;
            ++laps;
        }
    }
    lock.lock();
    if (moves != rx_moves_)
        return;
    wo_ = wo;
    lap_ += laps;
    written_ += n;
    if (peak_resets == peak_resets_)
        peak_ = std::max(peak_, peak);
}

std::uint64_t SampleRings::stamp(std::uint64_t offset) const
{
    // Bytes behind the write position are of this lap, the rest of the last.
    if (offset < wo_)
        return lap_ * rx_len_ + offset;
    return lap_ == 0 ? ~std::uint64_t(0) : (lap_ - 1) * rx_len_ + offset;
}

std::optional<std::uint32_t> SampleRings::read(std::uint32_t offset)
{
    std::lock_guard lock(mutex_);
    switch (offset) {
    case fpga::TX_CTRL:
    case fpga::TX_ADDR:
    case fpga::TX_END:
    case fpga::TX_COUNT_LO:
    case fpga::TX_COUNT_HI:
    case fpga::TX_OFFSET: return tx_->read(offset);
    case fpga::RX_ADDR: return static_cast<std::uint32_t>(kRxStart + wo_);
    case fpga::RX_END: return static_cast<std::uint32_t>(kRxStart + rx_len_);
    case fpga::RX_PEAK: return std::min(peak_, 2047u);
    default: return std::nullopt;
    }
}

bool SampleRings::write(std::uint32_t offset, std::uint32_t value)
{
    std::lock_guard lock(mutex_);
    switch (offset) {
    case fpga::TX_CTRL:
    case fpga::TX_ADDR:
    case fpga::TX_END:
    case fpga::TX_COUNT_LO:
    case fpga::TX_COUNT_HI:
    case fpga::TX_OFFSET: tx_->write(offset, value); return true;
    case fpga::RX_ADDR:
        if (value >= kRxStart && value - kRxStart < rx_len_) {
            wo_ = (value - kRxStart) / 3 * 3;
            ++lap_;
            ++rx_moves_;
            read_end_offset_ = ~std::uint64_t(0);
        }
        return true;
    case fpga::RX_END:
        if (value > kRxStart && value - kRxStart <= bus::rx_ring_size && (value - kRxStart) % 3 == 0) {
            rx_len_ = value - kRxStart;
            if (wo_ >= rx_len_)
                wo_ = 0;
            ++lap_;
            ++rx_moves_;
            read_end_offset_ = ~std::uint64_t(0);
        }
        return true;
    case fpga::RX_PEAK:
        peak_ = 0;
        ++peak_resets_;
        return true;
    case fpga::ATTEN: atten_ = value & fpga::kAttenRxMask; return false;
    case fpga::CONTROL: port_ = (value & fpga::kControlTxRxToReceiver) ? 1 : 0; return false;
    default: return false;
    }
}

void SampleRings::note_device_read(std::uint64_t bus, std::uint64_t length)
{
    if (length == 0 || bus < kRxStart || bus + length > kRxStart + bus::rx_ring_size)
        return;
    std::lock_guard lock(mutex_);
    std::uint64_t o = bus - kRxStart;
    if (o + length > rx_len_)
        return;
    bool overrun = o < wo_ && wo_ < o + length; // reaches past the write position
    std::uint64_t s = stamp(o);
    if (o == read_end_offset_ && s != read_end_stamp_)
        overrun = true;
    if (overrun)
        ++overruns_;
    std::uint64_t end = o + length;
    read_end_offset_ = end >= rx_len_ ? 0 : end;
    read_end_stamp_ = s + length;
}

void SampleRings::note_device_write(std::uint64_t bus, std::uint64_t length)
{
    std::lock_guard lock(mutex_);
    tx_->note_filled(bus, length);
}

std::uint64_t SampleRings::overruns() const
{
    std::lock_guard lock(mutex_);
    return overruns_;
}

std::uint64_t SampleRings::source_overruns() const
{
    std::lock_guard lock(mutex_);
    return clock_.lost();
}

std::uint64_t SampleRings::underruns() const
{
    std::lock_guard lock(mutex_);
    return tx_->underruns();
}

std::uint64_t SampleRings::overwrites() const
{
    std::lock_guard lock(mutex_);
    return tx_->overwrites();
}

std::uint64_t SampleRings::tx_waits() const
{
    std::lock_guard lock(mutex_);
    return tx_->waits();
}

std::uint64_t SampleRings::samples_written() const
{
    std::lock_guard lock(mutex_);
    return written_;
}

std::uint64_t SampleRings::tx_played() const
{
    std::lock_guard lock(mutex_);
    return tx_->played();
}

namespace {
template <typename F> void with_rings(const PhysicalMemory& memory, F f)
{
    std::lock_guard lock(g_rings_mutex);
    auto it = g_rings.find(&memory);
    if (it != g_rings.end())
        f(*it->second);
}
} // namespace

void note_bus_read(const PhysicalMemory& memory, std::uint64_t bus, std::uint64_t length)
{
    with_rings(memory, [&](SampleRings& r) { r.note_device_read(bus, length); });
}

void note_bus_write(const PhysicalMemory& memory, std::uint64_t bus, std::uint64_t length)
{
    with_rings(memory, [&](SampleRings& r) { r.note_device_write(bus, length); });
}

} // namespace emu

#pragma once
// The FPGA's sample rings: one sample clock drives the receive source, which
// writes the receive ring and moves RX_ADDR, and the transmit path, which
// reads the transmit ring. Owned by the FPGA register block, which hands it
// the ring registers.
//
// Timing: a model thread (at real-time priority where the OS grants it,
// realtime.hpp) wakes every millisecond and moves both paths by the samples
// due since the start at knob sample_rate (steady clock), so RX_ADDR
// advances in chunks of about a millisecond of samples. A thread that falls
// more than a quarter ring behind drops the excess time (sample_clock.hpp):
// the receive ring never gets those samples and the transmit path does not
// play them. They are the source's own overruns (source_overruns), apart
// from the ring's. With Pacing::Manual there is no thread: the clock moves
// only when advance_clock is called, for tests that must not depend on the
// host machine's speed.
//
// Receive registers: RX_ADDR reads the write position (the byte after the
// last complete chunk); writing it moves the write position there (rounded
// down to a sample pair). RX_END sets the ring end (default 0x3BFFFC00,
// whole sample pairs only). RX_PEAK reads the largest sample magnitude
// written since it was last written (any write restarts it at 0). ATTEN
// bits 0-5 attenuate the source and CONTROL's Tx / Rx bit picks its port
// (rx_source.hpp).
//
// Transmit underruns and overwrites: tx_path.hpp.
//
// Overruns: the SSD reports which ring memory it reads (note_device_read).
// A read that continues where the previous one ended but finds data of a
// later lap than the one that followed it, or that reaches into the
// stretch the writer has not published yet, means the writer lapped data
// not yet copied: one overrun.
//
// Contract: thread-safe (advance_clock from one thread at a time); register
// calls and the SSD's reports never wait for a chunk's copy. Destruction
// stops the thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/hw/fpga.hpp"
#include "emulator/rx_source.hpp"
#include "emulator/sample_clock.hpp"
#include "emulator/tx_path.hpp"

namespace emu {

class Instrument;
class PhysicalMemory;

class SampleRings {
public:
    static constexpr std::uint32_t kRxStart = fpga::kRxRingStart;
    static constexpr std::uint32_t kRxEnd = fpga::kRxRingEnd;

    enum class Pacing { RealTime, Manual };

    explicit SampleRings(Instrument& instrument, Pacing pacing = Pacing::RealTime);
    ~SampleRings();
    SampleRings(const SampleRings&) = delete;
    SampleRings& operator=(const SampleRings&) = delete;

    // A ring register's value, or nothing when `offset` is not one of them.
    std::optional<std::uint32_t> read(std::uint32_t offset);
    // Sees every FPGA block write; true when the register is the rings'
    // own (the block need not store it).
    bool write(std::uint32_t offset, std::uint32_t value);

    // A bus master other than the FPGA has read (an SSD Write command) or
    // written (an SSD Read command) [bus, bus + length). Ranges outside the
    // rings are ignored.
    void note_device_read(std::uint64_t bus, std::uint64_t length);
    void note_device_write(std::uint64_t bus, std::uint64_t length);

    // Manual pacing: the clock moves to `elapsed` since the rings' start
    // (never back) and both paths take the samples due.
    void advance_clock(std::chrono::nanoseconds elapsed);

    // Receive ring reads that found data lapped or not yet written.
    std::uint64_t overruns() const;
    // Samples the source could not produce in time and dropped.
    std::uint64_t source_overruns() const;
    std::uint64_t underruns() const;
    // Transmit ring stretches filled again before they were played (tx_path.hpp).
    std::uint64_t overwrites() const;
    std::uint64_t tx_waits() const;
    // Samples written into the receive ring since the start.
    std::uint64_t samples_written() const;
    // Samples the transmit path has played in the current playback.
    std::uint64_t tx_played() const;
    const RxSettings& rx_settings() const { return rx_.settings(); }

private:
    void run();
    // Both called with mutex_ held through `lock`; tick lets it go meanwhile.
    void step(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds elapsed);
    void tick(std::unique_lock<std::mutex>& lock, std::uint64_t n);
    std::uint64_t stamp(std::uint64_t offset) const; // holds mutex_

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;

    RxSource rx_; // the clock's thread only (or advance_clock's caller)
    SampleClock clock_;
    unsigned atten_ = 0;         // ATTEN's receive steps, applied at the next tick
    int port_ = 0;               // CONTROL's receive port (1 = Tx / Rx), the same
    std::uint64_t rx_moves_ = 0; // RX_ADDR / RX_END writes
    std::uint64_t peak_resets_ = 0;
    std::unique_ptr<TxPath> tx_;
    std::uint8_t* rx_ring_ = nullptr;
    std::uint8_t* tx_ring_ = nullptr;
    std::uint64_t rx_len_ = kRxEnd - kRxStart;
    std::uint64_t wo_ = 0;  // write offset in the ring (published)
    std::uint64_t lap_ = 0; // completed laps
    unsigned peak_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t overruns_ = 0;
    std::uint64_t read_end_offset_ = ~std::uint64_t(0);
    std::uint64_t read_end_stamp_ = 0;
    std::vector<std::int16_t> loop_;

    const PhysicalMemory* memory_ = nullptr;
    std::thread thread_;
};

// For the SSD model: tell the rings in `memory` what a command read from or
// wrote to it. Does nothing when no rings run there (the FPGA block has not
// been mapped).
void note_bus_read(const PhysicalMemory& memory, std::uint64_t bus, std::uint64_t length);
void note_bus_write(const PhysicalMemory& memory, std::uint64_t bus, std::uint64_t length);

} // namespace emu

#pragma once
// The FPGA register block at physical 0x40000000 (hw/fpga.hpp): control and
// status bits, supplies, PLL lock, serial number, design version, counter,
// and the stored registers of the sample rings, attenuators and fans.
//
// Models of the parts behind the block (SPI chips, sample source, transmit
// path) hook in here: one handler per register in the switches of
// fpga_block.cpp.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/hw/fpga.hpp"
#include "emulator/register_model.hpp"

namespace emu {

class Instrument;
class SampleRings;
class SpiBus;

class FpgaBlock : public RegisterModel {
public:
    // Reads the serial, supplies and sample_pll knobs at construction.
    explicit FpgaBlock(Instrument& instrument);
    ~FpgaBlock() override;

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;

    // For cooperating models: the current CONTROL word.
    std::uint32_t control() const;
    // Whether the sample-clock PLL reports lock.
    bool pll_locked() const;
    // The sample rings behind TX_* and RX_* (rx_source_rings.hpp).
    SampleRings& rings() { return *rings_; }
    // The SPI masters and chips behind the *_SPI registers (spi_bus.hpp).
    SpiBus& spi() { return *spi_; }

private:
    static constexpr std::uint32_t kSerialJunk = 0xA5; // low byte of SERIAL; means nothing

    std::uint64_t counter() const;
    void write_control(std::uint32_t value); // holds mutex_
    std::uint32_t status() const;            // holds mutex_

    Instrument& instrument_;
    const std::uint32_t serial_;
    const bool supplies_good_;
    const bool pll_can_lock_;
    const std::chrono::steady_clock::time_point epoch_;

    mutable std::mutex mutex_;
    std::uint32_t control_ = 0;
    bool rx_reset_seen_ = false;
    bool pll_locked_ = false;
    std::uint32_t counter_hi_latch_ = 0;
    std::map<std::uint32_t, std::uint32_t> stored_; // plain read/write registers
    std::unique_ptr<SampleRings> rings_;            // has its own lock
    std::unique_ptr<SpiBus> spi_;                   // has its own lock, taken after mutex_
};

} // namespace emu

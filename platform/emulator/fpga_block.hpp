#pragma once
// The FPGA register block at physical 0x40000000: control and status bits,
// supplies, PLL lock, serial number, design version, counter, and the stored
// registers of the sample rings, attenuators and fans.
//
// Models of the parts behind the block (SPI chips, sample source, transmit
// path) hook in here: one handler per register in the switches of
// fpga_block.cpp.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "emulator/register_model.hpp"

namespace emu {

class Instrument;
class SampleRings;
class SpiBus;

namespace fpga {
enum : std::uint32_t {
    CONTROL = 0x000,
    ADC_SPI = 0x004,
    DAC_SPI = 0x008,
    CLKGEN_SPI = 0x00C,
    SYNTH_SPI = 0x010,
    ATTEN = 0x018,
    FAN = 0x01C,
    STATUS = 0x024,
    POWER_GOOD = 0x02C,
    SERIAL = 0x030,
    COUNTER_LO = 0x034,
    COUNTER_HI = 0x038,
    VERSION = 0x100,
    DATE = 0x108,
    TIME = 0x10C,
    TX_CTRL = 0x200,
    TX_ADDR = 0x204,
    TX_END = 0x208,
    TX_COUNT_LO = 0x20C,
    TX_COUNT_HI = 0x210,
    TX_OFFSET = 0x214,
    TX_CAL = 0x218,
    RX_CAL = 0x21C,
    TX_SCALE = 0x220,
    RX_CTRL = 0x300,
    RX_ADDR = 0x304,
    RX_END = 0x308,
    RX_PEAK = 0x30C,
};

inline constexpr std::uint32_t kControlRxReset = 1u << 0;
inline constexpr std::uint32_t kControlBoardPower = (1u << 1) | (1u << 3) | (1u << 4);
inline constexpr std::uint32_t kControlPowerOff = 1u << 31;
inline constexpr std::uint32_t kStatusPllUnlocked = 1u << 6;
inline constexpr std::uint32_t kStatusPllLocked = 1u << 7;
inline constexpr std::uint32_t kPowerGoodAll = 0x3Fu << 16;
inline constexpr std::uint32_t kSerialJunk = 0xA5; // low byte of SERIAL; means nothing
inline constexpr std::uint32_t kRxCtrlRun = 12;
inline constexpr std::uint64_t kCounterHz = 200'000'000;
} // namespace fpga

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

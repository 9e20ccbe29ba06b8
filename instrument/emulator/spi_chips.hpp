#pragma once
// The four chips behind the FPGA's SPI masters, each a small state machine
// that accepts the words the device program sends and answers what the
// program reads back (spi_master.hpp has the common part).
//
//   ADC          records its words; 0x0C42 powers it down.
//   DAC          a register file (word: bit 23 read, bits 8-14 address, bits
//                0-7 data). Only answers while CONTROL bit 8 (DAC enable) is
//                set. Register 0x25 reads 3 while its bit 0 was last written
//                1 (reset flag set and acknowledged), 0 after it was written 0.
//                Register 0x24 reads the FIFO level L as (L / 8) << 4 | L % 8.
//   clock gen.   0x00000017 resets it; the last word of the configuration,
//                0x1880032F, starts its PLLs on the reference CONTROL bit 30
//                selects at that moment (1 internal oscillator, 0 external
//                input); they report lock (STATUS bit 4) 5 ms later if that
//                reference is there. STATUS bit 5 is set while no external
//                reference is connected. 0x0A26002D powers it down.
//   synthesiser  0x00000017 resets it; the last word (0x00001030 variant 0,
//                0x00001080 variant 1) starts it; it reports lock (STATUS bit 8)
//                5 ms later while CONTROL bits 12 and 20 (its enable) are set.
//                Clearing the enable loses the configuration.
//
// Fault knobs (config_table.cpp): ext_ref, clkgen_lock, synth_lock,
// dac_handshake, dac_fifo_level, spi_stuck.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/hw/fpga.hpp"
#include "common/hw/spi_chips.hpp"
#include "emulator/spi_master.hpp"

namespace emu {

namespace spi {
// A chip reports lock this long after its start word.
inline constexpr auto kLockTime = std::chrono::milliseconds(5);
} // namespace spi

class AdcChip : public SpiChip {
public:
    using SpiChip::SpiChip;
    bool powered_down() const { return powered_down_; }

protected:
    void on_word(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now) override;

private:
    bool powered_down_ = false;
};

class DacChip : public SpiChip {
public:
    DacChip(std::filesystem::path log, bool handshake_works, unsigned fifo_level);
    std::uint8_t read_back() const override { return read_back_; }
    std::uint8_t reg(unsigned address) const { return regs_[address & 0x7F]; }

protected:
    void on_word(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now) override;

private:
    std::uint8_t value(unsigned address) const;

    const bool handshake_works_;
    const unsigned fifo_level_;
    std::array<std::uint8_t, 128> regs_{};
    std::uint8_t read_back_ = 0;
};

class ClkGenChip : public SpiChip {
public:
    ClkGenChip(std::filesystem::path log, bool external_reference, bool can_lock);
    std::uint32_t status(std::uint32_t control, std::chrono::steady_clock::time_point now) const override;
    // Whether the PLLs run on the external input (meaningful once started).
    bool on_external() const { return external_; }
    bool powered_down() const { return powered_down_; }

protected:
    void on_word(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now) override;

private:
    const bool external_reference_;
    const bool can_lock_;
    bool started_ = false;
    bool external_ = false;
    bool powered_down_ = false;
    std::chrono::steady_clock::time_point started_at_{};
};

class SynthChip : public SpiChip {
public:
    SynthChip(std::filesystem::path log, bool can_lock);
    std::uint32_t status(std::uint32_t control, std::chrono::steady_clock::time_point now) const override;
    void control_changed(std::uint32_t before, std::uint32_t after) override;
    // The variant of the last configuration (0 or 1), -1 while not started.
    int variant() const { return variant_; }

protected:
    void on_word(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now) override;

private:
    const bool can_lock_;
    int variant_ = -1;
    std::chrono::steady_clock::time_point started_at_{};
};

} // namespace emu

#pragma once
// The FPGA block's four SPI masters (ADC, DAC, clock generator, synthesiser)
// with their chips, as the FPGA register block sees them.
//
// Registers: ADC_SPI 0x04, DAC_SPI 0x08, CLKGEN_SPI 0x0C, SYNTH_SPI 0x10.
// A write sends the word; a read returns the last word with the byte the
// chip shifted back in bits 0-7 (only the DAC answers). STATUS bits: 0, 1, 2
// and 13 busy; 4 clock generator locked; 5 external reference lost; 8
// synthesiser locked.
//
// Word logs: ROOT/spi/{adc,dac,clkgen,synth}.log (spi_master.hpp).
//
// Contract: thread-safe (one lock); never calls back into the FPGA block, so
// the block may call it while holding its own lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "emulator/spi_chips.hpp"

namespace emu {

class Instrument;

enum class SpiChipId { Adc, Dac, ClkGen, Synth };

class SpiBus {
public:
    // Reads the knobs ext_ref, clkgen_lock, synth_lock, dac_handshake,
    // dac_fifo_level and spi_stuck.
    explicit SpiBus(Instrument& instrument);

    // Directory of the word logs of an instrument's state directory.
    static std::filesystem::path log_dir(const std::filesystem::path& root) { return root / "spi"; }

    // An SPI register's value, or nothing when `offset` is not one of them.
    std::optional<std::uint32_t> read(std::uint32_t offset) const;
    // True when `offset` is an SPI register (the word was sent, or lost).
    bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t control);
    // The STATUS bits of the masters and chips.
    std::uint32_t status(std::uint32_t control) const;
    void control_changed(std::uint32_t before, std::uint32_t after);

    // Words a chip has received since the instrument started.
    std::vector<SpiWord> words(SpiChipId chip) const;
    // Words written to a master while it was busy.
    std::uint64_t lost_words(SpiChipId chip) const;
    int synth_variant() const;
    bool clkgen_on_external() const;

private:
    SpiMaster* master_at(std::uint32_t offset);
    const SpiMaster& master(SpiChipId chip) const;

    mutable std::mutex mutex_;
    SpiMaster adc_;
    SpiMaster dac_;
    SpiMaster clkgen_;
    SpiMaster synth_;
};

} // namespace emu

#pragma once
// The FPGA's SPI masters as the drivers use them. The caller holds
// regs::regs_mutex.
#include <cstdint>

#include "common/hw/fpga.hpp"
#include "common/hw/spi_chips.hpp"

namespace rf_spi {

struct chip {
    std::uint32_t reg;           // FPGA register taking the word
    std::uint32_t busy;          // STATUS bit while shifting
    const char* timeout_message; // console text on a 1 s timeout
    int routine;                 // InternalError routine on that timeout
};

inline constexpr chip adc{fpga::ADC_SPI, fpga::kStatusAdcBusy, "ADCWait : Timeout\r", 0};
inline constexpr chip dac{fpga::DAC_SPI, fpga::kStatusDacBusy, "DACWait : Timeout\r", 200};
inline constexpr chip clkgen{fpga::CLKGEN_SPI, fpga::kStatusClkGenBusy, "ClkGenWait : Timeout\r", 2};
inline constexpr chip synth{fpga::SYNTH_SPI, fpga::kStatusSynthBusy, "SynthWait : Timeout\r", 16};

// Stores the word, then polls the busy bit until clear for at most 1 s
// (steady clock). On timeout prints the chip's message and raises
// InternalError(routine, 0); the caller's sequence goes on.
void write(const chip& c, std::uint32_t word);

// Stores the word and polls the busy bit up to `polls` times, `sleep_ms`
// apart, without reporting (the power-down words).
void write_quiet(const chip& c, std::uint32_t word, int polls, int sleep_ms);

void sleep_ms(int ms);

} // namespace rf_spi

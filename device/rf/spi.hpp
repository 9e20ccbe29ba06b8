#pragma once
// The FPGA's SPI masters as the drivers use them. The caller holds
// regs::regs_mutex.
#include <cstdint>

namespace rf_spi {

struct chip {
    std::uint32_t reg;            // FPGA register taking the word
    std::uint32_t busy;           // STATUS bit while shifting
    const char* timeout_message;  // console text on a 1 s timeout
    int routine;                  // InternalError routine on that timeout
};

inline constexpr chip adc{0x004, 1u << 0, "ADCWait : Timeout\r", 0};
inline constexpr chip dac{0x008, 1u << 13, "DACWait : Timeout\r", 200};
inline constexpr chip clkgen{0x00C, 1u << 1, "ClkGenWait : Timeout\r", 2};
inline constexpr chip synth{0x010, 1u << 2, "SynthWait : Timeout\r", 16};

// Stores the word, then polls the busy bit until clear for at most 1 s
// (steady clock). On timeout prints the chip's message and raises
// InternalError(routine, 0); the caller's sequence goes on.
void write(const chip& c, std::uint32_t word);

// Stores the word and polls the busy bit up to `polls` times, `sleep_ms`
// apart, without reporting (the power-down words).
void write_quiet(const chip& c, std::uint32_t word, int polls, int sleep_ms);

void sleep_ms(int ms);

} // namespace rf_spi

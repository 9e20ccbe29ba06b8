// The ADC of the receive path: reset and configuration words, power-down.
#include <cstdint>
#include <mutex>

#include "rf/rf.hpp"
#include "rf/spi.hpp"
#include "runtime/regs.hpp"

namespace {

// Pulses the ADC's reset bit in the control register, then sends a first SPI word and this table
// in order, with pauses between the early steps. Power-down is a single separate write. Both hold
// regs_mutex throughout, sleeps included, so other users of that lock wait.
constexpr std::uint32_t kAdcWords[] = {0x0000, 0x0001, 0x0303, 0x0825, 0x0026, 0x803D, 0x003F, 0x0040,
                                       0x4941, 0x0842, 0x0343, 0x014A, 0x00BF, 0x90CF, 0x00DF};

} // namespace

void ADCInit()
{
    std::lock_guard lock(regs::regs_mutex);
    regs::set_bits(regs::CONTROL, fpga::kControlAdcReset);
    rf_spi::sleep_ms(10);
    regs::clear_bits(regs::CONTROL, fpga::kControlAdcReset);
    rf_spi::sleep_ms(10);
    rf_spi::write(rf_spi::adc, 0x0200);
    rf_spi::sleep_ms(10);
    for (std::uint32_t word : kAdcWords)
        rf_spi::write(rf_spi::adc, word);
}

void ADCPD()
{
    std::lock_guard lock(regs::regs_mutex);
    // With registers still null, power-down does nothing.
    if (!regs::registers)
        return;
    rf_spi::write_quiet(rf_spi::adc, chips::kAdcPowerDown, 10, 10);
}

// The clock generator: converter and FPGA clocks from the external 10 MHz
// reference if one is there, otherwise from the internal oscillator.
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "rf/rf.hpp"
#include "rf/spi.hpp"
#include "runtime/regs.hpp"

// Programs the clock chip for the external reference first and keeps it only if the status shows
// the reference present and the PLLs lock; otherwise the whole sequence is sent again for the
// internal oscillator. ClkGenInit drives both passes through program and ClkGenLock, and UseExtClk
// follows the pass in progress. Both helpers take regs_mutex themselves, so ClkGenInit calls them
// with the lock free.
std::uint8_t UseExtClk = 1;

namespace {

constexpr std::uint32_t kHead[] = {0x01030200, 0x01630401, 0x016A2802, 0x01030403, 0x01810404, 0x00000005,
                                   0x08000076, 0x00000007, 0x00000008, 0x00A22A09, 0x2150000A};
constexpr std::uint32_t kTail[] = {0x0A24002D, 0x0217001E, chips::kClkGenStart};

// Programs the chip for one reference and returns the status register read
// 10 ms afterwards.
std::uint32_t program(bool external)
{
    std::lock_guard lock(regs::regs_mutex);
    if (external)
        regs::clear_bits(regs::CONTROL, fpga::kControlInternalRef);
    else
        regs::set_bits(regs::CONTROL, fpga::kControlInternalRef);
    // The reference select in CONTROL is settled before the reset, so the whole word sequence runs
    // with one reference.
    rf_spi::write(rf_spi::clkgen, chips::kReset);
    rf_spi::sleep_ms(10);
    for (std::uint32_t word : kHead)
        rf_spi::write(rf_spi::clkgen, word);
    rf_spi::write(rf_spi::clkgen, external ? 0x006509FB : 0x006509DB);
    rf_spi::write(rf_spi::clkgen, external ? 0xE005008C : 0xD005004C);
    for (std::uint32_t word : kTail)
        rf_spi::write(rf_spi::clkgen, word);
    rf_spi::sleep_ms(10);
    return regs::read(regs::STATUS);
}

} // namespace

int ClkGenLock()
{
    // Up to 100 polls 10 ms apart give about 1 s; the lock is dropped before each sleep so that
    // other register users can run between polls.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(regs::regs_mutex);
            if (regs::read(regs::STATUS) & fpga::kStatusClkGenLocked)
                return 1;
        }
        rf_spi::sleep_ms(10);
    }
    std::puts("Failed to lock clock generation chip PLLs\r");
    return 0;
}

int ClkGenInit()
{
    UseExtClk = 1;
    std::uint32_t status = program(true);
    std::puts("Clock generation programmed for external clock\r");
    if (status & fpga::kStatusExtRefLost) {
        std::puts("Loss of clock on external clock input\r");
    } else {
        std::puts("Clock found on external clock input\r");
        // A reference that is present is not enough: if the PLLs do not lock on it, control falls
        // through to the internal pass.
        if (ClkGenLock()) {
            std::puts("Clock generation chip PLLs locked\r");
            return 1;
        }
    }
    UseExtClk = 0;
    program(false);
    std::puts("Clock generation programmed for internal clock\r");
    if (ClkGenLock()) {
        std::puts("Clock generation chip PLLs locked\r");
        return 1;
    }
    return 0;
}

void ClkGenPD()
{
    std::lock_guard lock(regs::regs_mutex);
    if (!regs::registers)
        return;
    rf_spi::write_quiet(rf_spi::clkgen, chips::kClkGenPowerDown, 10, 10);
    regs::clear_bits(regs::CONTROL, fpga::kControlInternalRef);
}

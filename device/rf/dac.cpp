// The DAC of the transmit path: enable, configuration, reset handshake and
// FIFO check; the receive-side settings.
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "rf/rf.hpp"
#include "rf/spi.hpp"
#include "runtime/app.hpp"
#include "runtime/regs.hpp"

namespace {

// Brings the DAC up in at most three attempts, each starting again from cleared control bits:
// configuration words, a reset flag set and cleared with read-back, a FIFO check, then data
// enabled. DACtx takes the lock anew for each attempt. DACrx later rewrites a few settings without
// a new handshake.
constexpr int kAttempts = 3;

constexpr std::uint32_t kDacWords[] = {0x0020, 0x2001, 0x0302, 0x0406, 0x0700, 0x0807, 0x1C03, 0x1200,
                                       0x10FF, 0x5E00, 0x5F0C, 0x0D16, 0x0A00, 0x2200, 0x2601, 0x0912,
                                       0x4302, 0x2803, 0x2744, 0x18FF, 0x19E3, 0x2501};

std::uint8_t dac_read(std::uint32_t address)
{
    // The read command goes out like any other word; once write has seen the busy bit clear, the
    // low byte of the same register holds the answer.
    rf_spi::write(rf_spi::dac, chips::dac_read(address));
    return static_cast<std::uint8_t>(regs::read(regs::DAC_SPI) & 0xFF);
}

// One bring-up attempt; false when the reset handshake failed.
bool dac_attempt()
{
    regs::clear_bits(regs::CONTROL, fpga::kControlDacData | fpga::kControlDacEnable | fpga::kControlDacSync);
    regs::set_bits(regs::CONTROL, fpga::kControlDacSync);
    rf_spi::sleep_ms(1);
    regs::set_bits(regs::CONTROL, fpga::kControlDacEnable);
    for (std::uint32_t word : kDacWords)
        rf_spi::write(rf_spi::dac, word);
    // The last of kDacWords, 0x2501, raises the flag; it must read 3 here, and 0 after 0x2500.
    if (dac_read(chips::kDacResetFlag) != 3) {
        std::puts("DAC : Failed to set reset flag in DAC\r");
        return false;
    }
    rf_spi::write(rf_spi::dac, 0x2500);
    if (dac_read(chips::kDacResetFlag) != 0) {
        std::puts("DAC : Failed to clear reset flag in DAC\r");
        return false;
    }
    for (int i = 0; i < 10; ++i) {
        std::uint8_t byte = dac_read(chips::kDacFifoLevel);
        // Two 3-bit fields, eights and units: 0x40 gives 4 * 8 + 0 = 32, within 24..40, while 0x27
        // gives 23 and is printed. A level out of range does not fail the attempt.
        int level = ((byte >> 4) & 7) * 8 + (byte & 7);
        if (level < 24 || level > 40)
            std::printf("DAC : FIFO level out of range : %d\r\n", level);
    }
    rf_spi::write(rf_spi::dac, 0x0140);
    regs::set_bits(regs::CONTROL, fpga::kControlDacData);
    rf_spi::write(rf_spi::dac, 0x05FF);
    rf_spi::write(rf_spi::dac, 0x06FF);
    return true;
}

} // namespace

int DACtx()
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::lock_guard lock(regs::regs_mutex);
        if (dac_attempt())
            return 1;
    }
    // TidyUp powers down under regs_mutex, so it is called with the lock free.
    TidyUp();
}

void DACrx(int on)
{
    std::lock_guard lock(regs::regs_mutex);
    if (on) {
        for (std::uint32_t word : {0x2740u, 0x3100u, 0x3200u, 0x3300u, 0x3430u, 0x3001u})
            rf_spi::write(rf_spi::dac, word);
    } else {
        rf_spi::write(rf_spi::dac, 0x2744);
    }
}

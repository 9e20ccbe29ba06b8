// Serial words through the FPGA's SPI masters, with the busy wait.
#include "rf/spi.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "runtime/app.hpp"
#include "runtime/regs.hpp"

namespace rf_spi {

void write(const chip& c, std::uint32_t word)
{
    regs::write(c.reg, word);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (regs::read(regs::STATUS) & c.busy) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::puts(c.timeout_message);
            InternalError(c.routine, 0);
            return;
        }
        // A word takes microseconds; a short sleep keeps a stuck master from
        // spinning a real-time thread for the whole second.
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
}

void write_quiet(const chip& c, std::uint32_t word, int polls, int sleep)
{
    regs::write(c.reg, word);
    for (int i = 0; i < polls; ++i) {
        if (!(regs::read(regs::STATUS) & c.busy))
            return;
        sleep_ms(sleep);
    }
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace rf_spi

// The program's power-down, which TidyUp and the stop signals run before the
// process ends: every chip driver, then fans and CONTROL.
#include "app/startup.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "rf/rf.hpp"
#include "runtime/regs.hpp"

namespace {

// Takes regs_mutex within a generous bound. The fault handlers may run on a
// thread that already holds it; waiting for ever there would hang the exit.
bool lock_registers(std::unique_lock<std::mutex>& lock)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

void PowerDown()
{
    std::puts("PowerDown : PowerDown called\r");
    // Without the register block there is nothing to power down: every chip
    // is reached through it.
    if (!regs::registers)
        return;
    {
        // The chip drivers take regs_mutex themselves; only call them when it
        // can be had, or they would block the exit for ever.
        std::unique_lock lock(regs::regs_mutex, std::defer_lock);
        if (!lock_registers(lock))
            return;
    }
    SynthPD();
    ADCPD();
    ClkGenPD();
    std::unique_lock lock(regs::regs_mutex, std::defer_lock);
    if (!lock_registers(lock))
        return;
    if (regs::registers) {
        regs::write(regs::FAN, 0xFFFFFFFF);
        // Everything off, the receive path held in reset.
        regs::write(regs::CONTROL, fpga::kControlRxReset);
    }
}

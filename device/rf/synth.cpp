// The synthesiser of the RF local oscillator: one fixed word sequence in two
// variants (the variant also picks the transmit calibration bank).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "rf/rf.hpp"
#include "rf/spi.hpp"
#include "runtime/app.hpp"
#include "runtime/regs.hpp"

// Sends eleven common words and one start word chosen by the variant, then waits for the
// synthesiser to lock. SynthInit records the variant in SynthTx even if the lock then fails.
// SynthPD only clears the enable in CONTROL and sends no word.
int SynthTx = 0;

namespace {

constexpr std::uint32_t kSynthWords[] = {chips::kReset, 0x000000CD, 0x0000001C, 0x28001409, 0x0111CF88, 0x001F3326,
                                         0xBF0C0645,    0x02101644, 0x01806403, 0x04000002, 0x000000A1};

} // namespace

int SynthInit(int variant)
{
    {
        std::lock_guard lock(regs::regs_mutex);
        regs::set_bits(regs::CONTROL, fpga::kControlSynthEnable);
        for (std::uint32_t word : kSynthWords)
            rf_spi::write(rf_spi::synth, word);
        // Any variant other than 1 counts as 0. The block ends here because SynthLock takes
        // regs_mutex itself.
        rf_spi::write(rf_spi::synth, chips::kSynthStart[variant == 1 ? 1 : 0]);
    }
    SynthTx = variant == 1 ? 1 : 0;
    return SynthLock();
}

int SynthLock()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        {
            std::lock_guard lock(regs::regs_mutex);
            if (regs::read(regs::STATUS) & fpga::kStatusSynthLocked)
                return 1;
        }
        // The deadline is tested after the status read, so the status is read once more after the
        // last sleep before the wait gives up.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::puts("SynthLock : Timeout\r");
    InternalError(17, 0);
    return 0;
}

void SynthPD()
{
    std::lock_guard lock(regs::regs_mutex);
    if (!regs::registers)
        return;
    regs::clear_bits(regs::CONTROL, fpga::kControlSynthEnable);
}

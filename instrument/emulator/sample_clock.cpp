/*
 * Turns the total elapsed time into the samples to produce now; working from the total keeps
 * rounding from adding up over the steps.
 */
#include "emulator/sample_clock.hpp"

namespace emu {

SampleClock::Step SampleClock::advance(std::chrono::nanoseconds elapsed, std::uint64_t max_step)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const std::uint64_t due = static_cast<std::uint64_t>(seconds * rate_) & ~std::uint64_t(1);
    if (due <= done_)
        return {};
    Step step{due - done_, 0};
    if (step.produce > max_step) {
        step.lost = step.produce - max_step;
        step.produce = max_step;
        lost_ += step.lost;
    }
    // Dropped samples count as done too, or the next step would report them again.
    done_ = due;
    return step;
}

} // namespace emu

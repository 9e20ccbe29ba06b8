#pragma once
// The sample clock that the rings' model thread follows. At each step it
// gives the samples due since the start at the sample rate, in sample pairs.
// One step produces at most `max_step` samples (more would lap ring data the
// disk has had no chance to take); what is due beyond that came too late to
// be produced and is dropped: an overrun of the sample source itself, not of
// whoever reads the ring, counted here in samples.
//
// Contract: not thread-safe; SampleRings serialises its use.
#include <chrono>
#include <cstdint>

namespace emu {

class SampleClock {
public:
    explicit SampleClock(double rate) : rate_(rate) {}

    struct Step {
        std::uint64_t produce = 0; // samples to write now
        std::uint64_t lost = 0;    // samples due that are dropped
    };
    // The step at `elapsed` since the start; `max_step` is even.
    Step advance(std::chrono::nanoseconds elapsed, std::uint64_t max_step);

    // Samples dropped so far.
    std::uint64_t lost() const { return lost_; }

private:
    double rate_;
    std::uint64_t done_ = 0; // samples produced or dropped
    std::uint64_t lost_ = 0;
};

} // namespace emu

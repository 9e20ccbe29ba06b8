#include "recording_file.hpp"

namespace StreamCask::recording {

std::uint64_t blocksFor(std::uint64_t samples, std::uint32_t blockSize)
{
    // samples x 1.5 in integers: whole pairs take 3 bytes, an odd sample 1.5
    // rounded down, as the controller's conversion of the double does.
    const std::uint64_t bytes = samples / 2 * 3 + (samples % 2);
    const std::uint64_t group = 3 * std::uint64_t{blockSize};
    return group ? 3 * ((bytes + group - 1) / group) : 0;
}

metadata emptyMetadata()
{
    metadata m;
    m.nsamples = 0;
    m.freq = kFrequency;
    m.sample_rate = kSampleRate;
    m.format = StreamCaskInterfaceEnums::REAL_12_RAW;
    m.atten = 0;
    m.monitor_in = 0;
    return m;
}

} // namespace StreamCask::recording

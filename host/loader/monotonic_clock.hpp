#pragma once
// The clock the instrument list ages its rows by: nanoseconds of a
// monotonic clock. Injectable, so tests decide what "now" is.
#include <chrono>
#include <cstdint>
#include <functional>

namespace loader {

using Clock = std::function<std::int64_t()>;

inline std::int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace loader

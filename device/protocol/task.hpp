#pragma once
// The timed task runner: one thread runs submitted functions in deadline order.
#include <cstdint>
#include <functional>

namespace task {
void init();
void run(std::function<void()> function, std::int64_t delay_us);
void shutdown();
} // namespace task

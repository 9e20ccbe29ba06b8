#pragma once
// The timed task runner: one thread runs submitted functions in deadline order.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace task {
void init();
void run(std::function<void()> function, std::int64_t delay_us);
void shutdown();

namespace detail {
using clock = std::chrono::steady_clock;
using entry = std::pair<clock::time_point, std::function<void()>>;
// Inserts into the runner's sorted list after every entry due no later than
// it, so equal deadlines run in submission order.
void insert_pending(std::deque<entry>& pending, entry e);
} // namespace detail
} // namespace task

// One thread runs submitted functions in deadline order. Submitters only
// append to task_q; the runner moves one entry per pass into its own sorted
// list, so the queue lock is never held while a job runs.
#include "queues/task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "queues/concurrent_queue.hpp"

namespace task {

using detail::clock;
using detail::entry;

concurrent_queue<entry> task_q;
std::atomic<bool> stop{false};
std::thread thr;

namespace {

void runner()
{
    std::deque<entry> pending; // sorted by deadline, equal deadlines in submission order
    while (!stop) {
        auto now = clock::now();
        auto wake = now + std::chrono::milliseconds(100);
        if (!pending.empty()) {
            if (pending.front().first > now) {
                wake = std::min(wake, pending.front().first);
            } else {
                auto function = std::move(pending.front().second);
                pending.pop_front();
                function();
                if (!pending.empty())
                    wake = std::min(wake, pending.front().first);
            }
        }
        auto next = task_q.pop_until(wake);
        if (!next)
            continue;
        detail::insert_pending(pending, std::move(*next));
    }
    // Left-over jobs are destroyed without being run.
    while (task_q.try_pop()) {
    }
}

} // namespace

void detail::insert_pending(std::deque<entry>& pending, entry e)
{
    auto at = std::upper_bound(pending.begin(), pending.end(), e.first,
                               [](const clock::time_point& t, const entry& x) { return t < x.first; });
    pending.insert(at, std::move(e));
}

void init()
{
    if (thr.joinable()) {
        std::fputs("task::init : task runner already running\r\n", stderr);
        std::terminate();
    }
    stop = false;
    thr = std::thread(runner);
}

void run(std::function<void()> function, std::int64_t delay_us)
{
    auto deadline = clock::now() + std::chrono::microseconds(delay_us);
    task_q.push(entry(deadline, std::move(function)));
}

void shutdown()
{
    stop = true;
    if (thr.joinable()) {
        run([] {}, 0); // wakes the runner at once
        thr.join();
    }
}

} // namespace task

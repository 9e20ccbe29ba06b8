#pragma once
// Work handed to Qt's global thread pool by an owner that must not go away
// while any of it still runs: the owner waits for its group before it
// releases what the tasks use.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace StreamCask {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { wait(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `task` on the global thread pool. An exception leaving it is
    // swallowed (the task reports its own failures).
    void run(std::function<void()> task);
    // Returns once every task started so far has ended.
    void wait();
    std::size_t running() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::size_t running_ = 0;
};

} // namespace StreamCask

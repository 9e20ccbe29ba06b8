/*
 * Counts the tasks handed to the global pool under one mutex, so waiting for the group means
 * waiting for that count to reach zero.
 */
#include "task_group.hpp"

#include <QThreadPool>

namespace StreamCask {

void TaskGroup::run(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    QThreadPool::globalInstance()->start([this, task = std::move(task)]() mutable {
        try {
            task();
        } catch (...) {
        }
        task = nullptr; // what it captured goes before the owner may
        std::lock_guard lock(mutex_);
        // Notified with the mutex held, so a waiting destructor cannot destroy done_ during the
        // call.
        if (--running_ == 0) done_.notify_all();
    });
}

void TaskGroup::wait()
{
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
}

std::size_t TaskGroup::running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

} // namespace StreamCask

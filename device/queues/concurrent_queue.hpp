#pragma once
// A double-ended queue guarded by a mutex, with a condition variable notified
// on every push. Consumers take one entry at a time with a deadline; wake()
// ends a consumer's wait without an entry.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

template <typename T> class concurrent_queue {
public:
    void push(T value)
    {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        cv_.notify_one();
    }

    // Makes the current wait of pop_until, or the next one, return at once
    // (with an entry if there is one): something other than a new entry
    // needs the consumer.
    void wake()
    {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_one();
    }

    // The oldest entry, waiting until `deadline` for one to arrive (or for
    // wake()).
    template <typename Clock, typename Duration>
    std::optional<T> pop_until(const std::chrono::time_point<Clock, Duration>& deadline)
    {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return !items_.empty() || woken_; });
        woken_ = false;
        if (items_.empty())
            return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    std::optional<T> try_pop()
    {
        std::lock_guard lock(mutex_);
        if (items_.empty())
            return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool woken_ = false;
};

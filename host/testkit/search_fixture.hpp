/*
 * Reports arrive through the search's callback, which keeps one entry per address in a map and
 * wakes anyone waiting. Tests read that map through wait, last and count, which share one mutex
 * with the callback. A newer report overwrites the older one, so a waiter judges the current
 * entry, not a history. Results are copies and stay valid after the entry is replaced.
 */
#pragma once
// Watches a TessivSearch: remembers, per address, when each instrument was
// last reported and what it said. TESSIV_SEARCH names the addresses to ask;
// it is read when the search starts.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "linklib/linklib.hpp"

namespace e2e {

struct Sighting {
    std::chrono::steady_clock::time_point last_seen;
    std::uint32_t serial = 0;
    std::string model;
    std::string friendly_name;
    bool running = false;
    std::shared_ptr<const TessivDevice> device;
};

class Finder {
public:
    explicit Finder(const std::string& addresses) : search_([] {})
    {
        ::setenv("TESSIV_SEARCH", addresses.c_str(), 1);
        search_.set_callback([this](const TessivDevice& d) {
            Sighting s;
            s.last_seen = std::chrono::steady_clock::now();
            s.serial = d.serial();
            s.model = d.model();
            s.friendly_name = d.friendlyName();
            s.running = d.applicationRunning();
            s.device = std::shared_ptr<const TessivDevice>(d.clone());
            {
                // The device is queried and cloned before the lock is taken, so readers wait only
                // for the map update.
                std::lock_guard lock(mutex_);
                seen_[d.address()] = std::move(s);
            }
            cv_.notify_all();
        });
        search_.start();
    }
    ~Finder()
    {
        search_.set_callback({});
        search_.stop();
        ::unsetenv("TESSIV_SEARCH");
    }
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;

    // The latest sighting of `address` that satisfies `pred` and was made
    // after `since`, waiting up to `deadline` for one.
    template <typename Pred>
    std::optional<Sighting> wait(const std::string& address, Pred pred,
                                 std::chrono::steady_clock::time_point since = {},
                                 std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        std::unique_lock lock(mutex_);
        std::optional<Sighting> found;
        cv_.wait_for(lock, deadline, [&] {
            auto it = seen_.find(address);
            // `since` is exclusive: a sighting made at exactly that time does not count. `pred`
            // runs with mutex_ held, so it must not call wait, last or count on this Finder, which
            // would deadlock.
            if (it == seen_.end() || it->second.last_seen <= since || !pred(it->second)) return false;
            found = it->second;
            return true;
        });
        // Still empty if the deadline passed without a match.
        return found;
    }
    std::optional<Sighting> wait(const std::string& address)
    {
        return wait(address, [](const Sighting&) { return true; });
    }

    std::optional<Sighting> last(const std::string& address)
    {
        std::lock_guard lock(mutex_);
        auto it = seen_.find(address);
        if (it == seen_.end()) return std::nullopt;
        return it->second;
    }

    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Sighting> seen_;
    // Declared last so that it is destroyed first, while the mutex, condition variable and map
    // used by its callback still exist.
    TessivSearch search_;
};

} // namespace e2e

#pragma once
// How a streamed download ended, as its hooks (DownloadStream::Hooks) told
// it: the command and the Python module wait on it the same way.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

namespace StreamCask::cli {

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::string error; // a failure of the worker or the sink

    void end()
    {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
    void fail() // inside a catch handler
    {
        std::string text = "Unknown error";
        try {
            throw;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        std::lock_guard lock(mutex);
        if (error.empty()) error = std::move(text);
    }
    bool waitEnded(std::chrono::milliseconds t)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, t, [&] { return ended; });
    }
};

} // namespace StreamCask::cli

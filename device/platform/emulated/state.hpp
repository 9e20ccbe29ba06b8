#pragma once
// The emulated backend's process-wide state (private to the backend).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "emulator/instrument.hpp"

namespace platform::emulated {

struct Backend {
    std::mutex mutex; // start/stop
    std::unique_ptr<emu::Instrument> instrument;
    std::uint32_t address = 0x7F000001;
    std::string error_queue = "/Errors.unstarted";
    std::atomic<bool> error_queue_started{false}; // error_queue names this instrument's queue

    // Which instrument path each open_node descriptor came from.
    std::mutex fds_mutex;
    std::map<int, std::string> fds;
};

Backend& backend();

} // namespace platform::emulated

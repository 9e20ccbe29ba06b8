#pragma once
// The emulated backend's process-wide state (private to the backend).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/instrument.hpp"
#include "platform/registers.hpp"

namespace platform::emulated {

struct Backend {
    std::mutex mutex; // start/stop
    std::unique_ptr<emu::Instrument> instrument;
    std::uint32_t address = 0x7F000001;
    std::string error_queue = "/Errors.unstarted";
    std::atomic<bool> error_queue_started{false}; // error_queue names this instrument's queue

    // The register windows handed out by map_registers. They belong to the
    // running instrument and end with it: a program (or a test) that maps a
    // window and never unmaps it does not leak it past stop or the next start.
    std::mutex windows_mutex;
    std::vector<std::unique_ptr<platform::Registers>> windows;

    // Which instrument path each open_node descriptor came from.
    std::mutex fds_mutex;
    std::map<int, std::string> fds;
    // Configuration-port descriptors: the FPGA's finished loads when each was
    // opened (close_node waits for the next one).
    std::map<int, unsigned> config_loads;
};

Backend& backend();

} // namespace platform::emulated

/*
 * Implements platform calls of the device program on an emulated instrument inside the same
 * process. init takes the state directory and address from the environment and passes them to
 * start, which builds the instrument and records its address and error queue name in one shared
 * Backend. The later calls answer from that Backend, so start must have run before they give
 * useful results. A restart ends the process with a special exit status, which the launcher treats
 * as a reboot.
 */
#include "platform/emulated/backend.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits.h>
#include <memory>
#include <mqueue.h>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>

#include "emulator/fpga_block.hpp"
#include "emulator/rx_source_rings.hpp"
#include "emulator/ssd.hpp"
#include "platform/emulated/state.hpp"
#include "platform/system.hpp"

namespace platform::emulated {

Backend& backend()
{
    // Built on the first call, which C++ makes thread-safe, and kept until the process exits.
    static Backend instance;
    return instance;
}

bool parse_ipv4(const std::string& text, std::uint32_t* address)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *address = ntohl(a.s_addr);
    return true;
}

// Replaces any running instrument. The address is checked first, so a bad one throws with the
// present instrument still in place.
void start(const std::string& root, const std::string& address, emu::InstrumentOptions options)
{
    std::uint32_t ip = 0;
    if (!parse_ipv4(address, &ip))
        throw std::runtime_error(
            fmt::format("TESSIV_ADDRESS \"{}\" is not a dotted IPv4 address (such as 127.0.0.2)", address));
    options.address = ip;

    auto& b = backend();
    std::lock_guard lock(b.mutex);
    // The old instrument is destroyed before the new one is built, so two never use the state
    // directory at once. If the constructor throws, the pointer stays null.
    b.instrument.reset();
    {
        std::lock_guard fds(b.fds_mutex);
        b.fds.clear();
        b.config_loads.clear();
    }
    {
        std::lock_guard windows(b.windows_mutex);
        b.windows.clear();
    }
    b.instrument = std::make_unique<emu::Instrument>(root, std::move(options));
    b.instrument->activate();
    b.address = ip;
    b.error_queue = emu::error_queue_name(b.instrument->state().root());
    b.error_queue_started = true;
}

// Drops the instrument and its tables but keeps error_queue_started, so process_ending can still
// unlink the queue.
void stop()
{
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    b.instrument.reset();
    {
        std::lock_guard windows(b.windows_mutex);
        b.windows.clear();
    }
    std::lock_guard fds(b.fds_mutex);
    b.fds.clear();
    b.config_loads.clear();
}

// Null before start and after stop. No lock is taken, and the pointer dies with the next start or
// stop.
emu::Instrument* instrument() { return backend().instrument.get(); }

std::string node_of(int fd)
{
    auto& b = backend();
    std::lock_guard lock(b.fds_mutex);
    auto it = b.fds.find(fd);
    // Returns a copy made under the lock; an unknown descriptor gives an empty string.
    return it == b.fds.end() ? std::string() : it->second;
}

} // namespace platform::emulated

namespace platform {

void init()
{
    const char* root = std::getenv("TESSIV_ROOT");
    if (!root || !*root) {
        std::fprintf(stderr, "Tessiv30App: TESSIV_ROOT is not set; it must name the emulated instrument's state "
                             "directory (TESSIV_ROOT=DIR Tessiv30App TID)\n");
        std::exit(2);
    }
    const char* address = std::getenv("TESSIV_ADDRESS");
    try {
        // An unset and an empty TESSIV_ADDRESS both mean 127.0.0.1.
        emulated::start(root, address && *address ? address : "127.0.0.1");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Tessiv30App: %s\n", error.what());
        std::exit(2);
    }
}

const char* error_queue_name()
{
    auto& b = emulated::backend();
    // Points into the Backend's own string, so it holds only until another start assigns a new
    // name.
    return b.error_queue.c_str();
}

void process_ending()
{
    // Only a started backend has named a queue of its own.
    if (emulated::backend().error_queue_started)
        ::mq_unlink(emulated::backend().error_queue.c_str());
}

int restart()
{
    // What the rings counted over the program's life, for whoever reads the
    // instrument's log (scripts/soak): the model is gone with the process.
    if (emu::Instrument* inst = emulated::instrument())
        if (auto* block = inst->model<emu::FpgaBlock>(emu::kMemNode, emu::kFpgaBlockAddress))
            std::printf("emulator: receive ring overruns %llu, transmit ring underruns %llu, sample source overruns "
                        "%llu\n",
                        static_cast<unsigned long long>(block->rings().overruns()),
                        static_cast<unsigned long long>(block->rings().underruns()),
                        static_cast<unsigned long long>(block->rings().source_overruns()));
    // The launcher sees this status and behaves as a rebooting instrument. A
    // reboot clears kernel memory, and with it the error queue.
    process_ending();
    // _exit skips the usual flushing of stdio, so the counts printed above would otherwise be
    // lost.
    std::fflush(nullptr);
    ::_exit(kRestartExitStatus);
}

// Lets SchedInit carry on when the PC refuses SCHED_FIFO, as it commonly does to an ordinary user.
bool realtime_required() { return false; }

std::uint32_t data_listen_address() { return emulated::backend().address; }

// Registers wake with the emulated disk; false means there is no instrument or no disk model, and
// wake was not registered.
bool on_disk_completion(void (*wake)())
{
    emu::Instrument* inst = emulated::instrument();
    auto* ssd = inst ? inst->model<emu::Ssd>(emu::Ssd::kNodePath, 0) : nullptr;
    if (!ssd)
        return false;
    ssd->on_completion(wake);
    return true;
}

} // namespace platform

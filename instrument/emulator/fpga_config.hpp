#pragma once
// The FPGA configuration port (/dev/xdevcfg) and its sysfs prog_done file.
//
// A load is one open of the port for writing: the bytes written until the
// descriptor is closed are the bitstream. Opening unconfigures the FPGA
// (prog_done "0", MCTRL bit 8 clear, VERSION/DATE/TIME 0). At end of file a
// valid image configures it: a few ms later the design is running and
// prog_done reads "1". An invalid image leaves it unconfigured. Knob
// fpga_load: fail = the open fails with EIO; timeout = the image is taken but
// the FPGA never reports done.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace emu {

class Instrument;

class FpgaConfigPort {
public:
    static constexpr std::chrono::milliseconds kConfigureDelay{5};
    static constexpr std::size_t kMaxImage = 64u << 20;

    explicit FpgaConfigPort(Instrument& instrument);
    // Stops the load threads; a load still being written is abandoned.
    ~FpgaConfigPort();
    FpgaConfigPort(const FpgaConfigPort&) = delete;
    FpgaConfigPort& operator=(const FpgaConfigPort&) = delete;

    // The write end of a new load, or -1 with errno set. `flags` may carry
    // O_CLOEXEC and O_NONBLOCK. The caller owns the descriptor.
    int open(int flags);

    // Number of loads finished (valid or not), for tests that wait on one.
    unsigned loads_finished() const { return finished_.load(); }
    // Load threads not yet joined (the running load's, and a finished one
    // until the next open), for tests.
    std::size_t load_threads();

private:
    void run(int read_fd, unsigned generation);
    void set_prog_done(char value);
    bool wait_stop(std::chrono::milliseconds timeout); // true when stopping

    Instrument& instrument_;
    int stop_pipe_[2] = {-1, -1};
    // One thread per load; a finished one is joined at the next open (or at
    // destruction), so a long-running program keeps at most one.
    struct Load {
        std::thread thread;
        std::unique_ptr<std::atomic<bool>> done;
    };
    void join_finished_loads(); // caller holds mutex_

    std::mutex mutex_;
    std::vector<Load> loads_;
    unsigned generation_ = 0;
    std::atomic<unsigned> finished_{0};
};

} // namespace emu

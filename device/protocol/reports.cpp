// Status reports, ADC sample snapshots and the automatic receive gain, all on
// the task runner, all published on the data channel.
#include "protocol/reports.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "common/protocol/data_messages.hpp"
#include "platform/nodes.hpp"
#include "protocol/commands.hpp"
#include "queues/data.hpp"
#include "queues/task.hpp"
#include "runtime/app.hpp"
#include "runtime/regs.hpp"
#include "storage/nvme_io.hpp"

// Runs three jobs that keep themselves going by queueing their next pass on the task runner:
// status reports, sample snapshots and receive gain control. The first two look at their period on
// each pass, so a command changes the rate just by storing a number, and they idle while it is 0.
// The gain job instead ends when agc_run is cleared or a newer generation has started. Registers
// and the gain state are used under regs_mutex, and results leave through send_data. The
// arithmetic for the ring offset and the next attenuation is kept in functions that touch no
// registers.
std::atomic<bool> agc_run{false};

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::int64_t kIdleUs = 100000; // a switched-off job looks again after 100 ms
// Periods count in tenths of a second: 5 means every 500 ms, and the largest accepted value, 1000,
// means every 100 s.
constexpr std::int64_t kPeriodUnitUs = 100000;
constexpr std::int64_t kAgcStepUs = 100000;
constexpr auto kAgcWindow = std::chrono::seconds(5);
constexpr std::uint32_t kOverload = 1024;
constexpr double kTargetPeak = 512.0;
constexpr unsigned kOverloadStep = 12;
constexpr unsigned kMaxAtten = 63;

constexpr std::uint8_t kStatusType = protocol::code(protocol::data_type::progress);
constexpr std::uint32_t kStatusBytes = protocol::progress_report::kSize;
constexpr std::uint8_t kSamplesType = protocol::code(protocol::data_type::samples);
constexpr std::uint8_t kAgcType = protocol::code(protocol::data_type::agc);

// Null until the first snapshot is wanted; the mapping is then kept for later ones.
const std::uint8_t* rx_mem_ptr = nullptr;

// Only the task runner touches these.
bool agc_set = true;
// End of the current measuring window, set when a step finds agc_set true and opens the window.
clock_type::time_point agc_time;
// Each started AGC job carries its generation; a step of an older job ends
// it, so a stop followed by a start never leaves two jobs stepping.
std::uint64_t agc_generation = 0;

void map_rx_ring()
{
    int fd = platform::open_node("/dev/mem", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qerror("Samples : Unable to open /dev/mem");
        TidyUp();
    }
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages: with 4096-byte pages, 5000 bytes become 8192.
    std::size_t length = (nvme_io::fpga_rx_length + page - 1) / page * page;
    void* ring = platform::map_memory(fd, nvme_io::fpga_rx_start_addr, length);
    platform::close_node(fd);
    if (!ring) {
        qerror("Samples : Unable to map FPGA");
        TidyUp();
    }
    rx_mem_ptr = static_cast<const std::uint8_t*>(ring);
}

// Alternates between two phases. One step clears the peak register and opens a window; later
// steps, 100 ms apart, read the peak until agc_next decides. The peak is cleared one step after
// the attenuation changes, so the new window measures the new setting.
void agc_step(std::uint64_t generation)
{
    std::lock_guard lock(regs::regs_mutex);
    // Returning without queueing another step is what ends a job. The lock is held from this test
    // to the requeueing, so a stop cannot fall in between.
    if (!agc_run || generation != agc_generation)
        return;
    if (agc_set) {
        agc_set = false;
        agc_time = clock_type::now() + kAgcWindow;
        regs::write(regs::RX_PEAK, 0);
    } else {
        std::uint32_t peak = regs::read(regs::RX_PEAK);
        std::uint32_t atten = regs::read(regs::ATTEN);
        unsigned current = atten & kMaxAtten;
        bool new_window = false;
        unsigned next = agc_next(current, peak, clock_type::now() > agc_time, &new_window);
        if (new_window) {
            agc_set = true;
            // Replaces the low six bits only; the transmit attenuation shares this register.
            regs::write(regs::ATTEN, (atten & ~kMaxAtten) | next);
            data_msg<char> message(kAgcType, 4);
            message.payload()[0] = static_cast<char>(next);
            send_data(std::move(message));
        }
    }
    task::run([generation] { agc_step(generation); }, kAgcStepUs);
}

} // namespace

std::uint32_t snapshot_offset(std::uint32_t w)
{
    const std::uint32_t length = nvme_io::fpga_rx_length;
    const std::int64_t ring = length;
    // A write address outside the ring still lands inside it.
    std::int64_t behind = (std::int64_t(w) - nvme_io::fpga_rx_start_addr + ring - kSnapshotLag) % ring;
    std::uint64_t o = static_cast<std::uint64_t>((behind + ring) % ring);
    // Rounds down to a multiple of 3, so 2990 becomes 2988.
    o -= o % 3;
    // The snapshot is copied in one piece and cannot wrap, so near the end it is moved back to
    // finish exactly at the ring's end. The ring must be at least kSnapshotBytes long.
    if (length - o < kSnapshotBytes)
        o = length - kSnapshotBytes;
    return static_cast<std::uint32_t>(o);
}

unsigned agc_next(unsigned atten, std::uint32_t peak, bool window_over, bool* new_window)
{
    *new_window = false;
    // An overload acts at once, without waiting for the window to end. From 55, a peak of 2000
    // gives 67, limited to 63.
    if (peak > kOverload) {
        *new_window = true;
        return std::min(atten + kOverloadStep, kMaxAtten);
    }
    if (!window_over)
        return atten;
    *new_window = true;
    // Halving or doubling the peak moves the result by about 12 steps: from 20, a peak of 256
    // gives 7 and a peak of 1024 gives 32.
    double next = std::trunc(atten + 40.0 * std::log10(peak / kTargetPeak));
    if (!(next > 0.0)) // also a peak of 0 (log of 0)
        return 0;
    if (next > kMaxAtten - 1)
        return kMaxAtten;
    return static_cast<unsigned>(next);
}

void report_status()
{
    if (EnvPeriod == 0) {
        task::run(report_status, kIdleUs);
        return;
    }
    data_msg<char> message(kStatusType, kStatusBytes);
    protocol::progress_report report;
    {
        std::lock_guard lock(regs::regs_mutex);
        // Read in its own statement to fix the order, low half before high half; within one
        // expression the order would be open.
        const std::uint64_t lo = regs::read(regs::COUNTER_LO);
        report.first = lo | std::uint64_t{regs::read(regs::COUNTER_HI)} << 32;
    }
    const nvme_io::status s = nvme_io::get_status();
    report.rx_position = s.rx_done;
    report.rx_total = s.rx_total;
    report.tx_position = s.tx_done;
    report.tx_total = s.tx_total;
    protocol::byte_writer out({reinterpret_cast<std::uint8_t*>(message.payload()), kStatusBytes});
    report.encode(out);
    send_data(std::move(message));
    // The period is loaded again here. If it has become 0 meanwhile, the next pass runs without
    // delay and falls into the idle branch.
    task::run(report_status, std::int64_t(EnvPeriod.load()) * kPeriodUnitUs);
}

void send_samples()
{
    if (SamplePeriod == 0) {
        task::run(send_samples, kIdleUs);
        return;
    }
    if (!rx_mem_ptr)
        map_rx_ring();
    std::uint32_t w;
    {
        // Covers only the register read, so the copy from the ring does not hold up other register
        // users.
        std::lock_guard lock(regs::regs_mutex);
        w = regs::read(regs::RX_ADDR);
    }
    data_msg<char> message(kSamplesType, kSnapshotBytes);
    std::memcpy(message.payload(), rx_mem_ptr + snapshot_offset(w), kSnapshotBytes);
    send_data(std::move(message));
    task::run(send_samples, std::int64_t(SamplePeriod.load()) * kPeriodUnitUs);
}

// Steps under the current generation. The lock is released first because agc_step takes it itself.
void agc()
{
    std::uint64_t generation;
    {
        std::lock_guard lock(regs::regs_mutex);
        generation = agc_generation;
    }
    agc_step(generation);
}

void agc_start()
{
    {
        std::lock_guard lock(regs::regs_mutex);
        if (agc_run)
            return; // a job is already stepping
        agc_run = true;
        // A step still queued from before the last stop carries the old number and ends when it
        // runs.
        ++agc_generation;
    }
    agc();
}

// Only clears the flag; a queued step sees it and ends. Taking the lock waits for a step in
// progress, so no attenuation change follows the return.
void agc_stop()
{
    std::lock_guard lock(regs::regs_mutex);
    agc_run = false;
}

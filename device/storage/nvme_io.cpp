// The NVMe thread: three ordered lists of transfers, run a step at a time,
// with the completion queues polled in between.
#include "storage/nvme_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "platform/nodes.hpp"
#include "platform/system.hpp"
#include "queues/concurrent_queue.hpp"
#include "queues/data.hpp"
#include "queues/task.hpp"
#include "runtime/app.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io_transfer.hpp"

namespace nvme_io {

std::atomic<bool> rx_cancel{false};
std::atomic<bool> tx_cancel{false};
std::atomic<bool> rfa_cancel{false};
std::atomic<bool> nvme_stop{false};

std::mutex stat_lock;
status stat;

void* rx_ring = nullptr;
void* tx_ring = nullptr;

concurrent_queue<std::pair<QUEUE_T, step_function>> new_transfers;

namespace {

std::thread nvme_thread;

// The extent lists of the files in use, with the marks held on each.
std::mutex uses_mutex;
std::unordered_map<const void*, unsigned> uses;

void mark(const void* list)
{
    if (!list)
        return;
    std::lock_guard lock(uses_mutex);
    ++uses[list];
}

// How long the thread waits for new work between passes. Recordings and
// playbacks follow the FPGA's address, which moves without telling anyone:
// while one runs the thread looks every 100 us. Host transfers wait for
// completions, for their chunks to be sent and for the host: where the
// platform reports completions (on_disk_completion) each of those wakes the
// thread, which then only looks again after kEventWait for anything that
// forgot to; elsewhere it polls at kBusyWait. With empty lists it waits
// longest: a push wakes it at once, and a polling thread that never sleeps
// would starve the emulated SSD and sample source on a small machine.
constexpr auto kBusyWait = std::chrono::microseconds(100);
constexpr auto kEventWait = std::chrono::milliseconds(2);
constexpr auto kIdleWait = std::chrono::milliseconds(10);

// Whether the disk's completions wake the thread (set by init).
std::atomic<bool> completions_wake{false};

void set_realtime()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc == 0)
        return;
    if (platform::realtime_required()) {
        // Scheduling failures are fatal on the instrument.
        fmt::print("NVME thread : Failed to set real-time priority: {}\n", std::strerror(rc));
        TidyUp();
    }
    fmt::print("NVME thread : real-time priority refused ({}), running at normal priority\n", std::strerror(rc));
}

void run()
{
    set_realtime();
    fmt::print("NVME thread started\n");
    std::deque<step_function> lists[3];
    while (!AppExit && !nvme_stop) {
        for (auto& list : lists) {
            for (auto it = list.begin(); it != list.end();) {
                transfer::STATE s = (*it)();
                if (s == transfer::BUSY)
                    break;
                if (s == transfer::DONE)
                    it = list.erase(it);
                else
                    ++it;
            }
        }
        using wall = std::chrono::system_clock;
        wall::duration wait = kIdleWait;
        if (!lists[QUEUE_RX].empty() || !lists[QUEUE_TX].empty())
            wait = kBusyWait;
        else if (!lists[QUEUE_HOST].empty())
            wait = completions_wake ? wall::duration(kEventWait) : wall::duration(kBusyWait);
        // At most one new transfer enters per pass.
        if (auto item = new_transfers.pop_until(wall::now() + wait))
            lists[item->first].push_back(std::move(item->second));
    }
    for (auto& list : lists)
        list.clear(); // owned buffers go back, blocked callers are released
    while (new_transfers.try_pop()) {
    }
    nvme::shutdown();
}

// The rings stay mapped for the life of the process, like the register page.
// Mapped again on every init, which only tests repeat (each on a new
// emulated instrument).
void map_rings()
{
    int fd = platform::open_node("/dev/mem", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fmt::print("nvme_io : Unable to open /dev/mem: {}\n", std::strerror(errno));
        return;
    }
    rx_ring = platform::map_memory(fd, fpga_rx_start_addr, fpga_rx_length);
    tx_ring = platform::map_memory(fd, fpga_tx_start_addr, fpga_tx_length);
    if (!rx_ring || !tx_ring)
        fmt::print("nvme_io : Unable to map the FPGA rings: {}\n", std::strerror(errno));
    platform::close_node(fd);
}

} // namespace

void push(QUEUE_T queue, step_function step) { new_transfers.push({queue, std::move(step)}); }

void wake() { new_transfers.wake(); }

void post_notice(std::uint8_t type)
{
    task::run([type] { send_data(data_msg<char>(type, 0)); }, 0);
}

int init()
{
    int rc = nvme::init();
    if (rc != 0)
        return rc;
    map_rings();
    completions_wake = platform::on_disk_completion(&wake);
    nvme_stop = false;
    if (nvme_thread.joinable())
        return 0;
    nvme_thread = std::thread(run);
    return 0;
}

void shutdown()
{
    nvme_stop = true;
    push(QUEUE_HOST, [] { return transfer::DONE; });
    if (nvme_thread.joinable())
        nvme_thread.join();
    // Without a thread nothing ran: drop what was queued while the pool exists.
    while (new_transfers.try_pop()) {
    }
}

status get_status()
{
    std::lock_guard lock(stat_lock);
    return stat;
}

file_use::file_use(const extent_list& extents) : list_(extents.get()) { mark(list_); }

file_use::file_use(const file_use& other) : list_(other.list_) { mark(list_); }

file_use::~file_use()
{
    if (!list_)
        return;
    std::lock_guard lock(uses_mutex);
    auto it = uses.find(list_);
    if (it != uses.end() && --it->second == 0)
        uses.erase(it);
}

bool in_use(const file& f)
{
    std::lock_guard lock(uses_mutex);
    return uses.count(f.extents.get()) != 0;
}

void cancel_rx() { rx_cancel = true; }
void cancel_tx() { tx_cancel = true; }
void read_file_async_cancel()
{
    rfa_cancel = true;
    wake();
}

} // namespace nvme_io

// The NVMe thread: three ordered lists of transfers, run a step at a time,
// with the completion queues polled in between.
#include "storage/nvme_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "platform/nodes.hpp"
#include "platform/system.hpp"
#include "queues/concurrent_queue.hpp"
#include "queues/data.hpp"
#include "queues/msgque.hpp"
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

// New work: the list it joins, its step, and whether it must be finished
// when the program ends (push's at_exit).
struct new_transfer {
    QUEUE_T queue = QUEUE_HOST;
    step_function step;
    bool finish = false;
};
concurrent_queue<new_transfer> new_transfers;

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

std::atomic<bool> disk_dead{false};

std::uint32_t outstanding_commands()
{
    return nvme::outstanding(nvme::rx_queue()) + nvme::outstanding(nvme::tx_queue()) +
           nvme::outstanding(nvme::host_read_queue()) + nvme::outstanding(nvme::host_write_queue());
}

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

// A transfer in one of the thread's lists.
struct entry {
    step_function step;
    bool finish = false; // runs to its end when the program ends
};
using lists_t = std::deque<entry>[3];

// One pass over the lists, in the order recording, playback, host.
void pass(lists_t& lists)
{
    for (auto& list : lists) {
        for (auto it = list.begin(); it != list.end();) {
            transfer::STATE s = it->step();
            if (s == transfer::BUSY)
                break;
            if (s == transfer::DONE)
                it = list.erase(it);
            else
                ++it;
        }
    }
}

bool empty(const lists_t& lists)
{
    return lists[QUEUE_RX].empty() && lists[QUEUE_TX].empty() && lists[QUEUE_HOST].empty();
}

// Completions the disk has posted on every pair: what tells a disk that
// works from one that has stopped answering.
std::uint64_t completions()
{
    return std::uint64_t{nvme::completed(nvme::rx_queue())} + nvme::completed(nvme::tx_queue()) +
           nvme::completed(nvme::host_read_queue()) + nvme::completed(nvme::host_write_queue());
}

// The program ends. Every write the host was told was accepted, the file
// system's own writes and a recording's last windows still reach the disk:
// those transfers (and those still waiting to enter) run on, a recording
// told to end, until they are done or the disk has completed nothing for its
// timeout (CAP.TO), when it is taken for dead. Everything else (playback,
// downloads, reads nobody waits for any more) is dropped.
void finish_acknowledged(lists_t& lists)
{
    rx_cancel = true;
    for (auto& list : lists)
        std::erase_if(list, [](const entry& e) { return !e.finish; });
    auto take_new = [&] {
        while (auto item = new_transfers.try_pop())
            if (item->finish)
                lists[item->queue].push_back({std::move(item->step), true});
    };
    take_new();
    if (empty(lists))
        return;
    std::size_t count = 0;
    for (auto& list : lists)
        count += list.size();
    fmt::print("NVME thread : finishing {} transfers before the program ends\n", count);
    const auto limit = std::chrono::milliseconds(nvme::timeout_ms());
    std::uint64_t seen = completions();
    auto since = std::chrono::steady_clock::now();
    while (!empty(lists)) {
        pass(lists);
        take_new();
        const auto now = std::chrono::steady_clock::now();
        if (std::uint64_t c = completions(); c != seen) {
            seen = c;
            since = now;
        } else if (now - since > limit) {
            count = 0;
            for (auto& list : lists)
                count += list.size();
            fmt::print("NVME thread : the disk completed nothing for {} ms; {} transfers not finished\n", limit.count(),
                       count);
            return;
        }
        if (auto item = new_transfers.pop_until(std::chrono::system_clock::now() + kBusyWait); item && item->finish)
            lists[item->queue].push_back({std::move(item->step), true});
    }
    fmt::print("NVME thread : every transfer finished\n");
}

void run()
{
    set_realtime();
    fmt::print("NVME thread started\n");
    lists_t lists;
    // The disk's last sign of life: a completion, or nothing outstanding.
    std::uint64_t seen = completions();
    auto alive_at = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(nvme::timeout_ms());
    while (!AppExit && !nvme_stop) {
        pass(lists);
        {
            const auto now = std::chrono::steady_clock::now();
            const std::uint64_t c = completions();
            const std::uint32_t waiting = outstanding_commands();
            if (c != seen || waiting == 0) {
                seen = c;
                alive_at = now;
                if (disk_dead.exchange(false))
                    fmt::print("NVMe : The disk answers again\n");
            } else if (!disk_dead && now - alive_at > limit) {
                disk_dead = true;
                const std::string text = fmt::format(
                    "NVMe : The disk stopped answering ({} commands unanswered for {} ms)", waiting, limit.count());
                fmt::print("{}\n", text);
                QueError(text.c_str(), 0, 0);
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
            lists[item->queue].push_back({std::move(item->step), item->finish});
    }
    finish_acknowledged(lists);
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

void push(QUEUE_T queue, step_function step, at_exit exit)
{
    new_transfers.push({queue, std::move(step), exit == at_exit::finish});
}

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
    disk_dead = false;
    nvme_stop = false;
    if (nvme_thread.joinable())
        return 0;
    nvme_thread = std::thread(run);
    return 0;
}

void shutdown()
{
    nvme_stop = true;
    push(
        QUEUE_HOST, [] { return transfer::DONE; }, at_exit::drop);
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

bool disk_failed() { return disk_dead; }

void cancel_rx() { rx_cancel = true; }
void cancel_tx() { tx_cancel = true; }
void read_file_async_cancel()
{
    rfa_cancel = true;
    wake();
}

} // namespace nvme_io

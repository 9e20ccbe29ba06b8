// Transfers between DMA buffers and files: the file system's blocking reads
// and writes, the host's background writes and its streamed downloads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "protocol/commands.hpp"
#include "protocol/data.hpp"
#include "runtime/app.hpp"
#include "storage/nvme_io_transfer.hpp"

namespace nvme_io {

namespace {

constexpr std::uint32_t kChunkBytes = 0x40000;
constexpr std::uint32_t kMaxQueuedData = 0x1000000;

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// Shared by a blocking caller and its transfer, which may outlive the wait.
struct completion {
    // The extents the transfer reads, copied: the caller's list need only
    // live for the call, also when the wait times out.
    std::vector<file_segment> extents;
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    bool ok = false;
    // Set by the transfer's first step, before it queues anything. A caller
    // that stops waiting before then marks the transfer abandoned, and it
    // ends without touching the disk: the caller then knows for certain
    // that nothing was read or written.
    bool started = false;
    bool abandoned = false;
    // The caller's buffer once the caller has given up waiting: the
    // controller may still write into it, so it returns to the pool only
    // when the transfer is gone.
    dma::allocation rescued;

    void signal(bool result)
    {
        {
            std::lock_guard lock(mutex);
            if (ended)
                return;
            ended = true;
            ok = result;
        }
        cv.notify_all();
    }
};

struct blocking_transfer : transfer {
    std::shared_ptr<completion> done;
    bool started = false;

    blocking_transfer(transfer t, std::shared_ptr<completion> c) : transfer(t), done(std::move(c)) {}
    blocking_transfer(blocking_transfer&&) noexcept = default;
    blocking_transfer& operator=(blocking_transfer&&) noexcept = default;
    ~blocking_transfer()
    {
        if (done)
            done->signal(false);   // dropped at shutdown: release the caller
    }

    STATE operator()()
    {
        if (!started) {
            std::lock_guard lock(done->mutex);
            if (done->abandoned)
                return DONE;
            done->started = started = true;
        }
        STATE s = rw();
        if (s == DONE)
            done->signal(true);
        return s;
    }
};

// The extents that blocks [offset, offset + length) of the file lie in, and
// where the first of them begins in the first of those extents.
std::uint64_t copy_extents(extents_view extents, std::uint64_t offset, std::uint64_t length,
                           std::vector<file_segment>& out)
{
    if (extents.empty())
        return 0;
    file_position p = seek(extents, offset);
    std::uint64_t start = p.block - extents[p.segment_index].start;
    std::uint64_t covered = 0;
    for (std::size_t k = p.segment_index; k < extents.size(); ++k) {
        out.push_back(extents[k]);
        covered += extents[k].end - extents[k].start - (k == p.segment_index ? start : 0);
        if (covered >= length)
            break;
    }
    return start;
}

bool run_blocking(extents_view extents, nvme::queue_pair& pair, dma::allocation& buffer, bool flush,
                  std::uint64_t offset, std::uint64_t length, std::chrono::milliseconds wait)
{
    auto c = std::make_shared<completion>();
    // The host transfers take the low 32 bits of the length as their window.
    const std::uint32_t window = low32(length);
    const std::uint64_t start = copy_extents(extents, offset, window, c->extents);
    transfer t(c->extents, pair, start, buffer.bus, window, flush);
    push(QUEUE_HOST, blocking_transfer(t, c));
    std::unique_lock lock(c->mutex);
    if (c->cv.wait_for(lock, wait, [&] { return c->ended; }))
        return c->ok;
    if (!c->started) {
        c->abandoned = true;   // it will never run: the buffer stays the caller's
        return false;
    }
    c->rescued = std::move(buffer);
    return false;
}

struct background_write : transfer {
    dma::allocation buffer;
    STATE operator()() { return rw(); }
};

struct read_async : transfer {
    dma::allocation buffer;
    std::uint64_t left = 0;
    std::uint32_t chunk = 0;
    // Lives as long as the download: callers watch it through a weak pointer.
    std::shared_ptr<const void> running = std::make_shared<char>();

    STATE more() const { return left > 0 || window > 0 ? BUSY : WAITING; }

    STATE operator()()
    {
        if (data_bytes_queued() >= kMaxQueuedData)
            return more();
        if (rfa_cancel)
            window = 0;
        STATE s = rw();
        if (end_of_file) {
            left = 0;
            if (s != DONE)
                return window == 0 ? WAITING : BUSY;
        } else if (s != DONE) {
            return more();
        }
        if (rfa_cancel) {
            send_data(data_msg<char>(18, 0));
            rfa_cancel = false;
            return DONE;
        }
        // Holds up the whole NVMe thread, as the host asked.
        while (!HostHappy && !AppExit && !nvme_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::uint32_t bytes = chunk * nvme::block_size();
        data_msg<char> message(left > 0 ? 16 : 17, bytes);
        std::memcpy(message.payload(), buffer.virt, bytes);
        send_data(std::move(message));
        if (left == 0)
            return DONE;
        bus_address = buffer.bus;
        window = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, chunk));
        left -= window;
        return more();
    }
};

} // namespace

bool read_file(extents_view extents, dma::allocation& buffer, std::uint64_t offset, std::uint64_t length,
               std::chrono::milliseconds wait)
{
    return run_blocking(extents, nvme::host_read_queue(), buffer, false, offset, length, wait);
}

bool write_file_blocking(extents_view extents, dma::allocation& buffer, bool flush, std::uint64_t offset,
                         std::uint64_t length)
{
    return run_blocking(extents, nvme::host_write_queue(), buffer, flush, offset, length, blocking_wait);
}

void write_file(extents_view extents, dma::allocation buffer, bool flush, std::uint64_t offset,
                std::uint64_t length)
{
    background_write w;
    static_cast<transfer&>(w) =
        transfer(extents, nvme::host_write_queue(), offset, buffer.bus, low32(length), flush);
    w.buffer = std::move(buffer);
    push(QUEUE_HOST, std::move(w));
}

std::weak_ptr<const void> read_file_async(extents_view extents, std::uint64_t offset, std::uint64_t length)
{
    const std::uint32_t B = nvme::block_size();
    const std::uint32_t chunk = B ? kChunkBytes / B : 0;
    rfa_cancel = false;
    fmt::print("RFA: {} {} {} {}\r\n", offset, length, chunk, kChunkBytes);
    dma::allocation buffer;
    if (dma_alloc)
        buffer = dma_alloc->allocate(kChunkBytes);
    else
        fmt::print("DMA out of memory\n");
    if (!buffer || chunk == 0) {
        // Tell the host the download ended rather than leave it waiting.
        send_data(data_msg<char>(18, 0));
        return {};
    }
    read_async r;
    std::uint32_t window = extents.empty() ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(length, chunk));
    static_cast<transfer&>(r) = transfer(extents, nvme::host_read_queue(), offset, buffer.bus, window, false);
    r.left = extents.empty() ? 0 : length - window;
    r.chunk = chunk;
    r.buffer = std::move(buffer);
    std::weak_ptr<const void> running = r.running;
    push(QUEUE_HOST, std::move(r));
    return running;
}

} // namespace nvme_io

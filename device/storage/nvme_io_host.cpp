// Transfers between DMA buffers and files: the file system's blocking reads
// and writes and the host's background writes.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "storage/nvme_io_transfer.hpp"

namespace nvme_io {

namespace {

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// Shared by a blocking caller and its transfer, which may outlive the wait
// (the transfer holds its extent list, so the caller's may go).
struct completion {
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
    bool reads = false;      // waits for the host writes before it
    std::uint32_t begin = 0; // submitted before its first command
    after_host_writes writes;

    blocking_transfer(transfer t, std::shared_ptr<completion> c) : transfer(std::move(t)), done(std::move(c)) {}
    blocking_transfer(blocking_transfer&&) noexcept = default;
    blocking_transfer& operator=(blocking_transfer&&) noexcept = default;
    ~blocking_transfer()
    {
        if (done)
            done->signal(false); // dropped at shutdown: release the caller
    }

    STATE operator()()
    {
        if (!started) {
            std::lock_guard lock(done->mutex);
            if (done->abandoned)
                return DONE;
            done->started = started = true;
            begin = nvme::submitted(*pair);
        }
        if (reads && !writes.landed())
            return WAITING;
        STATE s = rw();
        // A command of it that failed (the error queue has its words) makes
        // the whole transfer fail: the blocks were not read or written.
        if (s == DONE)
            done->signal(!nvme::failed_within(*pair, begin, snapshot));
        return s;
    }
};

bool run_blocking(extent_list extents, nvme::queue_pair& pair, dma::allocation& buffer, bool flush,
                  std::uint64_t offset, std::uint64_t length, std::chrono::milliseconds wait)
{
    // A disk that stopped answering would keep every caller waiting its
    // full time: they fail at once, nothing read or written.
    if (disk_failed())
        return false;
    auto c = std::make_shared<completion>();
    // The host transfers take the low 32 bits of the length as their window.
    transfer t(std::move(extents), pair, offset, buffer.bus, low32(length), flush);
    blocking_transfer b(std::move(t), c);
    b.reads = &pair == &nvme::host_read_queue();
    // A write lands even if the program ends meanwhile; a read nobody may
    // wait for any more is dropped.
    const at_exit exit = b.reads ? at_exit::drop : at_exit::finish;
    push(QUEUE_HOST, std::move(b), exit);
    std::unique_lock lock(c->mutex);
    if (c->cv.wait_for(lock, wait, [&] { return c->ended; }))
        return c->ok;
    if (!c->started) {
        c->abandoned = true; // it will never run: the buffer stays the caller's
        return false;
    }
    c->rescued = std::move(buffer);
    return false;
}

// DMA memory held by background writes, and its fall.
std::mutex writes_mutex;
std::condition_variable writes_fell;
std::uint64_t writes_held = 0;

// Counts a background write's buffer for as long as the write exists.
class write_hold {
public:
    write_hold() = default;
    explicit write_hold(std::uint64_t bytes) : bytes_(bytes)
    {
        std::lock_guard lock(writes_mutex);
        writes_held += bytes_;
    }
    write_hold(write_hold&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    write_hold& operator=(write_hold&& other) noexcept
    {
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~write_hold()
    {
        if (bytes_ == 0)
            return;
        {
            std::lock_guard lock(writes_mutex);
            writes_held -= bytes_;
        }
        writes_fell.notify_all();
    }

private:
    std::uint64_t bytes_ = 0;
};

struct background_write : transfer {
    write_hold hold; // before buffer: counted until the buffer is back
    dma::allocation buffer;
    STATE operator()() { return rw(); }
};

} // namespace

bool read_file(extent_list extents, dma::allocation& buffer, std::uint64_t offset, std::uint64_t length,
               std::chrono::milliseconds wait)
{
    return run_blocking(std::move(extents), nvme::host_read_queue(), buffer, false, offset, length, wait);
}

bool write_file_blocking(extent_list extents, dma::allocation& buffer, bool flush, std::uint64_t offset,
                         std::uint64_t length)
{
    return run_blocking(std::move(extents), nvme::host_write_queue(), buffer, flush, offset, length, blocking_wait);
}

void write_file(extent_list extents, dma::allocation buffer, bool flush, std::uint64_t offset, std::uint64_t length)
{
    background_write w;
    static_cast<transfer&>(w) =
        transfer(std::move(extents), nvme::host_write_queue(), offset, buffer.bus, low32(length), flush);
    w.hold = write_hold(std::uint64_t{low32(length)} * nvme::block_size());
    w.buffer = std::move(buffer);
    // Acknowledged to the host when queued: it lands even if the program
    // is asked to end right after.
    push(QUEUE_HOST, std::move(w), at_exit::finish);
}

bool wait_for_background_writes(std::uint64_t bytes, std::chrono::milliseconds wait)
{
    std::unique_lock lock(writes_mutex);
    return writes_fell.wait_for(lock, wait, [&] { return writes_held <= bytes; });
}

} // namespace nvme_io

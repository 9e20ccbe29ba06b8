// The streamed download (FILE_READ_ASYNC): a file range read in 256 KiB
// chunks, several of them in flight, each read by the disk straight into the
// DMA memory its data message is then sent from. Nothing is copied or
// cleared on the way (but the unread rest of a last chunk, which is zeroed
// so that the host never sees stale memory). A chunk whose read failed is
// never sent: the download ends with the notice of one without data (0x12),
// as a cancelled one does.
//
// The download never holds up the NVMe thread or the transfers queued after
// it: while it waits (for completions, for a chunk to come back from the
// data channel, for the host) it is WAITING, so a table write or a block
// read is served between its chunks. Downloads themselves run one at a time,
// in the order they were started, so that their messages never interleave.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "queues/data.hpp"
#include "storage/nvme_io_transfer.hpp"

namespace nvme_io {

namespace {

constexpr std::uint32_t kChunkBytes = stream_chunk_bytes;
constexpr std::uint32_t kMaxQueuedData = 0x1000000;
// Chunks read ahead of the one the writer sends: the disk keeps reading
// while the host takes the data (2 MiB of DMA memory; more gains nothing
// measurable and leaves less of the caches to the data on its way).
constexpr std::uint32_t kChunks = stream_chunks;
constexpr std::uint32_t kNone = ~0u;

// A download's chunks, lent to the data messages that carry them. Each
// chunk's data starts on a page of one DMA allocation, with the header word
// in the 4 bytes before it and the trailer in the 4 after, so that a message
// is one buffer from header to trailer. A chunk comes back when its message
// has been written (or dropped); the set lives until the last one is back.
class chunk_set final : public data_lender {
public:
    // Up to `count` chunks, fewer when DMA memory is short; null when there
    // is not room for one.
    static std::shared_ptr<chunk_set> make(std::uint32_t count)
    {
        std::shared_ptr<dma::alloc> pool = dma_alloc;
        if (!pool)
            return nullptr;
        const std::uint32_t page = pool->alignment;
        const std::uint32_t stride = kChunkBytes + page;
        const std::uint32_t room = pool->largest_free();
        count = std::min(count, room > page ? (room - page) / stride : 0);
        auto set = std::make_shared<chunk_set>();
        set->memory_ = pool->allocate(page + std::max(count, 1u) * stride);
        if (!set->memory_)
            return nullptr;
        set->pool_ = std::move(pool);
        set->page_ = page;
        set->stride_ = stride;
        set->count_ = std::max(count, 1u);
        set->free_ = set->count_ == 32 ? ~0u : (1u << set->count_) - 1;
        return set;
    }

    std::uint32_t count() const { return count_; }
    std::uint32_t bus(std::uint32_t i) const { return memory_.bus + page_ + i * stride_; }
    char* data(std::uint32_t i) const { return memory_.as<char>() + page_ + i * stride_; }

    // A free chunk, now taken, or kNone. NVMe thread only.
    std::uint32_t take()
    {
        const std::uint32_t f = free_.load(std::memory_order_acquire);
        if (f == 0)
            return kNone;
        const std::uint32_t i = static_cast<std::uint32_t>(std::countr_zero(f));
        free_.fetch_and(~(1u << i), std::memory_order_relaxed);
        return i;
    }

    void give_back(std::uint32_t i) noexcept override
    {
        free_.fetch_or(1u << i, std::memory_order_release);
        wake(); // the download may be waiting for it
    }

private:
    std::shared_ptr<dma::alloc> pool_; // outlives memory_
    dma::allocation memory_;
    std::uint32_t page_ = 0;
    std::uint32_t stride_ = 0;
    std::uint32_t count_ = 0;
    std::atomic<std::uint32_t> free_{0}; // bit i: chunk i is free
};

// The download whose messages go out now (NVMe thread only).
const void* streaming = nullptr;

struct stream : transfer {
    // One chunk being read or waiting to be sent, oldest first.
    struct chunk_read {
        std::uint32_t index = 0;
        std::uint32_t begin = 0;    // submitted before its first command
        std::uint32_t snapshot = 0; // submitted after its last command
        bool queued = false;        // all its commands are queued
        bool last = false;
    };

    file_use use;
    std::shared_ptr<chunk_set> chunks;
    std::uint64_t left = 0;  // blocks not yet given to a chunk
    std::uint32_t chunk = 0; // blocks per chunk
    chunk_read reads[kChunks];
    std::uint32_t first = 0; // oldest of reads
    std::uint32_t count = 0; // reads in flight
    bool all_queued = false; // no further chunk will be read
    bool cancelled = false;
    bool failed = false;      // a read failed: nothing more is read or sent
    after_host_writes writes; // what the host wrote before is what it reads
    // Lives as long as the download: callers watch it through a weak pointer.
    std::shared_ptr<const void> running = std::make_shared<char>();

    stream() = default;
    stream(stream&&) noexcept = default;
    stream& operator=(stream&&) noexcept = default;
    ~stream()
    {
        if (running && streaming == running.get())
            streaming = nullptr;
    }

    chunk_read& newest() { return reads[(first + count - 1) % kChunks]; }

    // Gives the next chunks their reads, as far as chunks and the
    // submission queue allow; a chunk that does not fit whole goes on in
    // the next pass.
    void queue()
    {
        if (!writes.landed())
            return;
        while (!all_queued) {
            if (count == 0 || newest().queued) {
                if (count == kChunks)
                    return;
                const std::uint32_t i = chunks->take();
                if (i == kNone)
                    return;
                window = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, chunk));
                left -= window;
                bus_address = chunks->bus(i);
                ++count;
                newest() = {i, snapshot, snapshot, false, false};
            }
            chunk_read& r = newest();
            rw();
            r.snapshot = snapshot;
            if (window > 0)
                return; // the submission queue is full
            r.queued = true;
            if (end_of_file)
                left = 0;
            if (left == 0)
                r.last = all_queued = true;
        }
    }

    void send(const chunk_read& r)
    {
        const std::uint32_t bytes = chunk * nvme::block_size();
        char* data = chunks->data(r.index);
        if (r.last) {
            // Past the blocks read (the range's or the file's end) the chunk
            // holds whatever the memory held before.
            const std::uint32_t filled = bus_address - chunks->bus(r.index);
            if (filled < bytes)
                std::memset(data + filled, 0, bytes - filled);
        }
        send_data(data_msg<char>(r.last ? 17 : 16, bytes, data - 4, chunks, r.index));
    }

    STATE operator()()
    {
        if (!streaming)
            streaming = running.get();
        if (streaming != running.get())
            return WAITING; // the download before this one still streams
        if (rfa_cancel && !cancelled) {
            // What is queued still lands; nothing more is read or sent.
            cancelled = all_queued = true;
            window = 0;
            if (count > 0)
                newest().queued = true;
        }
        queue();
        nvme::consume_completions(*pair);
        while (count > 0) {
            chunk_read& r = reads[first];
            if (!r.queued || !nvme::completed_to(*pair, r.snapshot))
                break;
            if (!cancelled && !failed && nvme::failed_within(*pair, r.begin, r.snapshot)) {
                // The chunk holds whatever its memory held before: never
                // sent as data. What is queued still lands; the download
                // ends with the notice of one without data.
                failed = all_queued = true;
                window = 0;
                newest().queued = true;
            }
            if (cancelled || failed) {
                chunks->give_back(r.index);
            } else {
                if (!HostHappy || data_bytes_queued() >= kMaxQueuedData)
                    break; // the host is told again when it is happy
                send(r);
                if (r.last)
                    return DONE;
            }
            first = (first + 1) % kChunks;
            --count;
        }
        if ((cancelled || failed) && count == 0) {
            send_data(data_msg<char>(18, 0));
            if (cancelled)
                rfa_cancel = false;
            return DONE;
        }
        return WAITING;
    }
};

} // namespace

std::weak_ptr<const void> read_file_async(extent_list extents, std::uint64_t offset, std::uint64_t length)
{
    const std::uint32_t B = nvme::block_size();
    const std::uint32_t chunk = B ? kChunkBytes / B : 0;
    rfa_cancel = false;
    fmt::print("RFA: {} {} {} {}\r\n", offset, length, chunk, kChunkBytes);
    if (!dma_alloc)
        fmt::print("DMA out of memory\n");
    std::shared_ptr<chunk_set> chunks = chunk ? chunk_set::make(kChunks) : nullptr;
    if (!chunks) {
        // Tell the host the download ended rather than leave it waiting.
        send_data(data_msg<char>(18, 0));
        return {};
    }
    stream s;
    const bool empty = !extents || extents->empty();
    s.use = file_use(extents);
    static_cast<transfer&>(s) = transfer(std::move(extents), nvme::host_read_queue(), offset, chunks->bus(0), 0, false);
    s.left = empty ? 0 : length;
    s.chunk = chunk;
    s.chunks = std::move(chunks);
    std::weak_ptr<const void> running = s.running;
    push(QUEUE_HOST, std::move(s), at_exit::drop);
    return running;
}

} // namespace nvme_io

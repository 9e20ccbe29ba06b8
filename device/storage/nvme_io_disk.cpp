// The disk as the file system sees it (block_device.hpp): blocking
// transfers of the engine on the host queues, buffers from the DMA pool.
#include <limits>

#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"

namespace nvme_io {
namespace {

class engine_disk : public block_device {
public:
    std::uint32_t block_size() const override { return nvme::block_size(); }
    std::uint64_t total_blocks() const override { return nvme::total_blocks(); }

    dma::allocation buffer(std::uint64_t bytes) override
    {
        // The pool's sizes are 32-bit.
        if (!dma_alloc || bytes == 0 || bytes > std::numeric_limits<std::uint32_t>::max())
            return {};
        return dma_alloc->allocate(static_cast<std::uint32_t>(bytes));
    }

    // The runs as one extent list: every command of them is queued as the
    // submission queue takes it, without waiting for the ones before.
    io read_runs(std::span<const file_segment> runs, dma::allocation& buffer, std::chrono::milliseconds wait) override
    {
        if (wait.count() == 0)
            wait = blocking_wait;
        return outcome(read_file(make_extents({runs.begin(), runs.end()}), buffer, 0, to_end, wait), buffer);
    }

    // Flushed before it counts as done.
    io write_runs(std::span<const file_segment> runs, dma::allocation& buffer) override
    {
        return outcome(write_file_blocking(make_extents({runs.begin(), runs.end()}), buffer, true, 0, to_end), buffer);
    }

private:
    // A buffer the engine has taken means the transfer was under way.
    static io outcome(bool done, const dma::allocation& buffer)
    {
        if (done)
            return io::done;
        return buffer ? io::not_done : io::may_land;
    }
};

} // namespace

block_device& disk()
{
    static engine_disk instance;
    return instance;
}

} // namespace nvme_io

// Recording: the NVMe controller writes what the FPGA has put into the
// receive ring straight to the file's extents.
#include <mutex>

#include <fmt/core.h>

#include "runtime/regs.hpp"
#include "storage/nvme_io_transfer.hpp"

namespace nvme_io {

namespace {

struct recording : ring_transfer {
    bool finished = false;

    STATE operator()()
    {
        if (finished)
            return disk_failed() ? DONE : rw(); // the last writes and the Flush, unless they never come
        STATE s = follow();
        if (out_of_range)
            s = DONE;
        else if (left > 0 && !end_of_file)
            s = BUSY;
        {
            std::lock_guard lock(stat_lock);
            stat.rx_total = total;
            stat.rx_done = total - left;
        }
        // A disk that stopped answering ends the recording: what it stored
        // stays, the host hears the notice (and the error queue says why).
        if (s == BUSY && !rx_cancel && !disk_failed())
            return BUSY;
        finished = true;
        left = 0;
        window = 0;
        {
            std::lock_guard lock(stat_lock);
            stat.rx_done = stat.rx_total = 0;
        }
        // Queued with the pump so that a full submission queue only delays it.
        flush_at_end = true;
        post_notice(0xA2);
        s = rw();
        return s == DONE ? DONE : WAITING;
    }
};

} // namespace

bool start_rx(const file& f, std::uint64_t offset, std::uint64_t length)
{
    rx_cancel = false;
    const std::uint32_t B = nvme::block_size();
    recording r;
    // Whether a disk block will span the ring's end (the ring is whole
    // 512-byte blocks, not whole 4096-byte ones). Allocated here: transfers
    // never allocate while they run.
    // Without it the recording could not go past the ring's end: refused.
    if (B != 0 && fpga_rx_length % B != 0 && !f.segments().empty() && length > 0) {
        if (dma_alloc)
            r.bridge = dma_alloc->allocate(B);
        if (!r.bridge) {
            fmt::print("RX start : no DMA memory for the block at the ring's end\n");
            return false;
        }
    }

    std::lock_guard lock(regs::regs_mutex);
    // The FPGA's write position rounded down to a three-block group: the
    // recording begins with the samples written from the command on.
    const std::uint32_t group = 3 * B;
    const std::uint32_t w = regs::read(regs::RX_ADDR);
    const bool inside = w >= fpga_rx_start_addr && w <= fpga_rx_start_addr + fpga_rx_length;
    const std::uint32_t at = inside ? (w - fpga_rx_start_addr) % fpga_rx_length : 0; // the end is the start
    const std::uint32_t a = fpga_rx_start_addr + (group ? group * (at / group) : 0);

    static_cast<transfer&>(r) = transfer(f.extents, nvme::rx_queue(), offset, a, 0, false);
    r.use = file_use(f.extents);
    r.left = f.segments().empty() ? 0 : length;
    r.total = length;
    r.ring_start = fpga_rx_start_addr;
    r.ring_end = fpga_rx_start_addr + fpga_rx_length;
    r.address_reg = regs::RX_ADDR;
    r.fills_ring = false;
    // What the FPGA has written since the group's start.
    r.fpga = fpga_rx_start_addr + at - a;
    r.fpga_offset = at;
    r.ring_view = static_cast<const std::uint8_t*>(rx_ring);
    push(QUEUE_RX, std::move(r), at_exit::finish); // told to end, it writes what it has queued
    return true;
}

} // namespace nvme_io

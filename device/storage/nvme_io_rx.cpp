// Recording: the NVMe controller writes what the FPGA has put into the
// receive ring straight to the file's extents.
#include <mutex>

#include "runtime/regs.hpp"
#include "storage/nvme_io_transfer.hpp"

namespace nvme_io {

namespace {

struct recording : ring_transfer {
    bool finished = false;

    STATE operator()()
    {
        if (finished)
            return rw();   // the last writes and the Flush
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
        if (s == BUSY && !rx_cancel)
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
    std::lock_guard lock(regs::regs_mutex);
    const std::uint32_t group = 3 * nvme::block_size();
    std::uint32_t w = regs::read(regs::RX_ADDR);
    std::uint32_t a = fpga_rx_start_addr;
    if (group != 0 && w > fpga_rx_start_addr)
        a += group * ((w - fpga_rx_start_addr) / group);

    recording r;
    static_cast<transfer&>(r) = transfer(f.segments, nvme::rx_queue(), offset, a, 0, false);
    r.left = f.segments.empty() ? 0 : length;
    r.total = length;
    r.ring_start = fpga_rx_start_addr;
    r.ring_end = fpga_rx_start_addr + fpga_rx_length;
    r.address_reg = regs::RX_ADDR;
    push(QUEUE_RX, std::move(r));
    return true;
}

} // namespace nvme_io

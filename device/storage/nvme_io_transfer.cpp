// The window pump and the ring follower, shared by every kind of transfer.
#include "storage/nvme_io_transfer.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/core.h>

#include "runtime/regs.hpp"

namespace nvme_io {

transfer::transfer(extents_view extents, nvme::queue_pair& pair, std::uint64_t offset, std::uint32_t bus,
                   std::uint32_t window, bool flush_at_end)
    : extents(extents), pair(&pair), snapshot(nvme::submitted(pair)), bus_address(bus),
      window(extents.empty() ? 0 : window), flush_at_end(flush_at_end)
{
    seek_to(offset);
}

void transfer::seek_to(std::uint64_t offset)
{
    end_of_file = false;
    if (extents.empty()) {
        segment_index = 0;
        block = position = 0;
        return;
    }
    file_position p = seek(extents, offset);
    segment_index = p.segment_index;
    block = p.block;
    position = p.position;
}

transfer::STATE transfer::rw()
{
    const std::uint32_t B = nvme::block_size();
    if (end_of_file || extents.empty())
        window = 0;
    while (window > 0) {
        const file_segment& e = extents[segment_index];
        std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(window, e.end - block));
        std::uint32_t q = n ? nvme::rw_blocks(*pair, bus_address, block, n) : 0;
        snapshot = nvme::submitted(*pair);
        window -= q;
        block += q;
        position += q;
        bus_address += q * B;
        if (block != e.end)
            break;   // submission queue full: the rest waits for the next pass
        if (segment_index + 1 >= extents.size()) {
            end_of_file = true;
            window = 0;
            break;
        }
        ++segment_index;
        block = extents[segment_index].start;
    }
    nvme::consume_completions(*pair);
    if (window > 0)
        return BUSY;
    if (flush_at_end && nvme::flush(*pair)) {
        flush_at_end = false;
        snapshot = nvme::submitted(*pair);
    }
    if (flush_at_end)
        return WAITING;   // queue full: the Flush is retried on the next pass
    return nvme::completed_to(*pair, snapshot) ? DONE : WAITING;
}

transfer::STATE ring_transfer::pump_up_to(std::uint64_t n)
{
    n = std::min(left, n);
    window = static_cast<std::uint32_t>(n);
    left -= n;
    STATE s = rw();
    left += window;
    if (end_of_file)
        left = 0;
    return s;
}

transfer::STATE ring_transfer::follow()
{
    const std::uint32_t B = nvme::block_size();
    std::uint32_t w;
    {
        std::lock_guard lock(regs::regs_mutex);
        w = regs::read(address_reg);
    }
    if (w < ring_start || w > ring_end) {
        fmt::print("FPGA address out of range\n");
        out_of_range = true;
        return WAITING;
    }
    out_of_range = false;
    std::uint32_t a = bus_address;
    // The FPGA has wrapped and is well into its new lap: finish our lap first.
    if (w < a && w > ring_start + kRingLag) {
        STATE s = pump_up_to((ring_end - a) / B);
        if (bus_address < ring_end)
            return s;
        bus_address = ring_start;
        a = ring_start;
    }
    std::uint64_t n = window;   // only the unqueued rest of the last window
    if (w >= a && w - a >= kRingMinWindow + kRingLag)
        n = (w - kRingLag - a) / B;
    return pump_up_to(n);
}

} // namespace nvme_io

// The window pump and the ring follower, shared by every kind of transfer.
#include "storage/nvme_io_transfer.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "runtime/regs.hpp"

namespace nvme_io {

transfer::transfer(extent_list extents, nvme::queue_pair& pair, std::uint64_t offset, std::uint32_t bus,
                   std::uint32_t window, bool flush_at_end)
    : extents(extents ? std::move(extents) : no_extents()), pair(&pair), snapshot(nvme::submitted(pair)),
      bus_address(bus), window(this->extents->empty() ? 0 : window), flush_at_end(flush_at_end)
{
    seek_to(offset);
}

void transfer::seek_to(std::uint64_t offset)
{
    end_of_file = false;
    if (extents->empty()) {
        segment_index = 0;
        block = position = 0;
        return;
    }
    file_position p = seek(*extents, offset);
    segment_index = p.segment_index;
    block = p.block;
    position = p.position;
}

transfer::STATE transfer::rw()
{
    const std::uint32_t B = nvme::block_size();
    const std::vector<file_segment>& list = *extents;
    if (end_of_file || list.empty())
        window = 0;
    while (window > 0) {
        const file_segment& e = list[segment_index];
        std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(window, e.end - block));
        std::uint32_t q = n ? nvme::rw_blocks(*pair, bus_address, block, n, false) : 0;
        snapshot = nvme::submitted(*pair);
        window -= q;
        block += q;
        position += q;
        bus_address += q * B;
        if (block != e.end)
            break; // submission queue full: the rest waits for the next pass
        if (segment_index + 1 >= list.size()) {
            end_of_file = true;
            window = 0;
            break;
        }
        ++segment_index;
        block = list[segment_index].start;
    }
    nvme::ring_submission(*pair); // once for all the runs queued above
    nvme::consume_completions(*pair);
    if (window > 0)
        return BUSY;
    if (flush_at_end && nvme::flush(*pair)) {
        flush_at_end = false;
        snapshot = nvme::submitted(*pair);
    }
    if (flush_at_end)
        return WAITING; // queue full: the Flush is retried on the next pass
    return nvme::completed_to(*pair, snapshot) ? DONE : WAITING;
}

// Ring bytes that may be queued now.
std::uint64_t ring_transfer::room() const
{
    std::uint64_t limit = fills_ring ? fpga + (ring_end - ring_start) : fpga;
    limit = limit > kRingLag ? limit - kRingLag : 0;
    return limit > queued ? limit - queued : 0;
}

// Queues up to n blocks (at most `left`) at the transfer's ring position,
// across the ring's end; what the submission queue cannot take stays in the
// window for the next pass.
transfer::STATE ring_transfer::pump(std::uint64_t n)
{
    const std::uint32_t B = nvme::block_size();
    n = std::min(left, n);
    left -= n;
    std::uint64_t rest = n;
    while (rest > 0 && !end_of_file) {
        if (bus_address >= ring_end)
            bus_address = ring_start;
        const std::uint32_t to_end = ring_end - bus_address;
        if (to_end < B) {
            if (!queue_bridge())
                break;
            --rest;
            continue;
        }
        const std::uint32_t from = bus_address;
        window = static_cast<std::uint32_t>(std::min<std::uint64_t>(rest, to_end / B));
        rw();
        const std::uint32_t q = (bus_address - from) / B;
        rest -= q;
        queued += std::uint64_t(q) * B;
        if (window > 0)
            break; // submission queue full
    }
    window = 0;
    STATE s = rw(); // completions, and whether everything queued is done
    if (end_of_file)
        rest = 0;
    left += rest;
    window = static_cast<std::uint32_t>(rest);
    if (end_of_file)
        left = 0;
    return rest > 0 ? BUSY : s;
}

// The block spanning the ring's end, through the bridge buffer.
bool ring_transfer::queue_bridge()
{
    const std::uint32_t B = nvme::block_size();
    if (fills_ring || !bridge || !ring_view) {
        // A playback's ring is whole blocks; a recording without the buffer
        // (no DMA memory at its start) ends here.
        fmt::print("Ring transfer : no buffer for the block at the ring's end\n");
        end_of_file = true;
        return false;
    }
    if (bridge_busy) {
        if (!nvme::completed_to(*pair, bridge_snapshot))
            return false; // the last lap's copy is still being written
        bridge_busy = false;
    }
    const std::uint32_t tail = ring_end - bus_address;
    auto* to = bridge.as<std::uint8_t>();
    std::memcpy(to, ring_view + (bus_address - ring_start), tail);
    std::memcpy(to + tail, ring_view, B - tail);
    const std::uint32_t at = bus_address;
    bus_address = bridge.bus;
    window = 1;
    rw();
    window = 0;
    if (bus_address == bridge.bus) {
        bus_address = at; // queue full: copied again on the next pass
        return false;
    }
    bridge_busy = true;
    bridge_snapshot = snapshot;
    bus_address = ring_start + (B - tail);
    queued += B;
    return true;
}

bool ring_transfer::track_fpga()
{
    std::uint32_t w;
    {
        std::lock_guard lock(regs::regs_mutex);
        w = regs::read(address_reg);
    }
    if (w < ring_start || w > ring_end) {
        fmt::print("FPGA address out of range\n");
        out_of_range = true;
        return false;
    }
    out_of_range = false;
    const std::uint32_t length = ring_end - ring_start;
    const std::uint32_t offset = (w - ring_start) % length; // the end is the start
    fpga += (offset + length - fpga_offset) % length;
    fpga_offset = offset;
    return true;
}

transfer::STATE ring_transfer::follow()
{
    const std::uint32_t B = nvme::block_size();
    if (!track_fpga())
        return WAITING;
    std::uint64_t n = window; // only the unqueued rest of the last window
    if (std::uint64_t r = room(); r >= kRingMinWindow)
        n = r / B;
    return pump(n);
}

} // namespace nvme_io

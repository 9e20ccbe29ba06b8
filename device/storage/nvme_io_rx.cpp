// Recording: the NVMe controller writes what the FPGA has put into the
// receive ring straight to the file's extents.
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "runtime/regs.hpp"
#include "storage/nvme_io_transfer.hpp"

namespace nvme_io {

namespace {

// What a recording lost, as ring bytes counted from its start: made before
// it starts (the NVMe thread never allocates), filled by the NVMe thread,
// read by others once `ended` is set.
struct gap_log {
    struct stretch {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
    };
    std::array<stretch, kMaxRecordedGaps> stretches{};
    std::size_t count = 0;
    std::uint64_t file_byte = 0; // where the recording starts in the file
    std::uint64_t bytes = 0;     // the recording's length
    std::uint64_t nsamples = 0;  // the file's samples
    std::atomic<bool> ended{false};
    std::atomic<std::uint64_t> on_disk{0}; // ring bytes known to be on disk

    void lost(std::uint64_t from, std::uint64_t to)
    {
        to = std::min(to, bytes);
        if (from >= to)
            return;
        if (count > 0 && from <= stretches[count - 1].to) {
            stretches[count - 1].to = std::max(stretches[count - 1].to, to);
            return;
        }
        if (count == stretches.size()) {
            stretches[count - 1].to = to; // covers everything from its start on
            return;
        }
        stretches[count++] = {from, to};
    }

    // As samples of the file (two 12-bit samples in three bytes): every
    // sample with a byte in a lost stretch.
    std::vector<sample_gap> samples() const
    {
        std::vector<sample_gap> out;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t a = (file_byte + stretches[i].from) * 2 / 3;
            const std::uint64_t b = std::min(((file_byte + stretches[i].to) * 2 + 2) / 3, nsamples);
            if (b <= a)
                continue;
            if (!out.empty() && a <= out.back().first + out.back().count)
                out.back().count = b - out.back().first;
            else
                out.push_back({a, b - a});
        }
        return out;
    }
};

std::mutex logs_lock;
std::map<std::uint64_t, std::shared_ptr<gap_log>> logs; // by file id

struct recording : ring_transfer {
    bool finished = false;
    std::shared_ptr<gap_log> gaps;
    // Ring bytes before `settled` have reached the disk; those before
    // `check_queued` will have once the commands up to `check_snapshot` complete.
    std::uint64_t settled = 0;
    std::uint64_t check_queued = 0;
    std::uint32_t check_snapshot = 0;

    // The FPGA writes byte p of the recording again at fpga = p + ring length.
    // Whatever had not reached the disk by then holds later samples: from
    // the oldest byte not known to be on disk up to what the FPGA has
    // written over. (Commands complete after their data has been read, so
    // the stretch may include bytes the disk took just in time.)
    void watch_laps()
    {
        if (nvme::completed_to(*pair, check_snapshot)) {
            settled = check_queued;
            gaps->on_disk.store(std::min(settled, gaps->bytes), std::memory_order_relaxed);
            check_queued = queued;
            check_snapshot = snapshot;
        }
        const std::uint64_t length = ring_end - ring_start;
        if (fpga > settled + length) [[unlikely]]
            gaps->lost(settled, fpga - length);
    }

    STATE operator()()
    {
        if (finished) {
            // The last writes and the Flush, unless they never come; what
            // they still hold may be lapped until they land.
            if (track_fpga())
                watch_laps();
            const STATE s = disk_failed() ? DONE : rw();
            if (s == DONE)
                gaps->ended.store(true, std::memory_order_release);
            return s;
        }
        STATE s = follow();
        watch_laps();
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
        if (s == DONE)
            gaps->ended.store(true, std::memory_order_release);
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
    r.check_snapshot = r.snapshot;
    r.gaps = std::make_shared<gap_log>();
    r.gaps->file_byte = offset * B;
    r.gaps->bytes = r.left * B;
    r.gaps->nsamples = f.meta.nsamples ? f.meta.nsamples : 2 * (offset + r.left) * B / 3;
    {
        std::lock_guard hold(logs_lock);
        logs[f.id] = r.gaps;
    }
    push(QUEUE_RX, std::move(r), at_exit::finish); // told to end, it writes what it has queued
    return true;
}

recorded_gaps take_recorded_gaps(std::uint64_t id, std::vector<sample_gap>& gaps)
{
    std::lock_guard hold(logs_lock);
    auto it = logs.find(id);
    if (it == logs.end())
        return recorded_gaps::none;
    if (!it->second->ended.load(std::memory_order_acquire))
        return recorded_gaps::pending;
    gaps = it->second->samples();
    logs.erase(it);
    return recorded_gaps::ended;
}

std::vector<recording_progress> recordings_in_progress()
{
    const std::uint64_t B = nvme::block_size();
    std::vector<recording_progress> out;
    std::lock_guard hold(logs_lock);
    for (const auto& [id, log] : logs) {
        const std::uint64_t bytes = log->on_disk.load(std::memory_order_relaxed);
        out.push_back({id, log->ended.load(std::memory_order_acquire), B == 0 ? 0 : (log->file_byte + bytes) / B});
    }
    return out;
}

} // namespace nvme_io

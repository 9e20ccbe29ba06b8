// Playback: the NVMe controller reads the file into the transmit ring one lap
// ahead of the FPGA, which plays it out through the DAC.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "queues/data.hpp"
#include "queues/task.hpp"
#include "rf/rf.hpp"
#include "runtime/app.hpp"
#include "runtime/regs.hpp"
#include "storage/nvme_io_transfer.hpp"

namespace nvme_io {

namespace {

// The FPGA fetches the ring's first data within microseconds; a design that
// never reports it must not hold the register lock (and with it every other
// thread) for ever.
constexpr auto kReadValidLimit = std::chrono::seconds(1);

void start_task(std::uint32_t ctrl)
{
    std::lock_guard lock(regs::regs_mutex);
    regs::write(regs::TX_ADDR, fpga_tx_start_addr);
    regs::write(regs::TX_CTRL, ctrl | fpga::kTxCtrlFetch);
    auto limit = std::chrono::steady_clock::now() + kReadValidLimit;
    while (!(regs::read(regs::TX_CTRL) & fpga::kTxCtrlReadValid)) {
        if (std::chrono::steady_clock::now() > limit || AppExit) {
            fmt::print("TX rvalid timed out\n");
            tx_cancel = true; // ends the playback with its notice
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    fmt::print("TX rvalid\n");
    regs::write(regs::TX_CTRL, ctrl | fpga::kTxCtrlPlay);
}

// The status is cleared before the notice, as a recording's is: a host that
// asks for it after the notice finds the playback gone.
void finish_task(std::uint32_t ctrl)
{
    {
        std::lock_guard lock(stat_lock);
        stat.tx_done = stat.tx_total = 0;
    }
    std::lock_guard lock(regs::regs_mutex);
    regs::write(regs::TX_CTRL, ctrl | fpga::kTxCtrlIdle);
    send_data(data_msg<char>(0xA1, 0));
}

struct playback : ring_transfer {
    std::uint32_t ctrl = 0;
    std::uint64_t played = 0;
    std::uint32_t offset = 0;
    bool loop = false;
    std::uint64_t restart = 0; // file block where each lap starts
    std::uint8_t monitor_in = 0;
    std::uint8_t atten = 0;
    int phase = 0;

    STATE operator()()
    {
        if (phase == 0) {
            // Reads of an earlier playback may still be landing in the ring
            // (a disk may complete them in any order): they finish first.
            nvme::consume_completions(*pair);
            if (nvme::outstanding(*pair) != 0)
                return tx_cancel ? finish() : BUSY;
            set_up();
        }
        if (loop) {
            std::lock_guard lock(regs::regs_mutex);
            regs::write(regs::TX_COUNT_HI, 0xFFFFFFFF);
        }
        // An out-of-range address is only logged. In loop mode the file
        // starts again as soon as its extents are used up, within the same
        // pass: a file shorter than the ring must still fill the ring a lap
        // ahead of the FPGA before it starts playing, or it plays stale data.
        for (;;) {
            if (loop && end_of_file) {
                seek_to(restart);
                left = total;
            }
            follow();
            if (!loop || !end_of_file || out_of_range)
                break;
        }
        {
            std::lock_guard lock(stat_lock);
            stat.tx_total = total;
            stat.tx_done = total - left;
        }
        if (phase == 1) {
            // The FPGA starts once the ring holds all it can take now (the
            // whole job, or a ring less the lag) and every read of it has
            // landed: it then plays a whole ring ahead of the disk, instead
            // of racing the rest of the first lap from the first read on.
            if (window == 0 && !out_of_range && nvme::completed_to(*pair, snapshot)) {
                std::uint32_t c = ctrl;
                task::run([c] { start_task(c); }, 0);
                fmt::print("TX state 2\n");
                phase = 2;
            } else if (tx_cancel) {
                return finish();
            } else {
                return BUSY;
            }
        }
        bool done;
        {
            std::lock_guard lock(regs::regs_mutex);
            done = regs::read(regs::TX_CTRL) & fpga::kTxCtrlFinished;
        }
        if (done || tx_cancel)
            return finish();
        return BUSY;
    }

    void set_up()
    {
        if (ctrl & fpga::kTxFormatRaw)
            LoadCalibrationRx(monitor_in == 0 ? 1 : 0, atten & fpga::kAttenRxMask);
        std::lock_guard lock(regs::regs_mutex);
        regs::write(regs::TX_CTRL, ctrl | fpga::kTxCtrlReset | fpga::kTxCtrlIdle);
        regs::write(regs::TX_CTRL, ctrl | fpga::kTxCtrlIdle);
        regs::write(regs::TX_ADDR, ring_end); // the whole ring counts as free
        regs::write(regs::TX_END, ring_end);
        regs::write(regs::TX_COUNT_LO, static_cast<std::uint32_t>(played));
        regs::write(regs::TX_COUNT_HI, static_cast<std::uint32_t>(played >> 32));
        regs::write(regs::TX_OFFSET, offset);
        fmt::print("TX state 1\n");
        phase = 1;
    }

    STATE finish()
    {
        std::uint32_t c = ctrl;
        task::run([c] { finish_task(c); }, 0);
        fmt::print("TX done\n");
        return DONE;
    }
};

} // namespace

std::uint32_t tx_ring_length(std::uint32_t B)
{
    const std::uint32_t group = 3 * B;
    return group ? fpga_tx_length / group * group : fpga_tx_length;
}

tx_start_point tx_start(std::uint32_t ctrl, std::uint64_t start, std::uint32_t B)
{
    if (start == 0)
        return {};
    if (ctrl & fpga::kTxFormat16Bit) {
        // 16-bit samples never straddle a block: begin at the block holding
        // the first sample and skip the samples before it in that block.
        std::uint64_t per_block = B / 2;
        return {start / per_block, static_cast<std::uint32_t>(start % per_block)};
    }
    std::uint64_t block = 3 * ((3 * start / 2) / B / 3);
    std::uint64_t offset = (start - (block / 3) * 2 * B) & 0xFFFF;
    return {block, static_cast<std::uint32_t>(offset)};
}

bool start_tx(const file& f, std::uint32_t ctrl, std::uint64_t start, std::uint64_t count)
{
    tx_cancel = false;
    const std::uint32_t B = nvme::block_size();
    if (B == 0)
        return false; // no disk
    const bool wide = ctrl & fpga::kTxFormat16Bit;
    tx_start_point first = tx_start(ctrl, start, B);
    std::uint64_t total_blocks = f.segments().empty() ? 0 : seek(f.segments(), to_end).position;
    std::uint64_t length = wide ? total_blocks * B / 2 : total_blocks * B * 2 / 3;
    if (start >= length || count == 0)
        return false;
    std::uint64_t played = std::min(count, length - start);
    bool loop = count == loop_forever;
    // The FPGA skips `offset` samples of the first block (group) before the
    // ones it plays, so those must be read too.
    std::uint64_t samples = first.offset + played;
    std::uint64_t bytes = wide ? 2 * samples : (3 * samples + 1) / 2;
    std::uint64_t blocks = loop ? total_blocks : (bytes + B - 1) / B;

    std::lock_guard lock(regs::regs_mutex);
    playback p;
    static_cast<transfer&>(p) = transfer(f.extents, nvme::tx_queue(), first.block, fpga_tx_start_addr, 0, false);
    p.use = file_use(f.extents);
    p.left = p.total = blocks;
    p.ring_start = fpga_tx_start_addr;
    p.ring_end = fpga_tx_start_addr + tx_ring_length(B);
    p.address_reg = regs::TX_ADDR;
    p.fills_ring = true;
    // set_up points TX_ADDR at the ring's end, which is its start: the FPGA
    // has played nothing yet and the whole ring is free.
    p.fpga = 0;
    p.fpga_offset = 0;
    p.ctrl = ctrl;
    p.played = played;
    p.offset = first.offset;
    p.loop = loop;
    p.restart = first.block;
    p.monitor_in = f.meta.monitor_in;
    p.atten = f.meta.atten;
    push(QUEUE_TX, std::move(p), at_exit::drop);
    return true;
}

} // namespace nvme_io

/*
 * Runs nvme_io in the test process against an emulated instrument and gives tests the means to
 * drive it and look at the results. start() brings up the instrument, the registers, the engine
 * and then a host thread, and TearDown() takes them down with the engine first. Messages go from
 * the global queue msgs through drain() into received_, which tests read by way of received(),
 * count_of() and wait_message(). Block helpers cut large transfers into 512 KiB pieces and retry
 * each one. Free functions poll for a condition, load captured samples and make repeatable test
 * bytes.
 */
#pragma once
// The transfer engine in-process on an emulated instrument of its own: the
// emulated SSD under the engine, the FPGA model's sample rings, the task
// runner for the notices, and a stand-in host that takes data messages off
// the data channel's queue as its writer thread would.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/fpga_block.hpp"
#include "emulator/rx_source.hpp"
#include "emulator/rx_source_rings.hpp"
#include "emulator/ssd.hpp"
#include "platform/emulated/backend.hpp"
#include "platform/nodes.hpp"
#include "queues/concurrent_queue.hpp"
#include "queues/data.hpp"
#include "queues/task.hpp"
#include "runtime/regs.hpp"
#include "storage/dma.hpp"
#include "storage/file.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"
#include "testkit/instrument_environment.hpp"
#include "testkit/temp_dir.hpp"

// The data channel's queue (data.cpp).
extern concurrent_queue<data_msg<char>> msgs;
// Whoever takes a message off msgs subtracts its wire_size() here, as drain() and TearDown() do;
// otherwise the count stays too high for the tests that follow.
extern std::atomic<std::uint32_t> bytes_queued;

namespace engine_test {

using namespace std::chrono_literals;

// Polls about once a millisecond on the caller's thread, so the condition must take its own locks.
// It is tested before the deadline is looked at: it runs at least once, and a success seen late
// still counts.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct message {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
};

// The task runner lives for the whole test program.
class TaskRunner : public testing::Environment {
public:
    void SetUp() override { task::init(); }
    void TearDown() override { task::shutdown(); }
};

class EngineTest : public testing::Test {
protected:
    using knobs = std::vector<std::pair<std::string, std::string>>;

    // A new instrument with these knobs, the registers mapped as start-up
    // leaves them, the engine running.
    void start(knobs k)
    {
        dir_ = tessiv::testkit::make_temp_dir("tessiv-engine");
        emu::InstrumentOptions options;
        options.overrides = std::move(k);
        platform::emulated::start(dir_.string(), "127.0.0.1", options);
        regs::map();
        ASSERT_NE(regs::registers, nullptr);
        {
            // The ring addresses are in the registers before the engine starts, and the braces
            // release the lock before nvme_io::init() runs.
            std::lock_guard lock(regs::regs_mutex);
            regs::write(regs::RX_ADDR, nvme_io::fpga_rx_start_addr);
            regs::write(regs::RX_END, nvme_io::fpga_rx_start_addr + nvme_io::fpga_rx_length);
            regs::write(regs::TX_CTRL, 1);
        }
        // A global that tests set to false to stall downloads, so each start sets it again.
        HostHappy = true;
        ASSERT_EQ(nvme_io::init(), 0);
        B = nvme::block_size();
        stop_host_ = false;
        // Started last, because started() takes a joinable host_ to mean that the engine is up.
        // Calling start() twice in one test would assign over a running thread, which ends the
        // program.
        host_ = std::thread([this] { drain(); });
    }

    void TearDown() override
    {
        // The host thread keeps draining while the engine shuts down and is joined only
        // afterwards. If start() failed before the thread was made, there is no engine to stop
        // here.
        if (started())
            nvme_io::shutdown();
        stop_host_ = true;
        if (host_.joinable())
            host_.join();
        // The queue outlives the test, so what the host did not take is removed here and does not
        // show up as messages of the next test.
        while (auto m = msgs.try_pop())
            bytes_queued -= m->wire_size();
        if (regs::registers)
            platform::unmap_registers(regs::registers, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
        // Cleared so that the null check in the next start() cannot pass on the old mapping.
        regs::registers = nullptr;
        // Asks the instrument, so it has to come before the instrument is stopped.
        tessiv::testkit::expect_no_unexpected_register_accesses(platform::emulated::instrument());
        platform::emulated::stop();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    bool started() const { return host_.joinable(); }

    // ---- The stand-in host.
    void drain()
    {
        while (!stop_host_) {
            if (paused_) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // The short limit lets the loop look at stop_host_ and paused_ again even when no
            // message comes.
            auto m = msgs.pop_until(std::chrono::steady_clock::now() + 5ms);
            if (!m)
                continue;
            // Subtracted before the message is recorded: once a test sees a message in received(),
            // its bytes are already off the count.
            bytes_queued -= m->wire_size();
            std::uint32_t header;
            std::memcpy(&header, m->wire(), 4);
            message got;
            // The type is the top byte of the header word: 0x12000000 gives 0x12.
            got.type = static_cast<std::uint8_t>(header >> 24);
            got.payload.assign(m->payload(), m->payload() + m->size);
            std::lock_guard lock(received_mutex_);
            received_.push_back(std::move(got));
        }
    }
    void pause_host(bool paused) { paused_ = paused; }
    // Returns a copy, so a test can walk through it while the host thread goes on appending.
    std::vector<message> received()
    {
        std::lock_guard lock(received_mutex_);
        return received_;
    }
    std::size_t count_of(std::uint8_t type)
    {
        std::lock_guard lock(received_mutex_);
        std::size_t n = 0;
        for (const auto& m : received_)
            n += m.type == type;
        return n;
    }
    // Counts from the start of the test, since received_ is never emptied: waiting for a second
    // 0x11 needs a count of 2.
    bool wait_message(std::uint8_t type, std::size_t count = 1)
    {
        return wait_for([&] { return count_of(type) >= count; });
    }

    // ---- Files and disk contents.
    static file make_file(std::vector<file_segment> extents, std::uint16_t format = REAL_12_RAW)
    {
        file f;
        f.id = 1;
        f.name = "test";
        f.extents = make_extents(std::move(extents));
        f.meta.format = format;
        return f;
    }

    // Repeats a blocking read or write until it succeeds: the engine waits
    // at most 500 ms, which a loaded machine may exceed (the transfer then
    // still runs, or never started). A buffer the engine kept is replaced by
    // a new one holding `bytes`.
    template <typename Call>
    static bool until_done(Call call, dma::allocation& buffer, const std::vector<std::uint8_t>& bytes)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            // Only a buffer allocated here is filled with the bytes, so callers pass an empty one.
            // One left in place after a failed call is used again as it is.
            if (!buffer) {
                buffer = dma_alloc->allocate(static_cast<std::uint32_t>(bytes.size()));
                if (!buffer)
                    return false;
                std::memcpy(buffer.virt, bytes.data(), bytes.size());
            }
            if (call(buffer))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        }
    }

    // Offsets and counts go to the engine in blocks: 2500 blocks of 512 bytes are written as 1024,
    // 1024 and 452. A failed assertion leaves only this helper, not the test that called it.
    void write_blocks(const file& f, const std::vector<std::uint8_t>& bytes)
    {
        const std::uint32_t piece = 512 * 1024;
        ASSERT_EQ(bytes.size() % B, 0u);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            std::size_t n = std::min<std::size_t>(piece, bytes.size() - at);
            std::vector<std::uint8_t> part(bytes.begin() + at, bytes.begin() + at + n);
            dma::allocation buffer;
            ASSERT_TRUE(until_done(
                [&](dma::allocation& b) { return nvme_io::write_file_blocking(f.extents, b, false, at / B, n / B); },
                buffer, part));
        }
    }

    // After a failure the result is shorter than asked for, holding just the pieces read so far.
    // The zero bytes passed along set the size of the buffer and clear it before the read.
    std::vector<std::uint8_t> read_blocks(const file& f, std::uint64_t first, std::uint64_t count)
    {
        std::vector<std::uint8_t> out;
        const std::uint64_t piece = 512 * 1024 / B;
        for (std::uint64_t at = 0; at < count; at += piece) {
            std::uint64_t n = std::min(piece, count - at);
            dma::allocation buffer;
            bool ok = until_done([&](dma::allocation& b) { return nvme_io::read_file(f.extents, b, first + at, n); },
                                 buffer, std::vector<std::uint8_t>(n * B));
            EXPECT_TRUE(ok);
            if (!ok)
                return out;
            out.insert(out.end(), buffer.as<std::uint8_t>(), buffer.as<std::uint8_t>() + n * B);
        }
        return out;
    }

    // ---- The FPGA model.
    emu::SampleRings& rings()
    {
        return platform::emulated::instrument()->model<emu::FpgaBlock>(emu::kMemNode, emu::kFpgaBlockAddress)->rings();
    }
    // The SSD model, for tests that hold or slow down the disk.
    emu::Ssd& ssd() { return *platform::emulated::instrument()->model<emu::Ssd>(emu::Ssd::kNodePath, 0); }
    std::uint8_t* ring(std::uint32_t bus)
    {
        return static_cast<std::uint8_t*>(platform::emulated::instrument()->memory().to_virt(bus, 1));
    }
    std::uint32_t reg(std::uint32_t offset)
    {
        std::lock_guard lock(regs::regs_mutex);
        return regs::read(offset);
    }
    void set_reg(std::uint32_t offset, std::uint32_t value)
    {
        std::lock_guard lock(regs::regs_mutex);
        regs::write(offset, value);
    }
    std::filesystem::path state_file(const std::string& name) const { return dir_ / name; }

    // Block size in bytes; start() replaces the default with the disk's own, so sizes computed
    // from it belong after start().
    std::uint32_t B = 512;

private:
    std::filesystem::path dir_;
    std::thread host_;
    std::atomic<bool> stop_host_{false};
    std::atomic<bool> paused_{false};
    std::mutex received_mutex_;
    std::vector<message> received_;
};

// A file that cannot be opened gives an empty result, and an odd last byte is dropped: 5 bytes
// make 2 samples.
inline std::vector<std::int16_t> read_capture(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Bytes that differ at every offset and from file to file.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low byte of such a sequence repeats every 256 steps,
        // which would make all 512-byte blocks alike and hide a block read from the wrong place.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

} // namespace engine_test

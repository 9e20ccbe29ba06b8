/*
 * Runs the host library against an emulated SSD in the same process, so tests drive real queues
 * without hardware. Register accesses go through ModelWindow to the model, while queues and data
 * buffers lie in emulated physical memory that both sides reach, the host by pointer and the
 * device by bus address. A test first calls bring_up for the controller and admin queue, then
 * make_pair for an I/O queue pair, and then sends commands through io one at a time. Tests that
 * need other options call TearDown and SetUpWith before bring_up.
 */
#pragma once
// The kit against the emulated SSD in-process: a temporary state directory,
// the instrument's physical memory, the model, and a register window over it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "emulator/physmem.hpp"
#include "emulator/ssd.hpp"
#include "libnvm/nvm.hpp"
#include "testkit/temp_dir.hpp"

namespace kit_test {

class ModelWindow : public platform::Registers {
public:
    explicit ModelWindow(emu::RegisterModel& model) : model_(model) {}
    std::uint32_t read(std::uint32_t offset) const override { return model_.read(offset); }
    void write(std::uint32_t offset, std::uint32_t value) override { model_.write(offset, value); }

private:
    // Not owned: the model must outlive the window.
    emu::RegisterModel& model_;
};

using tessiv::testkit::TempDir;

// Device-visible memory: a bump allocator over the DMA region.
struct Mem {
    void* virt = nullptr;
    std::uint64_t bus = 0;
    std::size_t size = 0;
    template <class T = unsigned char> T* as() const { return static_cast<T*>(virt); }
    nvm_region region() const { return {virt, bus, size}; }
};

inline emu::SsdOptions small_options(std::uint32_t block_size = 512)
{
    emu::SsdOptions o;
    o.block_size = block_size;
    o.capacity = 64 << 20;
    o.ready_delay = std::chrono::microseconds(200);
    return o;
}

class KitTest : public ::testing::Test {
protected:
    void SetUp() override { SetUpWith(small_options()); }

    void SetUpWith(const emu::SsdOptions& options)
    {
        // The memory, the directory and the allocation position belong to the fixture, so a second
        // call reuses them and the same image path.
        ssd_ = std::make_unique<emu::Ssd>(memory_, dir_.path() / "nvme.img", options);
        window_ = std::make_unique<ModelWindow>(*ssd_);
    }

    // A test that makes bad accesses on purpose clears them from the SSD.
    void TearDown() override
    {
        if (ssd_) {
            EXPECT_EQ(ssd_->unexpected_accesses(), 0u) << "unexpected register accesses";
        }
        // Released in reverse order of creation; the window refers to the model, so the model goes
        // last.
        aq_.reset();
        aq_mem_.reset();
        ctrl_.reset();
        window_.reset();
        ssd_.reset();
    }

    Mem alloc(std::size_t size, std::size_t align = 4096)
    {
        // Rounds up to the next multiple of align: 5000 becomes 8192 for 4096. Nothing is handed
        // back, so buffers stay distinct for the whole test.
        next_ = (next_ + align - 1) / align * align;
        Mem m{memory_.to_virt(next_, size), next_, size};
        EXPECT_NE(m.virt, nullptr);
        std::memset(m.virt, 0, size);
        next_ += size;
        return m;
    }

    // Controller handle and admin queue.
    void bring_up()
    {
        ASSERT_EQ(nvm_raw_ctrl_init(ctrl_, *window_, emu::Ssd::kWindowSize), 0);
        Mem aq = alloc(2 * ctrl_->page_size);
        std::uint64_t bus = aq.bus;
        // One bus address describes both pages as a contiguous range.
        ASSERT_EQ(nvm_dma_map(aq_mem_, *ctrl_, aq.virt, aq.size, {&bus, 1}), 0);
        ASSERT_EQ(nvm_aq_create(aq_, *ctrl_, *aq_mem_), 0);
    }

    // One queue pair with `entries` slots each.
    struct Pair {
        nvm_queue sq, cq;
        Mem sq_mem, cq_mem;
        std::uint16_t next_cid = 0;
    };
    int make_pair(Pair& p, std::uint16_t id, std::uint32_t entries)
    {
        p.cq_mem = alloc(4096);
        // Submission entries take 64 bytes, so more than 64 of them need more than a page. The
        // single completion page holds 256 entries of 16 bytes.
        p.sq_mem = alloc(std::max<std::size_t>(4096, std::size_t(entries) * 64));
        // The completion queue comes first because the submission queue is created against it.
        if (int err = nvm_admin_cq_create(*aq_, p.cq, id, p.cq_mem.region(), entries))
            return err;
        return nvm_admin_sq_create(*aq_, p.sq, p.cq, id, p.sq_mem.region(), entries);
    }

    // Sends one command on a pair and waits for its completion.
    int io(Pair& p, nvm::command cmd, nvm::completion* out = nullptr)
    {
        nvm::command* slot = nvm_sq_enqueue(p.sq);
        if (!slot)
            return EAGAIN;
        // The id must be set before the copy into the slot, as it is compared with the
        // completion's id later.
        cmd.set_cid(p.next_cid++);
        *slot = cmd;
        nvm_sq_submit(p.sq);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Takes the next completion as the answer to this command, which holds only while no
            // other command is outstanding on the pair.
            if (const nvm::completion* c = nvm_cq_dequeue(p.cq)) {
                // Copied before nvm_cq_update, after which the device may overwrite the entry.
                nvm::completion copy = *c;
                nvm_cq_update(p.cq);
                // The completion reports how far the device has read the submission queue; without
                // this update the ring would fill up and io would return EAGAIN.
                nvm_sq_update(p.sq, copy.sq_head());
                EXPECT_EQ(copy.cid(), cmd.cid());
                EXPECT_EQ(copy.sq_id(), p.sq.no);
                if (out)
                    *out = copy;
                return nvm_completion_status(copy);
            }
            if (std::chrono::steady_clock::now() > deadline)
                return ETIMEDOUT;
            std::this_thread::yield();
        }
    }

    static nvm::command rw(std::uint8_t op, std::uint64_t lba, std::uint32_t blocks, std::uint64_t prp1,
                           std::uint64_t prp2 = 0, std::uint32_t nsid = 1)
    {
        nvm::command c{};
        c.set_opcode(op);
        c.dword[1] = nsid;
        c.set_prp1(prp1);
        c.set_prp2(prp2);
        c.dword[10] = static_cast<std::uint32_t>(lba);
        c.dword[11] = static_cast<std::uint32_t>(lba >> 32);
        // The count is zero-based, so blocks must be at least 1.
        c.dword[12] = blocks - 1;
        return c;
    }

    TempDir dir_;
    emu::PhysicalMemory memory_;
    std::unique_ptr<emu::Ssd> ssd_;
    std::unique_ptr<ModelWindow> window_;
    std::uint64_t next_ = emu::bus::dma_base;

    nvm_ctrl_ptr ctrl_;
    nvm_dma_ptr aq_mem_;
    nvm_aq_ptr aq_;
};

constexpr int status(std::uint8_t type, std::uint8_t code) { return nvm_make_status(type, code); }

} // namespace kit_test

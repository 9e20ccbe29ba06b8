#pragma once
// Inside the transfer engine: the transfer window, the ring follower and the
// move-only step functions the NVMe thread runs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"

namespace nvme_io {

// A window over a file's extent list: queues consecutive blocks of the file
// as commands on one queue pair, the data at consecutive bus addresses.
struct transfer {
    enum STATE : int { BUSY = 0, WAITING = 1, DONE = 2 };

    transfer() = default;
    // Starts at block `offset` of the file (no seek for a file without
    // extents, whose window is 0).
    transfer(extent_list extents, nvme::queue_pair& pair, std::uint64_t offset, std::uint32_t bus, std::uint32_t window,
             bool flush_at_end);

    // The window pump: queues what fits of the window, consumes completions.
    // BUSY while blocks of the window remain, DONE once everything queued
    // (and the Flush) has completed, else WAITING.
    STATE rw();

    // Moves the window back to block `offset` of the file.
    void seek_to(std::uint64_t offset);

    extent_list extents = no_extents();
    nvme::queue_pair* pair = nullptr;
    std::uint32_t segment_index = 0;
    std::uint64_t block = 0;
    std::uint64_t position = 0;
    std::uint32_t snapshot = 0;
    std::uint32_t bus_address = 0;
    std::uint32_t window = 0;
    bool end_of_file = false;
    bool flush_at_end = false;
};

// Holds a host read back until the host writes queued before it have
// landed, so that what a host wrote is what it reads back (the disk may
// serve the read queue before the write queue). The read's first step
// takes the count of writes submitted so far: every earlier write is fully
// submitted by then, as a write still submitting is BUSY and keeps the
// later transfers of the list from running. NVMe thread only.
class after_host_writes {
public:
    bool landed()
    {
        nvme::queue_pair& writes = nvme::host_write_queue();
        if (!armed_) {
            target_ = nvme::submitted(writes);
            armed_ = true;
        }
        return nvme::completed_to(writes, target_);
    }

private:
    bool armed_ = false;
    std::uint32_t target_ = 0;
};

// A file in use (nvme_io::in_use) for as long as a transfer holds this mark:
// made when the transfer is started, gone when the NVMe thread drops it.
class file_use {
public:
    file_use() = default;
    explicit file_use(const extent_list& extents);
    file_use(const file_use& other);
    file_use(file_use&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    file_use& operator=(file_use other) noexcept
    {
        std::swap(list_, other.list_);
        return *this;
    }
    ~file_use();

private:
    const void* list_ = nullptr;
};

// A transfer through one of the FPGA rings, following the FPGA's address
// register. Both sides are counted in bytes since the transfer started, laps
// included, so a lap is never mistaken: a recording copies only what the
// FPGA wrote at least kRingLag before its address, a playback fills only ring
// space the FPGA played at least kRingLag before its address (never data it
// has still to play, however late the disk is), and both move at least
// kRingMinWindow of new ring space at a time.
//
// The count assumes the FPGA's address moves less than one ring between two
// passes (a lap takes the FPGA more than 40 ms). If the NVMe thread is held up
// for longer, the count falls short by whole rings: a playback then fills
// less than it could, and a recording copies data the FPGA has overwritten,
// which is lost either way.
struct ring_transfer : transfer {
    // One pass. Returns BUSY while blocks of the window remain, else the
    // pump's state; sets out_of_range (and queues nothing) when the FPGA's
    // address lies outside the ring.
    STATE follow();
    // Reads the FPGA's address into `fpga` (follow's first step); false, with
    // out_of_range set, when it lies outside the ring.
    bool track_fpga();

    file_use use; // the recording or playback of a file
    std::uint32_t ring_start = 0;
    std::uint32_t ring_end = 0; // exclusive
    std::uint32_t address_reg = 0;
    bool fills_ring = false; // playback: the disk writes the ring
    std::uint64_t left = 0;  // blocks not yet queued, the window's rest included
    std::uint64_t total = 0;
    bool out_of_range = false;

    std::uint64_t fpga = 0;        // bytes the FPGA's address has moved since the start
    std::uint64_t queued = 0;      // ring bytes this transfer has queued since the start
    std::uint32_t fpga_offset = 0; // the FPGA's address at the last pass, from ring_start

    // A recording's ring need not be a whole number of disk blocks: the block
    // that spans its end is written from this buffer, which holds the ring's
    // tail and head copied together (through the process's view of the ring).
    const std::uint8_t* ring_view = nullptr;
    dma::allocation bridge;
    bool bridge_busy = false;
    std::uint32_t bridge_snapshot = 0;

private:
    std::uint64_t room() const;
    STATE pump(std::uint64_t n);
    bool queue_bridge();
};

inline constexpr std::uint32_t kRingLag = 0x10000;        // distance kept from the FPGA
inline constexpr std::uint32_t kRingMinWindow = 0x100000; // least new ring space per window

// A move-only callable STATE() that keeps small transfers inline.
class step_function {
public:
    using STATE = transfer::STATE;

    step_function() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, step_function>>>
    step_function(F&& f) // NOLINT: implicit like std::function
    {
        using T = std::decay_t<F>;
        if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<T>) {
            new (storage_) T(std::forward<F>(f));
            ops_ = &inline_ops<T>;
        } else {
            *reinterpret_cast<T**>(storage_) = new T(std::forward<F>(f));
            ops_ = &heap_ops<T>;
        }
    }
    step_function(step_function&& other) noexcept { take(other); }
    step_function& operator=(step_function&& other) noexcept
    {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    step_function(const step_function&) = delete;
    step_function& operator=(const step_function&) = delete;
    ~step_function() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    STATE operator()() { return ops_->call(storage_); }

    void reset()
    {
        if (ops_) {
            ops_->destroy(storage_);
            ops_ = nullptr;
        }
    }

private:
    static constexpr std::size_t kInline = 256;
    struct ops {
        STATE (*call)(void*);
        void (*move)(void* from, void* to); // leaves `from` destroyed
        void (*destroy)(void*);
    };
    template <typename T>
    static constexpr ops inline_ops = {
        [](void* p) { return (*static_cast<T*>(p))(); },
        [](void* from, void* to) {
            new (to) T(std::move(*static_cast<T*>(from)));
            static_cast<T*>(from)->~T();
        },
        [](void* p) { static_cast<T*>(p)->~T(); },
    };
    template <typename T>
    static constexpr ops heap_ops = {
        [](void* p) { return (**static_cast<T**>(p))(); },
        [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); },
        [](void* p) { delete *static_cast<T**>(p); },
    };

    void take(step_function& other) noexcept
    {
        if (other.ops_) {
            other.ops_->move(other.storage_, storage_);
            ops_ = other.ops_;
            other.ops_ = nullptr;
        }
    }

    alignas(std::max_align_t) unsigned char storage_[kInline];
    const ops* ops_ = nullptr;
};

// The status record (under stat_lock) and the flag that ends the NVMe thread.
extern status stat;
extern std::atomic<bool> nvme_stop;

// What becomes of a transfer that has not ended when the program does:
// dropped, or run to its end (bounded by the disk's timeout), as writes the
// host was told were accepted must be.
enum class at_exit { drop, finish };

// Hands a transfer to the NVMe thread.
void push(QUEUE_T queue, step_function step, at_exit exit);

// The recording-finished and playback-finished notices, sent on the task
// thread.
void post_notice(std::uint8_t type);

} // namespace nvme_io

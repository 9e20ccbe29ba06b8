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
    transfer(extents_view extents, nvme::queue_pair& pair, std::uint64_t offset, std::uint32_t bus,
             std::uint32_t window, bool flush_at_end);

    // The window pump: queues what fits of the window, consumes completions.
    // BUSY while blocks of the window remain, DONE once everything queued
    // (and the Flush) has completed, else WAITING.
    STATE rw();

    // Moves the window back to block `offset` of the file.
    void seek_to(std::uint64_t offset);

    extents_view extents;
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

// A transfer through one of the FPGA rings, following the FPGA's address
// register: it stays 64 KiB behind the FPGA and moves at least 1 MiB at a
// time (recording copies what the FPGA wrote, playback refills what it read).
struct ring_transfer : transfer {
    // One pass. Returns the state of the last pump; sets out_of_range (and
    // queues nothing) when the FPGA's address lies outside the ring.
    STATE follow();

    std::uint32_t ring_start = 0;
    std::uint32_t ring_end = 0;   // exclusive
    std::uint32_t address_reg = 0;
    std::uint64_t left = 0;       // blocks not yet queued, the window's rest included
    std::uint64_t total = 0;
    bool out_of_range = false;

private:
    STATE pump_up_to(std::uint64_t n);
};

inline constexpr std::uint32_t kRingLag = 0x10000;          // distance kept from the FPGA
inline constexpr std::uint32_t kRingMinWindow = 0x100000;   // least new ring space per window

// A move-only callable STATE() that keeps small transfers inline.
class step_function {
public:
    using STATE = transfer::STATE;

    step_function() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, step_function>>>
    step_function(F&& f)   // NOLINT: implicit like std::function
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
        void (*move)(void* from, void* to);   // leaves `from` destroyed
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

// Hands a transfer to the NVMe thread.
void push(QUEUE_T queue, step_function step);

// The recording-finished and playback-finished notices, sent on the task
// thread.
void post_notice(std::uint8_t type);

} // namespace nvme_io

#pragma once
// What the kit's own files share and callers need not see.
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

#include "libnvm/nvm.hpp"

static_assert(std::endian::native == std::endian::little, "queue entries and identify data are little-endian");

class nvm_aq_ref {
public:
    nvm_ctrl* ctrl = nullptr;
    nvm_queue asq;
    nvm_queue acq;
    std::uint16_t next_cid = 0;
    std::mutex lock;   // one admin command at a time
};

namespace nvm::detail {

// Orders stores to memory the controller reads (queue entries, PRP lists)
// before the doorbell write that tells it to look.
inline void store_barrier()
{
#if defined(__aarch64__)
    asm volatile("dmb oshst" ::: "memory");
#elif defined(__arm__)
    asm volatile("dmb st" ::: "memory");
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Orders the read of a completion's phase before the reads of its other fields.
inline void load_barrier()
{
#if defined(__aarch64__)
    asm volatile("dmb oshld" ::: "memory");
#elif defined(__arm__)
    asm volatile("dmb" ::: "memory");
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

// The completion's status dword, read once as the controller left it.
inline std::uint32_t load_status_dword(const completion* c)
{
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(c->dword[3])).load(std::memory_order_acquire);
}

template <class T> T load_le(const unsigned char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Waits until (CSTS & mask) == want, CSTS.CFS or the deadline.
int wait_status(const nvm_ctrl& ctrl, std::uint32_t mask, std::uint32_t want, std::chrono::milliseconds limit);

} // namespace nvm::detail

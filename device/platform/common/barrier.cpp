#include <atomic>

#include "platform/registers.hpp"

namespace platform {

void store_barrier()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__arm__) || defined(__aarch64__)
    // Device memory is outside what the C++ fence orders on ARM.
    asm volatile("dmb sy" ::: "memory");
#endif
}

} // namespace platform

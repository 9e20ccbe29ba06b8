#pragma once
// What the kit's own files share and callers need not see.
#include <chrono>
#include <cstring>
#include <mutex>

#include "libnvm/nvm.hpp"
#include "platform/barrier.hpp"

class nvm_aq_ref {
public:
    nvm_ctrl* ctrl = nullptr;
    nvm_queue asq;
    nvm_queue acq;
    std::uint16_t next_cid = 0;
    std::mutex lock; // one admin command at a time
};

namespace nvm::detail {

template <class T> T load_le(const unsigned char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Waits until (CSTS & mask) == want, CSTS.CFS or the deadline.
int wait_status(const nvm_ctrl& ctrl, std::uint32_t mask, std::uint32_t want, std::chrono::milliseconds limit);

} // namespace nvm::detail

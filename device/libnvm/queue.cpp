// Host side of submission and completion queues.
#include "libnvm/internal.hpp"

using namespace nvm;

nvm::command* nvm_sq_enqueue(nvm_queue& sq)
{
    std::uint32_t next = sq.tail + 1 == sq.entries ? 0 : sq.tail + 1;
    // One slot stays unused, so head equal to tail can only mean empty; with 8 entries, 7 commands
    // fit before this returns null.
    if (next == sq.head)
        return nullptr;
    auto* slot =
        reinterpret_cast<command*>(static_cast<unsigned char*>(sq.vaddr) + std::size_t(sq.tail) * sq.entry_size);
    std::memset(slot, 0, sizeof *slot);
    sq.tail = next;
    if (next == 0)
        sq.phase ^= 1;
    return slot;
}

void nvm_sq_submit(nvm_queue& sq)
{
    if (sq.tail == sq.last)
        return;
    // The filled slots must be visible in memory before the doorbell write, or the device could
    // fetch stale commands.
    platform::store_barrier();
    sq.regs->write(sq.db, sq.tail);
    sq.last = sq.tail;
}

void nvm_sq_update(nvm_queue& sq, std::uint32_t head)
{
    if (head < sq.entries)
        sq.head = head;
}

const nvm::completion* nvm_cq_poll(const nvm_queue& cq)
{
    auto* c = reinterpret_cast<const completion*>(static_cast<const unsigned char*>(cq.vaddr) +
                                                  std::size_t(cq.head) * cq.entry_size);
    std::uint32_t status = load_status_dword(*c);
    // The device inverts the phase bit on each pass, so an entry left over from the previous pass
    // does not match.
    if (((status >> 16) & 1) != cq.phase)
        return nullptr;
    platform::load_barrier();
    return c;
}

const nvm::completion* nvm_cq_dequeue(nvm_queue& cq)
{
    const completion* c = nvm_cq_poll(cq);
    if (!c)
        return nullptr;
    if (++cq.head == cq.entries) {
        cq.head = 0;
        cq.phase ^= 1;
    }
    // The entry still lies in the ring, so copy it before nvm_cq_update hands the slot back.
    return c;
}

void nvm_cq_update(nvm_queue& cq)
{
    if (cq.head == cq.last)
        return;
    cq.regs->write(cq.db, cq.head);
    cq.last = cq.head;
}

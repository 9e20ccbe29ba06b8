// Controller handle, reset and enable, admin queue set-up.
#include <cerrno>
#include <thread>

#include "libnvm/internal.hpp"

namespace nvm::detail {

int wait_status(const nvm_ctrl& ctrl, std::uint32_t mask, std::uint32_t want, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::uint32_t csts = ctrl.regs->read(reg::CSTS);
        if ((csts & mask) == want)
            return 0;
        // All ones: the device has gone from the bus.
        if (csts == 0xFFFFFFFF)
            return ENODEV;
        if (csts & reg::CSTS_CFS)
            return EIO;
        if (std::chrono::steady_clock::now() > deadline)
            return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

} // namespace nvm::detail

using namespace nvm;

int nvm_raw_ctrl_init(nvm_ctrl_ptr& out, platform::Registers& regs, std::size_t mm_size)
{
    out.reset();
    if (mm_size < reg::DOORBELLS + 8)
        return EINVAL;

    std::uint64_t cap = regs.read64(reg::CAP);
    if (cap == ~std::uint64_t(0))
        return ENODEV;
    if (!(reg::cap_css(cap) & 1))
        return ENOTSUP; // no NVM command set

    auto ctrl = std::make_unique<nvm_ctrl>();
    ctrl->regs = &regs;
    ctrl->mm_size = mm_size;
    // The host's 4 KiB pages when the controller allows them, else its smallest.
    std::uint32_t min_shift = 12 + reg::cap_mpsmin(cap);
    std::uint32_t max_shift = 12 + reg::cap_mpsmax(cap);
    std::uint32_t shift = (min_shift <= 12 && 12 <= max_shift) ? 12 : min_shift;
    ctrl->page_size = std::size_t(1) << shift;
    ctrl->dstrd = 4u << reg::cap_dstrd(cap);
    std::uint32_t to = reg::cap_to(cap);
    ctrl->timeout_ms = (to ? to : 1) * 500;
    ctrl->max_entries = reg::cap_mqes(cap) + 1;
    ctrl->contiguous = reg::cap_cqr(cap);

    if (mm_size < reg::cq_doorbell(0, ctrl->dstrd) + 4)
        return EINVAL;
    out = std::move(ctrl);
    return 0;
}

namespace {

int reset_controller(const nvm_ctrl& ctrl)
{
    auto limit = std::chrono::milliseconds(ctrl.timeout_ms);
    std::uint32_t cc = ctrl.regs->read(reg::CC);
    std::uint32_t csts = ctrl.regs->read(reg::CSTS);
    if (csts == 0xFFFFFFFF)
        return ENODEV;
    // A transition still in progress must finish before EN may change.
    if ((cc & reg::CC_EN) && !(csts & reg::CSTS_RDY) && !(csts & reg::CSTS_CFS)) {
        if (int err = detail::wait_status(ctrl, reg::CSTS_RDY, reg::CSTS_RDY, limit); err && err != EIO)
            return err;
    }
    ctrl.regs->write(reg::CC, cc & ~reg::CC_EN);
    // A fatal status clears on reset, so only RDY is awaited here.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ctrl.regs->read(reg::CSTS) & reg::CSTS_RDY) {
        if (std::chrono::steady_clock::now() > deadline)
            return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}

std::uint32_t log2_exact(std::size_t v) { return static_cast<std::uint32_t>(std::countr_zero(v)); }

} // namespace

int nvm_aq_create(nvm_aq_ptr& out, nvm_ctrl& ctrl, const nvm_dma& window)
{
    out.reset();
    std::size_t page = ctrl.page_size;
    if (!window.vaddr || window.size < 2 * page || window.ioaddrs.empty())
        return EINVAL;
    std::uint64_t sq_bus = window.ioaddr(0);
    std::uint64_t cq_bus = window.ioaddr(page);
    if (sq_bus % page || cq_bus % page)
        return EINVAL;

    if (int err = reset_controller(ctrl))
        return err;

    auto ref = std::unique_ptr<nvm_aq_ref, nvm_aq_deleter>(new nvm_aq_ref);
    ref->ctrl = &ctrl;
    auto* base = static_cast<unsigned char*>(window.vaddr);
    // Admin queues hold at most 4096 entries (12-bit AQA fields).
    auto admin_entries = [&](std::uint32_t es) {
        std::size_t n = page / es;
        if (n > ctrl.max_entries)
            n = ctrl.max_entries;
        if (n > 4096)
            n = 4096;
        return static_cast<std::uint32_t>(n);
    };

    nvm_queue& sq = ref->asq;
    sq.no = 0;
    sq.entry_size = sq_entry_size;
    sq.entries = admin_entries(sq_entry_size);
    sq.vaddr = base;
    sq.ioaddr = sq_bus;
    sq.db = reg::sq_doorbell(0, ctrl.dstrd);
    sq.regs = ctrl.regs;

    nvm_queue& cq = ref->acq;
    cq.no = 0;
    cq.entry_size = cq_entry_size;
    cq.entries = admin_entries(cq_entry_size);
    cq.vaddr = base + page;
    cq.ioaddr = cq_bus;
    cq.db = reg::cq_doorbell(0, ctrl.dstrd);
    cq.regs = ctrl.regs;

    std::memset(base, 0, 2 * page);
    platform::store_barrier();

    ctrl.regs->write(reg::AQA, ((cq.entries - 1) << 16) | (sq.entries - 1));
    ctrl.regs->write64(reg::ASQ, sq_bus);
    ctrl.regs->write64(reg::ACQ, cq_bus);
    std::uint32_t cc = (4u << reg::CC_IOCQES_SHIFT) | (6u << reg::CC_IOSQES_SHIFT) |
                       ((log2_exact(page) - 12) << reg::CC_MPS_SHIFT) | reg::CC_EN;
    ctrl.regs->write(reg::CC, cc);
    if (int err = detail::wait_status(ctrl, reg::CSTS_RDY, reg::CSTS_RDY, std::chrono::milliseconds(ctrl.timeout_ms)))
        return err;

    out = std::move(ref);
    return 0;
}

void nvm_aq_destroy(nvm_aq_ptr& ref) { ref.reset(); }

void nvm_aq_deleter::operator()(nvm_aq_ref* ref) const { delete ref; }

const nvm_ctrl& nvm_aq_ctrl(const nvm_aq_ref& ref) { return *ref.ctrl; }

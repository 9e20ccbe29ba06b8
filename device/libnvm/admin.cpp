// Admin commands: issue and wait, identify, queue count, I/O queues.
#include <cerrno>
#include <thread>

#include "libnvm/internal.hpp"

using namespace nvm;

int nvm_admin_raw(nvm_aq_ref& ref, const command& cmd, completion* cpl)
{
    std::lock_guard guard(ref.lock);
    const nvm_ctrl& ctrl = *ref.ctrl;

    command* slot = nvm_sq_enqueue(ref.asq);
    if (!slot)
        return EAGAIN; // only after completions went missing
    std::uint16_t cid = ref.next_cid++;
    *slot = cmd;
    slot->set_cid(cid);
    nvm_sq_submit(ref.asq);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctrl.timeout_ms);
    unsigned spins = 0;
    for (;;) {
        if (const completion* c = nvm_cq_dequeue(ref.acq)) {
            completion copy = *c;
            nvm_cq_update(ref.acq);
            nvm_sq_update(ref.asq, copy.sq_head());
            // A late answer to a command that timed out earlier: skip it.
            if (copy.cid() != cid)
                continue;
            if (cpl)
                *cpl = copy;
            return nvm_completion_status(copy);
        }
        if (++spins < 200) {
            std::this_thread::yield();
            continue;
        }
        std::uint32_t csts = ctrl.regs->read(reg::CSTS);
        if (csts == 0xFFFFFFFF)
            return ENODEV;
        if (csts & reg::CSTS_CFS)
            return EIO;
        if (std::chrono::steady_clock::now() > deadline)
            return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

namespace {

void copy_string(char* dst, const unsigned char* src, std::size_t n)
{
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool page_aligned(const nvm_aq_ref& ref, const void* vaddr, std::uint64_t ioaddr)
{
    std::size_t page = ref.ctrl->page_size;
    return vaddr && ioaddr % page == 0 && page >= 4096;
}

} // namespace

int nvm_admin_ctrl_info(nvm_aq_ref& ref, nvm_ctrl_info& info, void* vaddr, std::uint64_t ioaddr)
{
    if (!page_aligned(ref, vaddr, ioaddr))
        return EINVAL;
    const nvm_ctrl& ctrl = *ref.ctrl;
    auto* data = static_cast<unsigned char*>(vaddr);
    std::memset(data, 0, 4096);
    if (int err = nvm_admin_raw(ref, identify_command(CNS_CONTROLLER, 0, ioaddr)))
        return err;
    platform::load_barrier();

    info = nvm_ctrl_info{};
    std::uint64_t cap = ctrl.regs->read64(reg::CAP);
    info.nvme_version = ctrl.regs->read(reg::VS);
    if (info.nvme_version == 0)
        info.nvme_version = detail::load_le<std::uint32_t>(data + 80);
    info.pci_vendor = detail::load_le<std::uint16_t>(data + 0);
    info.pci_subsystem_vendor = detail::load_le<std::uint16_t>(data + 2);
    info.page_size = ctrl.page_size;
    info.max_entries = ctrl.max_entries;
    info.db_stride = ctrl.dstrd;
    info.timeout_ms = ctrl.timeout_ms;
    info.contiguous = ctrl.contiguous;
    copy_string(info.serial_no, data + 4, 20);
    copy_string(info.model_no, data + 24, 40);
    copy_string(info.firmware, data + 64, 8);
    // MDTS counts in the controller's minimum page size.
    std::uint8_t mdts = data[77];
    if (mdts) {
        std::size_t min_page = std::size_t(1) << (12 + reg::cap_mpsmin(cap));
        info.max_data_size = (std::size_t(1) << mdts) * min_page;
        info.max_data_pages = info.max_data_size / ctrl.page_size;
    }
    info.sq_entry_size = std::size_t(1) << (data[512] & 0xF);
    info.cq_entry_size = std::size_t(1) << (data[513] & 0xF);
    info.max_out_cmds = detail::load_le<std::uint16_t>(data + 514);
    info.max_n_ns = detail::load_le<std::uint32_t>(data + 516);
    return 0;
}

int nvm_admin_ns_info(nvm_aq_ref& ref, nvm_ns_info& info, std::uint32_t ns_id, void* vaddr, std::uint64_t ioaddr)
{
    if (!page_aligned(ref, vaddr, ioaddr))
        return EINVAL;
    auto* data = static_cast<unsigned char*>(vaddr);
    std::memset(data, 0, 4096);
    if (int err = nvm_admin_raw(ref, identify_command(CNS_NAMESPACE, ns_id, ioaddr)))
        return err;
    platform::load_barrier();

    info = nvm_ns_info{};
    info.ns_id = ns_id;
    info.size = detail::load_le<std::uint64_t>(data + 0);
    info.capacity = detail::load_le<std::uint64_t>(data + 8);
    info.utilization = detail::load_le<std::uint64_t>(data + 16);
    std::uint8_t format = data[26] & 0xF;
    std::uint32_t lbaf = detail::load_le<std::uint32_t>(data + 128 + 4 * format);
    info.metadata_size = lbaf & 0xFFFF;
    std::uint32_t lbads = (lbaf >> 16) & 0xFF;
    // An unformatted or inactive namespace reports no block size.
    if (lbads < 9 || lbads > 31)
        return nvm_make_status(sct::GENERIC, sc::INVALID_NAMESPACE);
    info.lba_data_size = std::size_t(1) << lbads;
    return 0;
}

int nvm_admin_set_num_queues(nvm_aq_ref& ref, std::uint16_t n_cqs, std::uint16_t n_sqs, std::uint16_t* granted_cqs,
                             std::uint16_t* granted_sqs)
{
    // The fields are 0-based and 0xFFFF (65536 queues) is not allowed.
    if (n_cqs == 0 || n_sqs == 0)
        return EINVAL;
    completion cpl{};
    if (int err = nvm_admin_raw(ref, set_num_queues_command(n_cqs, n_sqs), &cpl))
        return err;
    if (granted_sqs)
        *granted_sqs = nvm::granted_sqs(cpl.dword[0]);
    if (granted_cqs)
        *granted_cqs = nvm::granted_cqs(cpl.dword[0]);
    return 0;
}

namespace {

// Checks queue memory and works out the number of entries.
int queue_shape(const nvm_aq_ref& ref, std::uint16_t id, const nvm_region& mem, std::uint32_t es,
                std::uint32_t& entries)
{
    const nvm_ctrl& ctrl = *ref.ctrl;
    if (id == 0 || !mem.vaddr || mem.ioaddr % ctrl.page_size)
        return EINVAL;
    if (reg::cq_doorbell(id, ctrl.dstrd) + 4 > ctrl.mm_size)
        return EINVAL;
    std::size_t fit = mem.size / es;
    if (entries == 0)
        entries = static_cast<std::uint32_t>(std::min<std::size_t>(fit, ctrl.max_entries));
    if (entries < 2 || entries > fit || entries > ctrl.max_entries)
        return EINVAL;
    return 0;
}

nvm_queue describe(const nvm_aq_ref& ref, std::uint16_t id, const nvm_region& mem, std::uint32_t es,
                   std::uint32_t entries, std::uint32_t db)
{
    nvm_queue q;
    q.no = id;
    q.entries = entries;
    q.entry_size = es;
    q.head = q.tail = q.last = 0;
    q.phase = 1;
    q.db = db;
    q.regs = ref.ctrl->regs;
    q.vaddr = mem.vaddr;
    q.ioaddr = mem.ioaddr;
    return q;
}

} // namespace

int nvm_admin_cq_create(nvm_aq_ref& ref, nvm_queue& cq, std::uint16_t id, const nvm_region& mem, std::uint32_t entries)
{
    if (int err = queue_shape(ref, id, mem, cq_entry_size, entries))
        return err;
    std::memset(mem.vaddr, 0, std::size_t(entries) * cq_entry_size);
    if (int err = nvm_admin_raw(ref, create_cq_command(id, entries, mem.ioaddr)))
        return err;
    cq = describe(ref, id, mem, cq_entry_size, entries, reg::cq_doorbell(id, ref.ctrl->dstrd));
    return 0;
}

int nvm_admin_sq_create(nvm_aq_ref& ref, nvm_queue& sq, const nvm_queue& cq, std::uint16_t id, const nvm_region& mem,
                        std::uint32_t entries)
{
    if (int err = queue_shape(ref, id, mem, sq_entry_size, entries))
        return err;
    std::memset(mem.vaddr, 0, std::size_t(entries) * sq_entry_size);
    if (int err = nvm_admin_raw(ref, create_sq_command(id, entries, cq.no, mem.ioaddr)))
        return err;
    sq = describe(ref, id, mem, sq_entry_size, entries, reg::sq_doorbell(id, ref.ctrl->dstrd));
    return 0;
}

namespace {

int delete_queue(nvm_aq_ref& ref, std::uint8_t opcode, nvm_queue& q)
{
    if (int err = nvm_admin_raw(ref, delete_queue_command(opcode, q.no)))
        return err;
    q.vaddr = nullptr;
    q.ioaddr = 0;
    q.head = q.tail = q.last = 0;
    return 0;
}

} // namespace

int nvm_admin_sq_delete(nvm_aq_ref& ref, nvm_queue& sq) { return delete_queue(ref, admin::DELETE_SQ, sq); }

int nvm_admin_cq_delete(nvm_aq_ref& ref, nvm_queue& cq) { return delete_queue(ref, admin::DELETE_CQ, cq); }

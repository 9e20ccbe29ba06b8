#pragma once
// Our user-space NVMe kit: a controller handle over the mapped BAR 0
// registers, DMA windows, the admin queue, identify, queue count, and I/O
// queue creation and deletion. It drives the controller only through its
// registers and through memory the controller reads by bus address, so it
// works the same on a real controller and on the emulated SSD.
//
// Status values: every operation that can fail returns an int that is
//   0   success,
//   > 0 an errno value (bad argument, timeout, controller fatal status ...),
//   < 0 minus an NVMe status, (status code type << 8) | status code,
// and nvm_strerror() turns any of them into text.
//
// Threads: a controller handle and its admin queue may be used from several
// threads (admin commands are serialised by the queue); an I/O queue
// descriptor belongs to the one thread that drives it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/hw/nvme.hpp"
#include "platform/registers.hpp"

// ---- status values ----

constexpr int nvm_make_status(std::uint8_t type, std::uint8_t code) { return -((int(type & 7) << 8) | code); }
constexpr bool nvm_is_nvme_status(int status) { return status < 0; }
constexpr std::uint8_t nvm_status_type(int status) { return static_cast<std::uint8_t>(((-status) >> 8) & 7); }
constexpr std::uint8_t nvm_status_code(int status) { return static_cast<std::uint8_t>(-status); }
// The kit's status for a completion entry (0 when it succeeded).
inline int nvm_completion_status(const nvm::completion& c) { return c.ok() ? 0 : nvm_make_status(c.sct(), c.sc()); }

// Text for a status value: the NVMe status name, or the errno text.
std::string nvm_strerror(int status);

// ---- controller handle ----

struct nvm_ctrl {
    platform::Registers* regs = nullptr; // the mapped BAR 0 window
    std::size_t mm_size = 0;             // bytes of it that are mapped
    std::size_t page_size = 0;           // memory page size the kit configures (CC.MPS)
    std::uint32_t dstrd = 0;             // doorbell stride in bytes, 4 << CAP.DSTRD
    std::uint32_t timeout_ms = 0;        // CAP.TO in milliseconds: worst-case ready transition
    std::uint32_t max_entries = 0;       // CAP.MQES + 1: largest I/O queue
    bool contiguous = false;             // CAP.CQR: queues must be physically contiguous
};
using nvm_ctrl_ptr = std::unique_ptr<nvm_ctrl>;

// Builds a handle over mapped registers (at least the controller registers
// and the admin doorbells). Reads CAP only; nvm_aq_create resets and enables.
// `regs` must outlive the handle. A previous handle in `out` is released.
int nvm_raw_ctrl_init(nvm_ctrl_ptr& out, platform::Registers& regs, std::size_t mm_size);

// ---- DMA windows ----

// Memory the controller can reach: `size` bytes at `vaddr`, either one
// contiguous range at one bus address, or one bus address per controller page.
struct nvm_dma {
    void* vaddr = nullptr;
    std::size_t size = 0;
    std::size_t page_size = 0;
    bool contiguous = false;
    std::vector<std::uint64_t> ioaddrs; // one (contiguous) or one per page

    // Bus address of byte `offset` of the window.
    std::uint64_t ioaddr(std::size_t offset) const;
};
struct nvm_dma_deleter {
    void operator()(nvm_dma* dma) const;
};
using nvm_dma_ptr = std::unique_ptr<nvm_dma, nvm_dma_deleter>;

// Describes memory to the kit. `ioaddrs` has one address (contiguous memory)
// or one page-aligned address per controller page of `size`. The memory
// itself stays the caller's. A previous window in `out` is released.
int nvm_dma_map(nvm_dma_ptr& out, const nvm_ctrl& ctrl, void* vaddr, std::size_t size,
                std::span<const std::uint64_t> ioaddrs);
void nvm_dma_unmap(nvm_dma_ptr& dma);

// ---- queues ----

// One submission or completion queue as the host sees it.
struct nvm_queue {
    std::uint16_t no = 0;         // queue number (0 = admin)
    std::uint32_t entries = 0;    // slots in the queue
    std::uint32_t entry_size = 0; // 64 submission, 16 completion
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::uint8_t phase = 1; // completion: expected phase; submission: flips on each wrap
    std::uint32_t last = 0; // last value written to the doorbell
    std::uint32_t db = 0;   // doorbell register offset in the window
    platform::Registers* regs = nullptr;
    void* vaddr = nullptr;    // queue memory
    std::uint64_t ioaddr = 0; // its bus address
};

// Memory for one queue: virtual and bus address and length in bytes.
struct nvm_region {
    void* vaddr = nullptr;
    std::uint64_t ioaddr = 0;
    std::size_t size = 0;
};

// Submission side: the next free slot, or nullptr when the queue is full
// (tail + 1 = head). The slot is taken and the tail advanced (the phase flips
// on wrap); nvm_sq_submit rings the doorbell for every taken slot.
nvm::command* nvm_sq_enqueue(nvm_queue& sq);
void nvm_sq_submit(nvm_queue& sq);
// Records that the controller has consumed entries up to `head`.
void nvm_sq_update(nvm_queue& sq, std::uint32_t head);

// Completion side: the entry at the head if its phase is the expected one,
// else nullptr. nvm_cq_dequeue also advances the head (flipping the expected
// phase on wrap); nvm_cq_update writes the head doorbell.
const nvm::completion* nvm_cq_poll(const nvm_queue& cq);
const nvm::completion* nvm_cq_dequeue(nvm_queue& cq);
void nvm_cq_update(nvm_queue& cq);

// ---- admin queue ----

class nvm_aq_ref;
struct nvm_aq_deleter {
    void operator()(nvm_aq_ref* ref) const;
};
using nvm_aq_ptr = std::unique_ptr<nvm_aq_ref, nvm_aq_deleter>;

// Resets the controller, places the admin submission queue in the first page
// of `window` and the admin completion queue in the second, and enables the
// controller with the kit's page size and I/O entry sizes 64/16. Waits at most
// CAP.TO for each ready transition. `window` must stay mapped while the queue
// exists. A previous admin queue in `out` is released.
int nvm_aq_create(nvm_aq_ptr& out, nvm_ctrl& ctrl, const nvm_dma& window);
void nvm_aq_destroy(nvm_aq_ptr& ref);

// Sends one admin command and waits (at most CAP.TO) for its completion.
// The kit sets the command identifier. The completion is copied to `cpl`.
int nvm_admin_raw(nvm_aq_ref& ref, const nvm::command& cmd, nvm::completion* cpl = nullptr);

// The controller as Identify Controller and its registers describe it.
struct nvm_ctrl_info {
    std::uint32_t nvme_version = 0; // VS: major 31:16, minor 15:8, tertiary 7:0
    std::uint16_t pci_vendor = 0;
    std::uint16_t pci_subsystem_vendor = 0;
    std::size_t page_size = 0;
    std::uint32_t max_entries = 0; // CAP.MQES + 1
    std::uint32_t db_stride = 0;
    std::uint32_t timeout_ms = 0;
    bool contiguous = false;
    char serial_no[21] = {};
    char model_no[41] = {};
    char firmware[9] = {};
    std::size_t max_data_size = 0;  // bytes per command; 0 = no limit
    std::size_t max_data_pages = 0; // the same in pages; 0 = no limit
    std::size_t sq_entry_size = 0;  // required (minimum) entry sizes
    std::size_t cq_entry_size = 0;
    std::size_t max_out_cmds = 0; // MAXCMD; 0 = not reported
    std::size_t max_n_ns = 0;     // NN

    std::uint32_t version_major() const { return nvme_version >> 16; }
    std::uint32_t version_minor() const { return (nvme_version >> 8) & 0xFF; }
    std::uint32_t version_tertiary() const { return nvme_version & 0xFF; }
};

// One namespace as Identify Namespace describes it.
struct nvm_ns_info {
    std::uint32_t ns_id = 0;
    std::uint64_t size = 0; // blocks
    std::uint64_t capacity = 0;
    std::uint64_t utilization = 0;
    std::size_t lba_data_size = 0; // bytes per block of the current format
    std::size_t metadata_size = 0;
};

// Identify commands need one page of DMA memory, page-aligned, for the data.
int nvm_admin_ctrl_info(nvm_aq_ref& ref, nvm_ctrl_info& info, void* vaddr, std::uint64_t ioaddr);
int nvm_admin_ns_info(nvm_aq_ref& ref, nvm_ns_info& info, std::uint32_t ns_id, void* vaddr, std::uint64_t ioaddr);

// Asks for `n_cqs` completion and `n_sqs` submission queues (1 or more
// each). The counts granted are stored where given.
int nvm_admin_set_num_queues(nvm_aq_ref& ref, std::uint16_t n_cqs, std::uint16_t n_sqs,
                             std::uint16_t* granted_cqs = nullptr, std::uint16_t* granted_sqs = nullptr);

// Creates I/O completion queue `id` (polled, no interrupts) in `mem`, which
// must be physically contiguous and page-aligned; `entries` 0 means as many
// as fit (at most CAP.MQES + 1). The memory is zeroed and `cq` filled in.
int nvm_admin_cq_create(nvm_aq_ref& ref, nvm_queue& cq, std::uint16_t id, const nvm_region& mem,
                        std::uint32_t entries = 0);
// Creates I/O submission queue `id` bound to `cq` in `mem`, as above.
int nvm_admin_sq_create(nvm_aq_ref& ref, nvm_queue& sq, const nvm_queue& cq, std::uint16_t id, const nvm_region& mem,
                        std::uint32_t entries = 0);
// Deletes a submission queue (before its completion queue) / a completion queue.
int nvm_admin_sq_delete(nvm_aq_ref& ref, nvm_queue& sq);
int nvm_admin_cq_delete(nvm_aq_ref& ref, nvm_queue& cq);

// The controller and page size an admin queue belongs to.
const nvm_ctrl& nvm_aq_ctrl(const nvm_aq_ref& ref);

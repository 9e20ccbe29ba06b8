#pragma once
// NVM Express as the controller defines it, for every side that speaks it:
// our kit (device/libnvm), the device program's I/O paths
// (device/storage/nvme.cpp) and the emulated SSD (instrument/emulator/ssd.*).
// Controller registers of BAR 0 as byte offsets and fields, the 64-byte
// submission and 16-byte completion entries with their fields, opcodes,
// status codes, and builders for the commands and completions this system
// uses. Everything here is little-endian, as on the wire.
#include <atomic>
#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "queue entries are little-endian");

namespace nvm {

// ---- controller registers (BAR 0) ----

namespace reg {

inline constexpr std::uint32_t CAP = 0x00;   // capabilities, 64 bits
inline constexpr std::uint32_t VS = 0x08;    // version
inline constexpr std::uint32_t INTMS = 0x0C; // interrupt mask set
inline constexpr std::uint32_t INTMC = 0x10; // interrupt mask clear
inline constexpr std::uint32_t CC = 0x14;    // controller configuration
inline constexpr std::uint32_t CSTS = 0x1C;  // controller status
inline constexpr std::uint32_t AQA = 0x24;   // admin queue attributes
inline constexpr std::uint32_t ASQ = 0x28;   // admin submission queue base, 64 bits
inline constexpr std::uint32_t ACQ = 0x30;   // admin completion queue base, 64 bits
inline constexpr std::uint32_t DOORBELLS = 0x1000;

// CAP fields.
constexpr std::uint32_t cap_mqes(std::uint64_t cap) { return static_cast<std::uint32_t>(cap & 0xFFFF); }
constexpr bool cap_cqr(std::uint64_t cap) { return (cap >> 16) & 1; }
constexpr std::uint32_t cap_to(std::uint64_t cap) { return static_cast<std::uint32_t>((cap >> 24) & 0xFF); }
constexpr std::uint32_t cap_dstrd(std::uint64_t cap) { return static_cast<std::uint32_t>((cap >> 32) & 0xF); }
constexpr std::uint32_t cap_css(std::uint64_t cap) { return static_cast<std::uint32_t>((cap >> 37) & 0xFF); }
constexpr std::uint32_t cap_mpsmin(std::uint64_t cap) { return static_cast<std::uint32_t>((cap >> 48) & 0xF); }
constexpr std::uint32_t cap_mpsmax(std::uint64_t cap) { return static_cast<std::uint32_t>((cap >> 52) & 0xF); }

// CC fields.
inline constexpr std::uint32_t CC_EN = 1u << 0;
inline constexpr std::uint32_t CC_CSS_SHIFT = 4;
inline constexpr std::uint32_t CC_MPS_SHIFT = 7;
inline constexpr std::uint32_t CC_AMS_SHIFT = 11;
inline constexpr std::uint32_t CC_SHN_SHIFT = 14;
inline constexpr std::uint32_t CC_SHN_MASK = 3u << CC_SHN_SHIFT;
inline constexpr std::uint32_t CC_SHN_NORMAL = 1u << CC_SHN_SHIFT;
inline constexpr std::uint32_t CC_SHN_ABRUPT = 2u << CC_SHN_SHIFT;
inline constexpr std::uint32_t CC_IOSQES_SHIFT = 16;
inline constexpr std::uint32_t CC_IOCQES_SHIFT = 20;
constexpr std::uint32_t cc_css(std::uint32_t cc) { return (cc >> CC_CSS_SHIFT) & 7; }
constexpr std::uint32_t cc_mps(std::uint32_t cc) { return (cc >> CC_MPS_SHIFT) & 0xF; }
constexpr std::uint32_t cc_ams(std::uint32_t cc) { return (cc >> CC_AMS_SHIFT) & 7; }
constexpr std::uint32_t cc_shn(std::uint32_t cc) { return (cc >> CC_SHN_SHIFT) & 3; }
constexpr std::uint32_t cc_iosqes(std::uint32_t cc) { return (cc >> CC_IOSQES_SHIFT) & 0xF; }
constexpr std::uint32_t cc_iocqes(std::uint32_t cc) { return (cc >> CC_IOCQES_SHIFT) & 0xF; }

// CSTS fields.
inline constexpr std::uint32_t CSTS_RDY = 1u << 0;
inline constexpr std::uint32_t CSTS_CFS = 1u << 1;
inline constexpr std::uint32_t CSTS_SHST_SHIFT = 2;
inline constexpr std::uint32_t CSTS_SHST_MASK = 3u << CSTS_SHST_SHIFT;
inline constexpr std::uint32_t CSTS_SHST_BUSY = 1u << CSTS_SHST_SHIFT;
inline constexpr std::uint32_t CSTS_SHST_COMPLETE = 2u << CSTS_SHST_SHIFT;

// AQA fields: queue sizes minus one, 12 bits each.
inline constexpr std::uint32_t AQA_MASK = 0x0FFF0FFF;
constexpr std::uint32_t aqa_asqs(std::uint32_t aqa) { return (aqa & 0xFFF) + 1; }
constexpr std::uint32_t aqa_acqs(std::uint32_t aqa) { return ((aqa >> 16) & 0xFFF) + 1; }

// Doorbell offsets for queue y with a stride of `stride` bytes (4 << CAP.DSTRD).
constexpr std::uint32_t sq_doorbell(std::uint32_t y, std::uint32_t stride) { return DOORBELLS + 2 * y * stride; }
constexpr std::uint32_t cq_doorbell(std::uint32_t y, std::uint32_t stride) { return DOORBELLS + (2 * y + 1) * stride; }

} // namespace reg

// ---- opcodes and identifiers ----

namespace admin {
inline constexpr std::uint8_t DELETE_SQ = 0x00;
inline constexpr std::uint8_t CREATE_SQ = 0x01;
inline constexpr std::uint8_t GET_LOG_PAGE = 0x02;
inline constexpr std::uint8_t DELETE_CQ = 0x04;
inline constexpr std::uint8_t CREATE_CQ = 0x05;
inline constexpr std::uint8_t IDENTIFY = 0x06;
inline constexpr std::uint8_t ABORT = 0x08;
inline constexpr std::uint8_t SET_FEATURES = 0x09;
inline constexpr std::uint8_t GET_FEATURES = 0x0A;
} // namespace admin

namespace io {
inline constexpr std::uint8_t FLUSH = 0x00;
inline constexpr std::uint8_t WRITE = 0x01;
inline constexpr std::uint8_t READ = 0x02;
} // namespace io

inline constexpr std::uint8_t CNS_NAMESPACE = 0x00;
inline constexpr std::uint8_t CNS_CONTROLLER = 0x01;
inline constexpr std::uint8_t FID_NUMBER_OF_QUEUES = 0x07;
inline constexpr std::uint32_t NSID_ALL = 0xFFFFFFFF;

// ---- status codes ----

// Status code types.
namespace sct {
inline constexpr std::uint8_t GENERIC = 0;
inline constexpr std::uint8_t COMMAND_SPECIFIC = 1;
inline constexpr std::uint8_t MEDIA = 2;
inline constexpr std::uint8_t PATH = 3;
inline constexpr std::uint8_t VENDOR = 7;
} // namespace sct

// Generic command status.
namespace sc {
inline constexpr std::uint8_t SUCCESS = 0x00;
inline constexpr std::uint8_t INVALID_OPCODE = 0x01;
inline constexpr std::uint8_t INVALID_FIELD = 0x02;
inline constexpr std::uint8_t CID_CONFLICT = 0x03;
inline constexpr std::uint8_t DATA_TRANSFER_ERROR = 0x04;
inline constexpr std::uint8_t ABORTED_POWER_LOSS = 0x05;
inline constexpr std::uint8_t INTERNAL_ERROR = 0x06;
inline constexpr std::uint8_t ABORTED_BY_REQUEST = 0x07;
inline constexpr std::uint8_t ABORTED_SQ_DELETION = 0x08;
inline constexpr std::uint8_t INVALID_NAMESPACE = 0x0B;
inline constexpr std::uint8_t COMMAND_SEQUENCE_ERROR = 0x0C;
inline constexpr std::uint8_t INVALID_PRP_OFFSET = 0x13;
inline constexpr std::uint8_t LBA_OUT_OF_RANGE = 0x80;
inline constexpr std::uint8_t CAPACITY_EXCEEDED = 0x81;
inline constexpr std::uint8_t NAMESPACE_NOT_READY = 0x82;
} // namespace sc

// Command specific status (type 1).
namespace csc {
inline constexpr std::uint8_t INVALID_CQ = 0x00;
inline constexpr std::uint8_t INVALID_QUEUE_ID = 0x01;
inline constexpr std::uint8_t INVALID_QUEUE_SIZE = 0x02;
inline constexpr std::uint8_t INVALID_INTERRUPT_VECTOR = 0x08;
inline constexpr std::uint8_t INVALID_QUEUE_DELETION = 0x0C;
inline constexpr std::uint8_t FEATURE_NOT_SAVEABLE = 0x0D;
} // namespace csc

// Media and data integrity errors (type 2).
namespace msc {
inline constexpr std::uint8_t WRITE_FAULT = 0x80;
inline constexpr std::uint8_t UNRECOVERED_READ = 0x81;
} // namespace msc

// ---- queue entries ----

inline constexpr std::uint32_t sq_entry_size = 64;
inline constexpr std::uint32_t cq_entry_size = 16;

// A submission queue entry, as sixteen little-endian dwords.
struct command {
    std::uint32_t dword[16];

    // Dword 0: opcode 0-7, fused operation 8-9, PRP or SGL 14-15, command id 16-31.
    std::uint8_t opcode() const { return static_cast<std::uint8_t>(dword[0]); }
    std::uint8_t fuse() const { return static_cast<std::uint8_t>((dword[0] >> 8) & 3); }
    std::uint8_t psdt() const { return static_cast<std::uint8_t>((dword[0] >> 14) & 3); }
    std::uint16_t cid() const { return static_cast<std::uint16_t>(dword[0] >> 16); }
    void set_opcode(std::uint8_t op) { dword[0] = (dword[0] & ~0xFFu) | op; }
    void set_cid(std::uint16_t id) { dword[0] = (dword[0] & 0xFFFFu) | (std::uint32_t(id) << 16); }
    std::uint32_t nsid() const { return dword[1]; }
    std::uint64_t prp1() const { return dword[6] | (std::uint64_t(dword[7]) << 32); }
    std::uint64_t prp2() const { return dword[8] | (std::uint64_t(dword[9]) << 32); }
    void set_prp1(std::uint64_t a)
    {
        dword[6] = std::uint32_t(a);
        dword[7] = std::uint32_t(a >> 32);
    }
    void set_prp2(std::uint64_t a)
    {
        dword[8] = std::uint32_t(a);
        dword[9] = std::uint32_t(a >> 32);
    }

    // Read and Write: starting block in dwords 10-11, blocks minus one in 12.
    std::uint64_t slba() const { return dword[10] | (std::uint64_t(dword[11]) << 32); }
    std::uint32_t nlb() const { return (dword[12] & 0xFFFF) + 1; }

    // Create and Delete I/O queue: id in dword 10 bits 0-15, size minus one
    // in 16-31; dword 11 bit 0 physically contiguous, bits 16-31 the
    // completion queue (of a submission queue) or interrupt vector.
    std::uint16_t queue_id() const { return static_cast<std::uint16_t>(dword[10]); }
    std::uint32_t queue_entries() const { return (dword[10] >> 16) + 1; }
    bool queue_contiguous() const { return dword[11] & 1; }
    std::uint16_t queue_partner() const { return static_cast<std::uint16_t>(dword[11] >> 16); }
};
static_assert(sizeof(command) == sq_entry_size);

// A completion queue entry.
struct completion {
    std::uint32_t dword[4];

    // Dword 2: SQ head pointer 0-15, SQ id 16-31. Dword 3: command id 0-15,
    // status 16-31 (phase 16, status code 17-24, type 25-27, do not retry 31).
    std::uint16_t sq_head() const { return static_cast<std::uint16_t>(dword[2]); }
    std::uint16_t sq_id() const { return static_cast<std::uint16_t>(dword[2] >> 16); }
    std::uint16_t cid() const { return static_cast<std::uint16_t>(dword[3]); }
    std::uint16_t status_field() const { return static_cast<std::uint16_t>(dword[3] >> 16); }
    bool phase() const { return status_field() & 1; }
    std::uint8_t sc() const { return static_cast<std::uint8_t>(status_field() >> 1); }
    std::uint8_t sct() const { return static_cast<std::uint8_t>((status_field() >> 9) & 7); }
    bool ok() const { return status_of(status_field()) == 0; }

    // (type << 8) | code of a status field, 0 for success.
    static constexpr std::uint16_t status_of(std::uint16_t field) { return (field >> 1) & 0x7FF; }
};
static_assert(sizeof(completion) == cq_entry_size);

inline constexpr std::uint16_t STATUS_PHASE = 1u << 0;
inline constexpr std::uint16_t STATUS_DNR = 1u << 15;

// The status dword of a completion as the controller left it: read it once,
// with acquire ordering, before the other fields.
inline std::uint32_t load_status_dword(const completion& c)
{
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(c.dword[3])).load(std::memory_order_acquire);
}
// Posts a completion: the other fields first, the status dword (with the
// phase tag) last, with release ordering.
inline void store_completion(completion& slot, const completion& c)
{
    slot.dword[0] = c.dword[0];
    slot.dword[1] = c.dword[1];
    slot.dword[2] = c.dword[2];
    std::atomic_ref<std::uint32_t>(slot.dword[3]).store(c.dword[3], std::memory_order_release);
}

// ---- builders ----

// Read or Write of `blocks` blocks (1 ... 65536) from block `slba`.
constexpr command rw_command(std::uint8_t opcode, std::uint16_t cid, std::uint32_t nsid, std::uint64_t slba,
                             std::uint32_t blocks, std::uint64_t prp1, std::uint64_t prp2)
{
    command c{};
    c.dword[0] = opcode | (std::uint32_t(cid) << 16);
    c.dword[1] = nsid;
    c.dword[6] = static_cast<std::uint32_t>(prp1);
    c.dword[7] = static_cast<std::uint32_t>(prp1 >> 32);
    c.dword[8] = static_cast<std::uint32_t>(prp2);
    c.dword[9] = static_cast<std::uint32_t>(prp2 >> 32);
    c.dword[10] = static_cast<std::uint32_t>(slba);
    c.dword[11] = static_cast<std::uint32_t>(slba >> 32);
    c.dword[12] = (blocks - 1) & 0xFFFF;
    return c;
}

constexpr command flush_command(std::uint16_t cid, std::uint32_t nsid)
{
    command c{};
    c.dword[0] = io::FLUSH | (std::uint32_t(cid) << 16);
    c.dword[1] = nsid;
    return c;
}

// Admin commands; the admin queue sets the command id.
constexpr command identify_command(std::uint8_t cns, std::uint32_t nsid, std::uint64_t data)
{
    command c{};
    c.dword[0] = admin::IDENTIFY;
    c.dword[1] = nsid;
    c.dword[6] = static_cast<std::uint32_t>(data);
    c.dword[7] = static_cast<std::uint32_t>(data >> 32);
    c.dword[10] = cns;
    return c;
}

// Set Features Number of Queues: counts of 1 or more each.
constexpr command set_num_queues_command(std::uint16_t n_cqs, std::uint16_t n_sqs)
{
    command c{};
    c.dword[0] = admin::SET_FEATURES;
    c.dword[10] = FID_NUMBER_OF_QUEUES;
    c.dword[11] = (std::uint32_t(n_cqs - 1) << 16) | std::uint32_t(n_sqs - 1);
    return c;
}
// The counts a Number of Queues completion grants (dword 0).
constexpr std::uint16_t granted_sqs(std::uint32_t dw0) { return static_cast<std::uint16_t>((dw0 & 0xFFFF) + 1); }
constexpr std::uint16_t granted_cqs(std::uint32_t dw0) { return static_cast<std::uint16_t>((dw0 >> 16) + 1); }
constexpr std::uint32_t queues_granted(std::uint16_t n_cqs, std::uint16_t n_sqs)
{
    return (std::uint32_t(n_cqs - 1) << 16) | std::uint32_t(n_sqs - 1);
}

// Physically contiguous, polled (no interrupts).
constexpr command create_cq_command(std::uint16_t id, std::uint32_t entries, std::uint64_t base)
{
    command c{};
    c.dword[0] = admin::CREATE_CQ;
    c.dword[6] = static_cast<std::uint32_t>(base);
    c.dword[7] = static_cast<std::uint32_t>(base >> 32);
    c.dword[10] = ((entries - 1) << 16) | id;
    c.dword[11] = 1;
    return c;
}

// Physically contiguous, medium priority, bound to completion queue `cq`.
constexpr command create_sq_command(std::uint16_t id, std::uint32_t entries, std::uint16_t cq, std::uint64_t base)
{
    command c{};
    c.dword[0] = admin::CREATE_SQ;
    c.dword[6] = static_cast<std::uint32_t>(base);
    c.dword[7] = static_cast<std::uint32_t>(base >> 32);
    c.dword[10] = ((entries - 1) << 16) | id;
    c.dword[11] = (std::uint32_t(cq) << 16) | 1;
    return c;
}

// Delete I/O Submission Queue or Completion Queue `id`.
constexpr command delete_queue_command(std::uint8_t opcode, std::uint16_t id)
{
    command c{};
    c.dword[0] = opcode;
    c.dword[10] = id;
    return c;
}

// A completion for command `cid` of submission queue `sq_id`, whose head is
// now `sq_head`. A failure carries "do not retry": the same command fails the
// same way again.
constexpr completion make_completion(std::uint32_t dw0, std::uint16_t sq_id, std::uint16_t sq_head, std::uint16_t cid,
                                     bool phase, std::uint8_t type, std::uint8_t code)
{
    std::uint32_t status = (std::uint32_t(type & 7) << 8) | code;
    std::uint32_t field = (status << 1) | (status ? STATUS_DNR : 0u) | (phase ? STATUS_PHASE : 0u);
    completion c{};
    c.dword[0] = dw0;
    c.dword[2] = (std::uint32_t(sq_id) << 16) | sq_head;
    c.dword[3] = cid | (field << 16);
    return c;
}

} // namespace nvm

// The instrument's disk: its PCI function, and the part of BAR 0 that holds
// the controller registers and the doorbells of the queues the program uses.
namespace nvme_disk {
inline constexpr const char* kPciDevice = "/sys/bus/pci/devices/0000:01:00.0";
inline constexpr const char* kBar0 = "/sys/bus/pci/devices/0000:01:00.0/resource0";
inline constexpr std::uint32_t kBar0Window = 8192;
} // namespace nvme_disk

/*
 * Packs and unpacks the queue entries exchanged with the controller and names the numeric codes
 * they carry. A command is filled in and placed in a submission slot; the controller answers with
 * a completion holding the same command identifier, a phase bit and a status. Fields share dwords,
 * so the accessors shift and mask rather than overlay bit-fields. nvm_completion_status turns the
 * decoded type and code into the kit's negative int.
 */
#pragma once
// Submission and completion queue entries, opcodes and status codes.
#include <cstdint>

namespace nvm {

// A 64-byte submission queue entry, as sixteen little-endian dwords.
struct command {
    std::uint32_t dword[16];

    std::uint8_t opcode() const { return static_cast<std::uint8_t>(dword[0]); }
    std::uint16_t cid() const { return static_cast<std::uint16_t>(dword[0] >> 16); }
    // Only the low byte is replaced, so the identifier and the bits between survive: 0x00050001
    // with opcode 0x06 becomes 0x00050006.
    void set_opcode(std::uint8_t op) { dword[0] = (dword[0] & ~0xFFu) | op; }
    void set_cid(std::uint16_t id) { dword[0] = (dword[0] & 0xFFFFu) | (std::uint32_t(id) << 16); }
    std::uint32_t nsid() const { return dword[1]; }
    std::uint64_t prp1() const { return dword[6] | (std::uint64_t(dword[7]) << 32); }
    std::uint64_t prp2() const { return dword[8] | (std::uint64_t(dword[9]) << 32); }
    // The low half goes first: 0x123456000 is stored as 0x23456000 in dword 6 and 0x1 in dword 7.
    void set_prp1(std::uint64_t a) { dword[6] = std::uint32_t(a); dword[7] = std::uint32_t(a >> 32); }
    void set_prp2(std::uint64_t a) { dword[8] = std::uint32_t(a); dword[9] = std::uint32_t(a >> 32); }
};
// Queue code steps by entry_size but clears a slot by sizeof, so the two must agree.
static_assert(sizeof(command) == 64);

// A 16-byte completion queue entry.
struct completion {
    std::uint32_t dword[4];

    std::uint16_t sq_head() const { return static_cast<std::uint16_t>(dword[2]); }
    std::uint16_t sq_id() const { return static_cast<std::uint16_t>(dword[2] >> 16); }
    std::uint16_t cid() const { return static_cast<std::uint16_t>(dword[3]); }
    // The status half-word: phase in bit 0, status code in 1-8, type in 9-11.
    std::uint16_t status_field() const { return static_cast<std::uint16_t>(dword[3] >> 16); }
    bool phase() const { return status_field() & 1; }
    // The cast drops the type bits. A half-word of 0x0205 gives phase 1, sc 0x02 and sct 1: an
    // invalid queue size.
    std::uint8_t sc() const { return static_cast<std::uint8_t>(status_field() >> 1); }
    std::uint8_t sct() const { return static_cast<std::uint8_t>((status_field() >> 9) & 7); }
    // The phase is shifted out and 11 bits of code and type are tested, so flags above them cannot
    // make a success look like a failure.
    bool ok() const { return ((status_field() >> 1) & 0x7FF) == 0; }
};
static_assert(sizeof(completion) == 16);

inline constexpr std::uint32_t sq_entry_size = 64;
inline constexpr std::uint32_t cq_entry_size = 16;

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
// These overlap the admin opcodes: 0x01 writes on an I/O queue but creates a submission queue on
// the admin queue.
inline constexpr std::uint8_t FLUSH = 0x00;
inline constexpr std::uint8_t WRITE = 0x01;
inline constexpr std::uint8_t READ = 0x02;
} // namespace io

inline constexpr std::uint8_t CNS_NAMESPACE = 0x00;
inline constexpr std::uint8_t CNS_CONTROLLER = 0x01;
inline constexpr std::uint8_t FID_NUMBER_OF_QUEUES = 0x07;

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
inline constexpr std::uint8_t INVALID_PRP_OFFSET = 0x13;
inline constexpr std::uint8_t LBA_OUT_OF_RANGE = 0x80;
inline constexpr std::uint8_t CAPACITY_EXCEEDED = 0x81;
inline constexpr std::uint8_t NAMESPACE_NOT_READY = 0x82;
} // namespace sc

// Command specific status (type 1).
namespace csc {
// Values repeat those in sc, so a code needs its type: 0x02 is an invalid field under type 0, an
// invalid queue size under type 1.
inline constexpr std::uint8_t INVALID_CQ = 0x00;
inline constexpr std::uint8_t INVALID_QUEUE_ID = 0x01;
inline constexpr std::uint8_t INVALID_QUEUE_SIZE = 0x02;
inline constexpr std::uint8_t INVALID_QUEUE_DELETION = 0x0C;
inline constexpr std::uint8_t FEATURE_NOT_SAVEABLE = 0x0D;
} // namespace csc

} // namespace nvm

#pragma once
// Controller registers of an NVMe controller over PCIe (BAR 0), as byte
// offsets and bit fields. Only what the kit uses.
#include <cstdint>

namespace nvm::reg {

inline constexpr std::uint32_t CAP = 0x00;    // capabilities, 64 bits
inline constexpr std::uint32_t VS = 0x08;     // version
inline constexpr std::uint32_t INTMS = 0x0C;
inline constexpr std::uint32_t INTMC = 0x10;
inline constexpr std::uint32_t CC = 0x14;     // controller configuration
inline constexpr std::uint32_t CSTS = 0x1C;   // controller status
inline constexpr std::uint32_t AQA = 0x24;    // admin queue attributes
inline constexpr std::uint32_t ASQ = 0x28;    // admin submission queue base, 64 bits
inline constexpr std::uint32_t ACQ = 0x30;    // admin completion queue base, 64 bits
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

// CSTS fields.
inline constexpr std::uint32_t CSTS_RDY = 1u << 0;
inline constexpr std::uint32_t CSTS_CFS = 1u << 1;
inline constexpr std::uint32_t CSTS_SHST_SHIFT = 2;
inline constexpr std::uint32_t CSTS_SHST_MASK = 3u << CSTS_SHST_SHIFT;
inline constexpr std::uint32_t CSTS_SHST_COMPLETE = 2u << CSTS_SHST_SHIFT;

// Doorbell offsets for queue y with a stride of `stride` bytes (4 << CAP.DSTRD).
constexpr std::uint32_t sq_doorbell(std::uint32_t y, std::uint32_t stride) { return DOORBELLS + 2 * y * stride; }
constexpr std::uint32_t cq_doorbell(std::uint32_t y, std::uint32_t stride) { return DOORBELLS + (2 * y + 1) * stride; }

} // namespace nvm::reg

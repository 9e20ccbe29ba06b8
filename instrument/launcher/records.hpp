#pragma once
// The instrument's identity and settings records in its flash partitions
// (files under the state directory), as the launcher reads and writes them:
//   dev/mtd1  boot block 3 (offset 768, 16 bytes): u32 DHCP flag, u32 address,
//             u32 subnet mask, u32 gateway
//   dev/mtd1  boot block 4 (offset 1024, 256 bytes): host name, NUL-terminated
//             (erased flash, 0xFF, means none set)
//   dev/mtd5  offset 0, 256 bytes: friendly name, NUL-terminated
//   dev/mtd6  offset 0, 256 bytes: manufacturing string, NUL-terminated
// Writes go in place (pwrite), so the partition keeps its size; a partition
// file that does not exist is an error (the factory state creates them).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dockard {

class Records {
public:
    explicit Records(std::filesystem::path root) : root_(std::move(root)) {}

    // The text up to the first NUL of the 256 bytes, or nothing when the
    // record cannot be read or holds no NUL.
    std::optional<std::string> friendly_name() const;
    std::optional<std::string> manufacturing_string() const;
    std::optional<std::string> host_name() const;

    // 255 bytes at most; stored with its NUL and zero padding.
    bool set_friendly_name(const std::string& name);
    bool set_host_name(const std::string& name);

    std::optional<std::array<std::uint8_t, 16>> network() const;
    bool set_network(const std::array<std::uint8_t, 16>& record);

    std::filesystem::path partition(int n) const;

private:
    std::optional<std::string> read_text(int partition, std::uint64_t offset) const;
    bool write_text(int partition, std::uint64_t offset, const std::string& text);
    bool read_at(int partition, std::uint64_t offset, void* buffer, std::size_t size) const;
    bool write_at(int partition, std::uint64_t offset, const void* buffer, std::size_t size);

    std::filesystem::path root_;
};

inline constexpr std::uint64_t kNetworkOffset = 3 * 256;
inline constexpr std::uint64_t kHostNameOffset = 4 * 256;
inline constexpr std::size_t kRecordSize = 256;

} // namespace dockard

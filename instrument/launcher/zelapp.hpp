#pragma once
// The device program archive (".zelapp"): a 64-byte header of our design,
// then a gzip-compressed tar holding the FPGA bitstream and the device
// program. The plug-in carries it as opaque bytes; the launcher checks and
// unpacks it.
//
// Header (little-endian, packed):
//   0  char[8]  magic "ZELAPP\0\0"
//   8  u32      format version (1)
//   12 u32      header size (64)
//   16 char[16] instrument model, NUL-padded ("Tessiv30")
//   32 u64      payload size (bytes after the header)
//   40 u32      CRC-32 of the payload (zlib / IEEE 802.3)
//   44 u32      application number the program reports (22)
//   48 u8[16]   reserved, zero
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelapp {

inline constexpr char kMagic[8] = {'Z', 'E', 'L', 'A', 'P', 'P', 0, 0};
inline constexpr std::uint32_t kVersion = 1;

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t header_size;
    char model[16];
    std::uint64_t payload_size;
    std::uint32_t payload_crc;
    std::uint32_t application;
    std::uint8_t reserved[16];
};
static_assert(sizeof(Header) == 64, "the archive header is 64 bytes on the wire");

inline constexpr const char* kProgramName = "Tessiv30App";
inline constexpr const char* kBitstreamName = "Tessiv30.bit.bin";

// Limits that keep a hostile archive from filling the disk.
inline constexpr std::uint64_t kMaxUnpacked = 512ull << 20;
inline constexpr std::size_t kMaxMembers = 64;
// Member names the unpacking can create under the instrument's home/app.
inline constexpr std::size_t kMaxMemberPath = 1024;
inline constexpr std::size_t kMaxNameLength = 255; // one part between slashes

struct Member {
    std::string name; // relative path inside home/app
    std::vector<std::uint8_t> data;
    unsigned mode = 0644;
};

// A whole archive: header plus gzip-compressed tar of the members. Throws
// std::runtime_error when libarchive fails.
std::vector<std::uint8_t> build(std::string_view model, std::uint32_t application, const std::vector<Member>& members);

// The header of an archive, or nothing when the bytes are too short or the
// magic, version or header size are wrong.
std::optional<Header> read_header(std::span<const std::uint8_t> archive);

// Everything the launcher checks before it accepts an archive for `model`:
// header, payload size and CRC, every member (regular files and
// directories only, relative paths without "..", names the unpacking can
// create, none twice nor beneath a file, within the limits) and the device
// program (a non-empty, executable file). Returns an error text, or nothing when the
// archive is good.
std::optional<std::string> check(std::span<const std::uint8_t> archive, std::string_view model);

// Unpacks a checked archive into `dir` (which must exist and be empty),
// checking every member again. Returns an error text, or nothing.
std::optional<std::string> extract(std::span<const std::uint8_t> archive, const std::filesystem::path& dir);

// Whether a member path stays inside the directory it is unpacked into.
bool safe_member_path(std::string_view path);

} // namespace zelapp

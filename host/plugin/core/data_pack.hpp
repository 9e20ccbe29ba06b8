#pragma once
// The data pack appended to the plug-in file. All integers little-endian.
//
//   data area   the stored files back to back, in directory order, no gaps
//   directory   count entries of 64 bytes: u32 size, 60 bytes of name
//               (8-bit characters, NUL-padded; a 60-character name has no NUL)
//   u32 count   at file size - 8
//   u32 magic   0x5EEDBEE5, at file size - 4
//
// Offsets are not stored: file i ends where file i+1 starts, the last one
// where the directory starts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace StreamCask::pack {

inline constexpr std::uint32_t kMagic = 0x5EEDBEE5;
inline constexpr std::size_t kEntrySize = 64;
inline constexpr std::size_t kNameSize = 60;
inline constexpr std::size_t kTrailerSize = 8;

struct StoredFile {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// The pack's bytes for `files`, to be appended to a library. Fails
// (ExceptionFormat) on a name longer than 60 bytes or one with a NUL, and on
// a pack that would not stay below 4 GiB after `existing` bytes.
std::vector<std::uint8_t> build(const std::vector<StoredFile>& files, std::uint64_t existing = 0);

// Copies `library` to `output` and appends the pack of `files`; the output
// appears only once complete (written beside it, then renamed).
void appendToCopy(const std::string& library, const std::string& output, const std::vector<StoredFile>& files);

} // namespace StreamCask::pack

#pragma once
// The records of one stored file, shared by the file system, the transfer
// engine and the storage commands.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

// Sample formats. The file system stores the code without reading it; 3 and
// 4 are unused.
enum FILE_FORMAT : std::uint16_t {
    REAL_12 = 0,     // packed 12-bit real, two samples in three bytes
    REAL_16 = 1,     // 16-bit real
    REAL_12_RAW = 2, // packed 12-bit recording of the instrument itself
    CPLX_16 = 5,     // 16-bit complex, I and Q interleaved
};

// Travels unchanged between host, commands and disk: little-endian, no
// padding, so it is copied as bytes.
struct metadata {
    std::uint64_t nsamples = 0;
    std::uint64_t freq = 0;         // Hz; stored, never interpreted here
    std::uint32_t sample_rate = 0;  // samples per second; stored only
    std::uint16_t format = REAL_12; // FILE_FORMAT code
    std::uint8_t atten = 0;         // receive attenuation index, bits 0-5
    std::uint8_t monitor_in = 0;    // 1 monitor input, 0 Tx/Rx port

    bool operator==(const metadata&) const = default;
};
static_assert(sizeof(metadata) == 24);
static_assert(offsetof(metadata, freq) == 8);
static_assert(offsetof(metadata, sample_rate) == 16);
static_assert(offsetof(metadata, format) == 20);
static_assert(offsetof(metadata, atten) == 22);
static_assert(offsetof(metadata, monitor_in) == 23);
static_assert(std::is_trivially_copyable_v<metadata>);
static_assert(std::endian::native == std::endian::little, "records are copied as little-endian bytes");

inline constexpr std::size_t kMetadataSize = sizeof(metadata);

// From and to the 24 bytes of a payload or a disk record (no alignment needed).
inline metadata load_metadata(const void* bytes)
{
    metadata m;
    std::memcpy(&m, bytes, sizeof m);
    return m;
}
inline void store_metadata(void* bytes, const metadata& m) { std::memcpy(bytes, &m, sizeof m); }

// Disk blocks [start, end) of one extent.
struct file_segment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    std::uint64_t length() const { return end - start; }
    bool operator==(const file_segment&) const = default;
};

// A file's data extents in file order, shared by the file system and every
// transfer that reads or writes them. A list never changes once made: a
// change to the file makes a new one, and a transfer still running on the
// old list keeps it, and with it its blocks, until the transfer ends. Only
// transfers hold a list besides the file system: any other holder keeps the
// blocks of a deleted or cut file from new files just the same.
using extent_list = std::shared_ptr<const std::vector<file_segment>>;
extent_list make_extents(std::vector<file_segment> segments);
// The list of a file without extents (one shared instance).
const extent_list& no_extents();

// Samples [first, first + count) of a recording that the FPGA may have
// written over before they reached the disk: the file holds later samples
// there. Reported on the side, so that the recording's length and layout
// stay those of a whole one.
struct sample_gap {
    std::uint64_t first = 0;
    std::uint64_t count = 0;

    bool operator==(const sample_gap&) const = default;
};

struct file {
    std::uint64_t id = 0;
    std::string name;
    extent_list extents = no_extents();
    file_segment meta_extent; // {0, 0} until first written
    metadata meta;
    // Written by a recording of this program: `gaps` lists what it lost
    // (empty: none). A file never recorded here, or recorded by a program
    // that kept no such list, has gaps_known false.
    bool gaps_known = false;
    std::vector<sample_gap> gaps;
    // A recording of this program that had not ended when the record was
    // last written: at least `recorded_blocks` blocks of the file were on
    // disk by then. Still set after a restart: the recording was cut there.
    bool recording_running = false;
    std::uint64_t recorded_blocks = 0;

    const std::vector<file_segment>& segments() const { return *extents; }
};

// Where a block offset within a file lies on disk.
struct file_position {
    std::uint32_t segment_index = 0;
    std::uint64_t block = 0;    // disk block
    std::uint64_t position = 0; // the offset, or the file's length past its end

    bool operator==(const file_position&) const = default;
};

// Maps block offset `offset` of the file made of `extents` to a disk block.
// At or past the end: {last index, end of the last extent, file length}, so
// seeking to the largest u64 gives the length. An empty list (which callers
// treat as a file of length 0) gives {0, 0, 0}.
file_position seek(std::span<const file_segment> extents, std::uint64_t offset);

// Total length in blocks.
std::uint64_t file_length(std::span<const file_segment> extents);

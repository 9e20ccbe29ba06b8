#pragma once
// The FAT as memory holds it, and what each copy on disk still holds of it.
//
// A change touches one or a few entries, and the copy it is written to is
// two changes behind, so a FAT write needs only the blocks of that copy that
// differ: the header's block and the blocks of the entries the last two
// changes touched. The table keeps the bytes of the copy image (header,
// one 16-byte entry [start, end) per file, zeros to the end of the block)
// and, per copy, which of its blocks may not hold the table's bytes. Its CRC
// comes from the CRCs of pieces of kPieceEntries entries, so only the pieces
// a change touched are read again.
//
// The result on disk is byte for byte what writing the whole image would
// leave: blocks a write skips already hold those bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "storage/file.hpp"

class fat_table {
public:
    // An empty table for blocks of `block_size` bytes; nothing known of
    // either copy.
    explicit fat_table(std::uint32_t block_size = 512);

    // Takes the record extents of `files`, looking at entries [first, last)
    // only: the entries outside that range must be as the table has them.
    // When the number of files changed, last is that number and first at most
    // the old one; a range that breaks this makes it look at every entry.
    void update(std::span<const file> files, std::size_t first, std::size_t last);
    void update_all(std::span<const file> files) { update(files, 0, files.size()); }

    // The first bytes of `copy` as read from the disk: the blocks they hold
    // are known from now on, as equal to the table's or not.
    void learn(int copy, std::span<const std::uint8_t> bytes);
    // Nothing known of either copy: each one's next write is whole.
    void forget();

    // Stamps the header with `generation`, and returns the blocks `copy`
    // needs to hold the table, in ascending runs relative to the copy's
    // first block: the header's block and every block that may differ.
    std::vector<file_segment> runs_for(int copy, std::uint64_t generation);
    // Block b of the image (block_size bytes), b below blocks().
    const std::uint8_t* block(std::uint64_t b) const { return bytes_.data() + b * block_size_; }
    // The write of runs_for(copy) is on disk whole; or it may have changed
    // any of the copy's blocks (it timed out while under way).
    void written(int copy);
    void lost(int copy);

    std::uint64_t count() const { return count_; }
    std::uint64_t blocks() const { return bytes_.size() / block_size_; }

    static constexpr std::size_t kPieceEntries = 256;

private:
    struct copy_state {
        std::uint64_t known = 0;         // blocks [0, known) are known
        std::vector<file_segment> stale; // of those, the ones that may differ: ascending, apart
    };

    // Blocks covering bytes [from, to) may differ from both copies.
    void mark(std::uint64_t from, std::uint64_t to);
    std::uint32_t crc();

    std::uint32_t block_size_;
    std::uint64_t count_ = 0;
    std::vector<std::uint8_t> bytes_;
    copy_state copies_[2];
    // CRC of each piece of entries, and of all pieces before piece k
    // (prefix_[k], valid for k up to prefix_valid_).
    std::vector<std::uint32_t> piece_crc_;
    std::vector<std::uint32_t> prefix_;
    std::vector<std::size_t> changed_pieces_;
    std::vector<bool> piece_changed_;
    std::size_t prefix_valid_ = 0;
};

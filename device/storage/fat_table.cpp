// The FAT image in memory, the blocks each copy on disk may lack, and the
// table's CRC from the CRCs of its pieces.
#include "storage/fat_table.hpp"

#include <algorithm>
#include <cstring>

#include "common/checksum/crc32.hpp"
#include "storage/filesystem.hpp"

namespace {

// Maintains the FAT as a byte image and works out which blocks one copy on disk needs to match it.
// update writes changed entries into the image, flags their CRC pieces, and has mark add their
// blocks to the stale runs of both copies. runs_for stamps the header, with crc recomputing only
// flagged pieces, and returns the target copy's stale and unknown blocks. It clears nothing
// itself: the caller must report the outcome through written or lost.
constexpr std::uint64_t kEntryBytes = 16;

std::uint64_t image_bytes(std::uint64_t count) { return kFatHeaderBytes + kEntryBytes * count; }

// Rounds up: 0 entries make 0 pieces, 256 make 1 and 257 make 2.
std::uint64_t pieces_of(std::uint64_t count)
{
    return (count + fat_table::kPieceEntries - 1) / fat_table::kPieceEntries;
}

template <typename T> T get(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void put(std::uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }

// Adds r to ascending runs that do not touch, merging what it overlaps or
// touches.
void add_run(std::vector<file_segment>& runs, file_segment r)
{
    // Finds the first run ending at or after r.start, so a run that only touches counts: adding
    // {1, 2} to {0, 1} gives {0, 2}.
    auto it = std::lower_bound(runs.begin(), runs.end(), r.start,
                               [](const file_segment& s, std::uint64_t b) { return s.end < b; });
    auto last = it;
    while (last != runs.end() && last->start <= r.end) {
        r.start = std::min(r.start, last->start);
        r.end = std::max(r.end, last->end);
        ++last;
    }
    runs.insert(runs.erase(it, last), r);
}

} // namespace

// The single 0 in prefix_ is the CRC of no entries, which lets crc work on an empty table.
fat_table::fat_table(std::uint32_t block_size) : block_size_(block_size), bytes_(block_size, 0), prefix_(1, 0) {}

void fat_table::update(std::span<const file> files, std::size_t first, std::size_t last)
{
    const std::uint64_t n = files.size();
    const std::uint64_t old = count_;
    if (first > last || last > n || (n != old && (last != n || first > std::min(old, n)))) {
        first = 0;
        last = n;
    }
    auto changed = [&](std::uint64_t piece) {
        if (!piece_changed_[piece]) {
            piece_changed_[piece] = true;
            changed_pieces_.push_back(piece);
        }
        // prefix_[piece] covers only the pieces before this one, so it stays valid; later prefixes
        // do not.
        prefix_valid_ = std::min<std::size_t>(prefix_valid_, piece);
    };
    if (n != old) {
        // Entries that go become padding; entries that come are in
        // [first, last). The pieces from the shorter end on change length.
        if (n < old) {
            // This runs before the resize, while the old entries are still inside bytes_.
            std::memset(bytes_.data() + image_bytes(n), 0, image_bytes(old) - image_bytes(n));
            mark(image_bytes(n), image_bytes(old));
        }
        bytes_.resize((image_bytes(n) + block_size_ - 1) / block_size_ * block_size_, 0);
        for (auto& c : copies_)
            c.known = std::min(c.known, blocks());
        const std::uint64_t pieces = pieces_of(n);
        piece_crc_.resize(pieces);
        prefix_.resize(pieces + 1);
        piece_changed_.resize(pieces, false);
        // A piece that no longer exists must leave the list, or crc would index past the end of
        // piece_crc_.
        std::erase_if(changed_pieces_, [&](std::size_t k) { return k >= pieces; });
        prefix_valid_ = std::min<std::size_t>(prefix_valid_, pieces);
        // Going from 300 to 301 entries flags piece 1 only; from 257 to 256 it flags none, as
        // piece 0 keeps its length.
        for (std::uint64_t k = std::min(old, n) / kPieceEntries; k < pieces; ++k)
            changed(k);
        count_ = n;
    }

    // Stretches of changed entries are marked as one, so that a change that
    // moves every entry after it costs one run, not one per entry.
    std::uint64_t from = 0, to = 0;
    for (std::uint64_t i = first; i < last; ++i) {
        std::uint8_t* p = bytes_.data() + image_bytes(i);
        const file_segment& e = files[i].meta_extent;
        if (get<std::uint64_t>(p) == e.start && get<std::uint64_t>(p + 8) == e.end)
            continue;
        put<std::uint64_t>(p, e.start);
        put<std::uint64_t>(p + 8, e.end);
        changed(i / kPieceEntries);
        const std::uint64_t at = image_bytes(i);
        // Gaps of up to one block are bridged. No entry ends at byte 0, so a zero `to` means no
        // stretch is open.
        if (to != 0 && at <= to + block_size_) {
            to = at + kEntryBytes;
            continue;
        }
        if (to != 0)
            mark(from, to);
        from = at;
        to = at + kEntryBytes;
    }
    if (to != 0)
        mark(from, to);
}

void fat_table::mark(std::uint64_t from, std::uint64_t to)
{
    // Start rounds down and end rounds up: with 512-byte blocks, bytes [504, 520) give blocks [0,
    // 2).
    const file_segment blocks{from / block_size_, (to + block_size_ - 1) / block_size_};
    for (auto& c : copies_) {
        // Blocks past what is known are written anyway.
        const file_segment r{blocks.start, std::min(blocks.end, c.known)};
        if (r.start < r.end)
            add_run(c.stale, r);
    }
}

// Compares with the image as it stands, so the table must be filled first. A trailing partial
// block stays unknown.
void fat_table::learn(int copy, std::span<const std::uint8_t> bytes)
{
    copy_state& c = copies_[copy];
    c.known = std::min<std::uint64_t>(blocks(), bytes.size() / block_size_);
    c.stale.clear();
    for (std::uint64_t b = 0; b < c.known; ++b)
        if (std::memcmp(block(b), bytes.data() + b * block_size_, block_size_) != 0)
            add_run(c.stale, {b, b + 1});
}

void fat_table::forget()
{
    lost(0);
    lost(1);
}

std::uint32_t fat_table::crc()
{
    const std::uint64_t pieces = piece_crc_.size();
    // The last piece may be short: with 300 entries, piece 1 holds 44, or 704 bytes.
    auto piece_bytes = [&](std::uint64_t k) {
        return static_cast<std::uint32_t>(kEntryBytes *
                                          (std::min(count_, (k + 1) * kPieceEntries) - k * kPieceEntries));
    };
    for (std::size_t k : changed_pieces_) {
        piece_crc_[k] = checksum::crc32(bytes_.data() + image_bytes(k * kPieceEntries), piece_bytes(k));
        piece_changed_[k] = false;
    }
    changed_pieces_.clear();
    // After a change in piece 2 of 4, prefix_[0] to prefix_[2] are reused and only the last two
    // are combined again.
    for (std::uint64_t k = prefix_valid_; k < pieces; ++k)
        prefix_[k + 1] = checksum::combine_crc32(prefix_[k], piece_crc_[k], piece_bytes(k));
    prefix_valid_ = pieces;
    // count and generation, then the entries.
    const std::uint32_t header = checksum::crc32(bytes_.data() + 12, 12);
    return checksum::combine_crc32(header, prefix_[pieces], static_cast<std::uint32_t>(kEntryBytes * count_));
}

std::vector<file_segment> fat_table::runs_for(int copy, std::uint64_t generation)
{
    std::uint8_t* p = bytes_.data();
    put<std::uint32_t>(p + 0, kFatMagic);
    put<std::uint32_t>(p + 4, 0);
    put<std::uint32_t>(p + 12, static_cast<std::uint32_t>(count_));
    put<std::uint64_t>(p + 16, generation);
    // Comes last because crc reads the count and generation stamped above.
    put<std::uint32_t>(p + 8, crc());

    const copy_state& c = copies_[copy];
    const std::uint64_t n = blocks();
    std::vector<file_segment> runs{{0, 1}};
    // Stale runs can reach past a table that has since shrunk, so they are clipped to its present
    // blocks.
    for (const auto& s : c.stale)
        if (s.start < n)
            add_run(runs, {s.start, std::min(s.end, n)});
    if (c.known < n)
        add_run(runs, {c.known, n});
    return runs;
}

// Call this before any further update, since it also drops stale marks made after runs_for.
void fat_table::written(int copy)
{
    copies_[copy].known = blocks();
    copies_[copy].stale.clear();
}

void fat_table::lost(int copy)
{
    copies_[copy].known = 0;
    copies_[copy].stale.clear();
}

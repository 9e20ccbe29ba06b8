// The consistency check of a mounted file system (fs_check.hpp).
#include "storage/fs_check.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "storage/block_device.hpp"
#include "storage/dma.hpp"

namespace {

// Copies the bytes out with memcpy, so p may be unaligned; the value is taken in the host's byte
// order, and the caller makes sure sizeof(T) bytes are there.
template <typename T> T get(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Blocks of the disk through the device itself.
std::vector<std::uint8_t> read_through(block_device& disk, std::uint64_t start, std::uint64_t count)
{
    const std::uint64_t B = disk.block_size();
    dma::allocation buffer = disk.buffer(count * B);
    // A buffer that could not be had and a read that did not complete both end as an empty vector,
    // which the checks below treat as unreadable blocks.
    if (!buffer || disk.read({start, start + count}, buffer) != block_device::io::done)
        return {};
    const auto* p = buffer.as<const std::uint8_t>();
    return {p, p + count * B};
}

std::string extent_text(file_segment e) { return fmt::format("[{}, {})", e.start, e.end); }

} // namespace

// Each broken rule adds a line and the check goes on, so one fault can show up in several lines.
std::vector<std::string> check_filesystem(filesystem& fs, const fs_check_options& options, const fs_block_reader& read)
{
    std::vector<std::string> problems;
    auto broken = [&](std::string what) { problems.push_back(std::move(what)); };
    block_device* disk = fs.disk();
    const std::uint64_t N = disk ? disk->total_blocks() : 0;
    const std::uint64_t first = fs.data_area_start();
    // A caller's reader replaces only the block reads; the block size and disk size still come
    // from the file system's own disk.
    const fs_block_reader read_disk = read ? read : [disk](std::uint64_t s, std::uint64_t n) {
        return disk ? read_through(*disk, s, n) : std::vector<std::uint8_t>{};
    };

    // Ids, and the extents every file holds.
    std::vector<file_segment> used;
    const std::span<const file> files = fs.get_all_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const file& f = files[i];
        if (i > 0 && f.id <= files[i - 1].id)
            broken(fmt::format("file {} follows file {}: ids not unique and ascending", f.id, files[i - 1].id));
        if (fs.current_generation != 0 && f.id >= fs.current_generation)
            broken(fmt::format("file {} is not below the generation {}", f.id, fs.current_generation));
        if (f.meta_extent.end <= f.meta_extent.start)
            broken(fmt::format("file {} has no record", f.id));
        used.push_back(f.meta_extent);
        used.insert(used.end(), f.segments().begin(), f.segments().end());
    }
    // Ordered by start, any overlap among non-empty extents shows between some pair of neighbours,
    // so one pass finds it. Of [0, 10), [2, 3) and [5, 6) only the first two are named.
    std::sort(used.begin(), used.end(), [](const file_segment& a, const file_segment& b) { return a.start < b.start; });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < used.size(); ++i) {
        const file_segment& e = used[i];
        if (e.start >= e.end)
            broken(fmt::format("extent {} is empty or reversed", extent_text(e)));
        else if (e.start < first || e.end > N)
            broken(fmt::format("extent {} lies outside the data area [{}, {})", extent_text(e), first, N));
        if (i > 0 && used[i - 1].end > e.start)
            broken(fmt::format("extents {} and {} share blocks", extent_text(used[i - 1]), extent_text(e)));
        // A reversed extent counts as 0, since the unsigned subtraction would wrap to a huge
        // number.
        total += e.end > e.start ? e.end - e.start : 0;
    }

    // The allocator against the extents.
    const std::uint64_t free_total = fs.filealloc.free_total();
    // With no disk, or one that ends before the data area, the expected sum is 0 instead of a
    // wrapped difference.
    if (options.exact_allocator && total + free_total != (N > first ? N - first : 0))
        broken(fmt::format("{} blocks in files plus {} free is not the data area's {}", total, free_total,
                           N > first ? N - first : 0));
    if (fs.writable() && fs.free_blocks() != fs.filealloc.free_total())
        broken("free_blocks() is not the allocator's count");
    if (!fs.writable() && fs.free_blocks() != 0)
        broken("a disk left read only reports free blocks");
    // The allocator and the files may cut the same blocks differently, so touching ranges are
    // joined on both sides before comparing: [10, 14) and [14, 20) both become [10, 20).
    std::vector<file_segment> reserved, merged;
    for (const auto& b : fs.filealloc.blocks()) {
        if (b.free)
            continue;
        if (!reserved.empty() && reserved.back().end == b.addr)
            reserved.back().end += b.len;
        else
            reserved.push_back({b.addr, b.addr + b.len});
    }
    for (const auto& u : used) {
        if (!merged.empty() && merged.back().end == u.start)
            merged.back().end = u.end;
        else
            merged.push_back(u);
    }
    if (options.exact_allocator) {
        if (reserved != merged)
            broken("the allocator reserves other blocks than the files hold");
    } else {
        // Each run of file blocks must fit inside a single reserved run; this works because the
        // reserved runs were joined above. Extra reserved blocks are accepted.
        for (const auto& m : merged)
            if (!std::any_of(reserved.begin(), reserved.end(),
                             [&](const file_segment& r) { return r.start <= m.start && m.end <= r.end; }))
                broken(fmt::format("blocks {} of a file are free in the allocator", extent_text(m)));
    }

    // Each record on disk against its file.
    if (options.records) {
        std::vector<std::uint8_t> want;
        for (const file& f : files) {
            // Already reported above, and there is no usable range to read.
            if (f.meta_extent.end <= f.meta_extent.start)
                continue;
            want.resize(record_size(f));
            encode_record(f, want.data());
            const std::vector<std::uint8_t> got = read_disk(f.meta_extent.start, f.meta_extent.length());
            // The read returns whole blocks, so only the record's own bytes are compared and the
            // rest of the last block is ignored. A failed read is too short and is reported as a
            // difference.
            if (got.size() < want.size() || !std::equal(want.begin(), want.end(), got.begin()))
                broken(
                    fmt::format("the record of file {} at {} differs from the file", f.id, extent_text(f.meta_extent)));
        }
    }

    // The table in use against the files.
    if (options.table && fs.current_generation != 0 && disk != nullptr) {
        const std::uint64_t B = disk->block_size();
        // With 4096-byte blocks, copy 1 starts at block 4096.
        const std::uint64_t copy_start = static_cast<std::uint64_t>(fs.current_fat) * kFatCopyBytes / B;
        // As many entries as its header counts (at most a copy's worth).
        const std::vector<std::uint8_t> header = read_disk(copy_start, 1);
        // The count comes from disk before anything has validated it; the cap keeps the read
        // within one copy, as 24 + 16 * 0xFFFFE bytes is just under 16 MiB.
        const std::uint64_t count =
            header.size() >= kFatHeaderBytes ? std::min(get<std::uint32_t>(header.data() + 12), kFatMaxEntries) : 0;
        const std::uint64_t bytes = kFatHeaderBytes + 16 * count;
        // Rounded up to whole blocks: 300 entries take 4824 bytes, which is 2 blocks of 4096.
        const std::vector<std::uint8_t> copy = read_disk(copy_start, (bytes + B - 1) / B);
        std::vector<file_segment> entries;
        const std::uint64_t generation = copy.size() >= bytes ? filesystem::load_fat(copy, entries) : 0;
        if (generation == 0) {
            // None written yet (the first change's table write failed):
            // the disk shows no files, as memory does.
            if (!files.empty())
                broken(fmt::format("FAT copy {} is not valid", fs.current_fat));
        } else {
            // A lower generation is accepted, because a failed FAT write advances the one in
            // memory while the last good copy keeps its own.
            if (generation > fs.current_generation)
                broken(fmt::format("FAT copy {} has generation {}, above the file system's {}", fs.current_fat,
                                   generation, fs.current_generation));
            bool same = entries.size() == files.size();
            for (std::size_t i = 0; same && i < files.size(); ++i)
                same = entries[i] == files[i].meta_extent;
            if (!same && fs.table_lists_skipped_records() && options.skipped_records_ok) {
                // The files' records in the table's order, others between.
                std::size_t k = 0;
                // k moves on only when the next file's record turns up, so table A, X, B matches
                // files A, B, while B, A stops at k = 1 and fails.
                for (std::size_t i = 0; i < entries.size() && k < files.size(); ++i)
                    if (entries[i] == files[k].meta_extent)
                        ++k;
                same = k == files.size();
            }
            if (!same)
                broken(fmt::format("FAT copy {} lists {} records, not the {} files' own", fs.current_fat,
                                   entries.size(), files.size()));
        }
    }
    return problems;
}

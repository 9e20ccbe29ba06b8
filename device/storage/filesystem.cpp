// The extent-based file system: two alternating FAT copies, one metadata
// record per file, the data area handed out by an extent allocator.
#include "storage/filesystem.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <string>

#include "common/checksum/crc32.hpp"
#include "queues/msgque.hpp"
#include "storage/block_device.hpp"
#include "storage/dma.hpp"
#include "storage/fat_table.hpp"

namespace {

// Whether a transfer shares the list (the file system holds one reference).
bool shared(const extent_list& list) { return list.use_count() > 1; }

template <typename... Args> void log(fmt::format_string<Args...> format, Args&&... args)
{
    fmt::print(format, std::forward<Args>(args)...);
    std::fflush(stdout);
}

template <typename T> T get(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void put(std::uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }

using io = block_device::io;

// Mounting has no deadline of its own, and a mount that gave up on a slow
// read would drop that file and hand its blocks to new files, or fall back
// to the older FAT copy and later overwrite the newer one. So its reads
// wait far longer than the disk's usual bound, which a busy disk or a
// loaded processor may exceed.
constexpr std::chrono::seconds kMountReadWait{60};

io mount_read(block_device& disk, file_segment ext, dma::allocation& buffer)
{
    return disk.read(ext, buffer, kMountReadWait);
}

bool all_bytes_are(std::span<const std::uint8_t> area, std::uint8_t value)
{
    return std::all_of(area.begin(), area.end(), [value](std::uint8_t b) { return b == value; });
}

} // namespace

// The result of a record or FAT write; may_land when it timed out while
// under way.
struct filesystem::outcome {
    fs_result result = fs_result::ok;
    bool may_land = false;
};

filesystem::outcome filesystem::timed_out(block_device::io how) { return {fs_result::timed_out, how == io::may_land}; }

namespace {

// The bytes the record's crc covers.
std::size_t checked_size(const file& f) { return kRecordHeaderBytes + 16 * f.segments().size() + f.name.size(); }
// The bytes of the gap list after them (0: none kept).
std::size_t gap_list_size(const file& f) { return f.gaps_known ? kGapTrailerBytes + 16 * f.gaps.size() : 0; }

} // namespace

std::size_t record_size(const file& f)
{
    return checked_size(f) + gap_list_size(f) + (f.recording_running ? kRunningTrailerBytes : 0);
}

void encode_record(const file& f, std::uint8_t* p)
{
    const std::vector<file_segment>& segments = f.segments();
    const std::uint64_t S = segments.size();
    const std::uint64_t L = f.name.size();
    const std::size_t size = checked_size(f);
    std::memset(p, 0, record_size(f));
    put<std::uint32_t>(p + 0, kFatMagic);
    put<std::uint32_t>(p + 8, static_cast<std::uint32_t>(L));
    put<std::uint32_t>(p + 12, static_cast<std::uint32_t>(S));
    put<std::uint64_t>(p + 16, f.id);
    store_metadata(p + 24, f.meta);
    for (std::uint64_t k = 0; k < S; ++k) {
        put<std::uint64_t>(p + 48 + 16 * k, segments[k].start);
        put<std::uint64_t>(p + 56 + 16 * k, segments[k].end);
    }
    std::memcpy(p + 48 + 16 * S, f.name.data(), L);
    put<std::uint32_t>(p + 4, checksum::crc32(p + 8, size - 8));
    if (f.gaps_known) {
        // After the record's checked bytes, where a reader that does not
        // know it sees padding: magic, crc of what follows, count, gaps.
        const std::uint64_t G = f.gaps.size();
        std::uint8_t* t = p + size;
        put<std::uint32_t>(t + 0, kGapMagic);
        put<std::uint32_t>(t + 8, static_cast<std::uint32_t>(G));
        for (std::uint64_t k = 0; k < G; ++k) {
            put<std::uint64_t>(t + kGapTrailerBytes + 16 * k, f.gaps[k].first);
            put<std::uint64_t>(t + kGapTrailerBytes + 16 * k + 8, f.gaps[k].count);
        }
        put<std::uint32_t>(t + 4, checksum::crc32(t + 8, kGapTrailerBytes - 8 + 16 * G));
    }
    if (f.recording_running) {
        std::uint8_t* t = p + size + gap_list_size(f);
        put<std::uint32_t>(t + 0, kRunningMagic);
        put<std::uint64_t>(t + 8, f.recorded_blocks);
        put<std::uint32_t>(t + 4, checksum::crc32(t + 8, kRunningTrailerBytes - 8));
    }
}

filesystem::filesystem(const filesystem& other)
    : files(other.files), filealloc(other.filealloc), current_generation(other.current_generation),
      current_fat(other.current_fat), disk_(other.disk_), writable_(other.writable_),
      pending_release_(other.pending_release_), table_(other.table_), table_generation_(other.table_generation_),
      table_resync_(other.table_resync_), table_skipped_(other.table_skipped_)
{
    // Lists of its own: a list shared with the original would look held_ by a
    // transfer, and its blocks would wait for it.
    for (auto& f : files)
        f.extents = make_extents(f.segments());
}

filesystem& filesystem::operator=(const filesystem& other)
{
    if (this != &other)
        *this = filesystem(other);
    return *this;
}

std::uint64_t filesystem::block_bytes() const { return disk_ ? disk_->block_size() : 512; }

// A transfer buffer of `bytes`, empty when the disk cannot give one.
dma::allocation filesystem::dma_buffer(std::uint64_t bytes) { return disk_ ? disk_->buffer(bytes) : dma::allocation{}; }

// Returns [a, b) to the allocator. The range must be allocated; it may cover
// parts of several allocated blocks, whose parts outside it stay reserved.
void filesystem::release_range(file_segment r)
{
    std::uint64_t a = r.start;
    while (a < r.end) {
        const auto& blocks = filealloc.blocks();
        auto it = blocks.upper_bound(a);
        if (it == blocks.begin())
            return;
        --it;
        const std::uint64_t bs = it->addr;
        const std::uint64_t be = it->addr + it->len;
        if (it->free || be <= a)
            return; // not ours: leave the allocator as it is
        filealloc.free(bs);
        if (bs < a)
            filealloc.alloc_at(bs, a - bs);
        const std::uint64_t stop = std::min(be, r.end);
        if (stop < be)
            filealloc.alloc_at(stop, be - stop);
        a = stop;
    }
}

// Reserves whatever of [a, b) is free (parts already reserved stay as they
// are): gives a file back blocks released early by a change that failed.
void filesystem::reserve_range(file_segment r)
{
    std::uint64_t a = r.start;
    while (a < r.end) {
        const auto& blocks = filealloc.blocks();
        auto it = blocks.upper_bound(a);
        if (it == blocks.begin())
            return;
        --it;
        const std::uint64_t be = it->addr + it->len;
        if (be <= a)
            return; // outside the data area
        const std::uint64_t stop = std::min(be, r.end);
        if (it->free)
            filealloc.alloc_at(a, stop - a);
        a = stop;
    }
}

void filesystem::release_later(file_segment r)
{
    if (r.end > r.start)
        pending_release_.push_back(r);
}

// Releases the held_ blocks no transfer uses any more.
void filesystem::reap_held()
{
    std::erase_if(held_, [this](const held_blocks& h) {
        if (shared(h.list))
            return false;
        for (const auto& r : h.ranges)
            release_range(r);
        return true;
    });
}

// Blocks a committed change gave up from `list`: free now, or once no
// transfer holds the list.
void filesystem::release_from(const extent_list& list, std::vector<file_segment> ranges)
{
    if (shared(list))
        held_.push_back({list, std::move(ranges)});
    else
        for (const auto& r : ranges)
            release_range(r);
}

// Writes the FAT of the changed `files`, whose entries outside [first, last)
// are as they were (fat_table::update). Once it is on disk the blocks the
// previous FAT referenced and memory no longer does are free; when it is
// not, they stay with the state the caller puts back.
filesystem::outcome filesystem::commit(std::size_t first, std::size_t last)
{
    reap_held();
    outcome o = write_fat_image(first, last);
    if (o.result == fs_result::ok)
        for (const auto& r : pending_release_)
            release_range(r);
    pending_release_.clear();
    return o;
}

// Writes f's record to fresh blocks (`placed`), never over the old one: the
// FAT on disk keeps pointing at an intact record until the next FAT is
// written. f itself is not changed. On failure the blocks are free again,
// unless the write may still land: then they stay reserved until the next
// mount.
filesystem::outcome filesystem::write_record(const file& f, file_segment& placed)
{
    if (!writable_)
        return {fs_result::read_only};
    const std::uint64_t B = block_bytes();
    const std::uint64_t size = record_size(f);
    const std::uint64_t n = (size + B - 1) / B;

    dma::allocation buffer = dma_buffer(n * B);
    if (!buffer) {
        log("No DMA memory available {} {}\n", f.id, f.name);
        return {fs_result::no_dma_memory};
    }
    const std::uint64_t b = filealloc.alloc(n);
    if (b == 0) {
        log("No space for metadata {} {}\n", f.id, f.name);
        return {fs_result::no_record_space};
    }
    std::uint8_t* p = buffer.as<std::uint8_t>();
    std::memset(p, 0, n * B);
    encode_record(f, p);
    const file_segment at{b, b + n};
    const io how = disk_->write(at, buffer);
    if (how != io::done) {
        if (how == io::not_done)
            filealloc.free(b);
        return timed_out(how);
    }
    placed = at;
    return {};
}

// Writes f's changed record, then the FAT. On failure f keeps its old
// record (the caller puts back what else it changed).
fs_result filesystem::rewrite(file& f)
{
    file_segment placed{};
    outcome o = write_record(f, placed);
    if (o.result != fs_result::ok)
        return o.result;
    const file_segment old = f.meta_extent;
    f.meta_extent = placed;
    release_later(old);
    const auto at = static_cast<std::size_t>(&f - files.data());
    outcome c = commit(at, at + 1);
    if (c.result != fs_result::ok) {
        f.meta_extent = old;
        // A FAT that may still land points at the new record: keep it.
        if (!c.may_land)
            release_range(placed);
    }
    return c.result;
}

// The disk cannot be mounted: nothing will be written to it.
int filesystem::refuse_mount(const char* why)
{
    writable_ = false;
    init_filealloc();
    std::string text = fmt::format("init_filesystem : {}, disk read only", why);
    QueError(text.c_str(), 0, 0);
    std::fflush(stdout);
    return 0;
}

std::uint64_t filesystem::data_area_start() const { return kFatAreaBytes / block_bytes(); }

void filesystem::init_filealloc()
{
    files.clear();
    pending_release_.clear();
    held_.clear();
    const std::uint64_t first = data_area_start();
    const std::uint64_t total = disk_ ? disk_->total_blocks() : 0;
    filealloc = externalalloc<std::uint64_t>(first, total > first ? total - first : 0);
    log("filealloc {} {} {}\n", filealloc.free_total(), first, total);
}

std::uint64_t filesystem::load_fat(std::span<const std::uint8_t> copy, std::vector<file_segment>& entries)
{
    entries.clear();
    if (copy.size() < kFatHeaderBytes)
        return 0;
    const std::uint8_t* p = copy.data();
    const auto magic = get<std::uint32_t>(p + 0);
    const auto stored = get<std::uint32_t>(p + 8);
    const auto count = get<std::uint32_t>(p + 12);
    const auto generation = get<std::uint64_t>(p + 16);
    if (magic != kFatMagic || count > kFatMaxEntries || kFatHeaderBytes + 16ull * count > copy.size()) {
        log("FAT load failed: {:X} {} {}\n", magic, count, generation);
        return 0;
    }
    entries.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        entries[i].start = get<std::uint64_t>(p + 24 + 16ull * i);
        entries[i].end = get<std::uint64_t>(p + 32 + 16ull * i);
    }
    const std::uint32_t computed = checksum::crc32(p + 12, 12 + 16ull * count);
    if (computed != stored) {
        log("FAT CRC failed {} {}\n", stored, computed);
        entries.clear();
        return 0;
    }
    return generation;
}

namespace {

// Records are read in batches of up to kBatchBytes, every command of a batch
// in flight at once, instead of one round trip per record. Records at most
// kGapBytes apart are read as one run, the blocks between them too: a few
// more blocks cost less than another command.
constexpr std::uint64_t kBatchBytes = 4u << 20;
constexpr std::uint64_t kGapBytes = 16u << 10;

// The runs one batch reads: its records in block order, those that overlap
// or touch merged, those close together joined across the gap as long as
// the buffer has room to spare. `at[k]` is run k's first block in the
// buffer.
struct batch_plan {
    std::vector<file_segment> runs;
    std::vector<std::uint64_t> at;

    // Where the record `e` (one of the batch's) lies in the buffer, in blocks.
    std::uint64_t offset_of(file_segment e) const
    {
        auto it = std::upper_bound(runs.begin(), runs.end(), e.start,
                                   [](std::uint64_t b, const file_segment& r) { return b < r.start; });
        const std::size_t k = static_cast<std::size_t>(it - runs.begin()) - 1;
        return at[k] + (e.start - runs[k].start);
    }
};

// `records` (sorted here) take `used` of the buffer's `room` blocks.
void plan_batch(std::vector<file_segment>& records, std::uint64_t used, std::uint64_t room, std::uint64_t block_size,
                batch_plan& plan)
{
    std::sort(records.begin(), records.end(),
              [](const file_segment& a, const file_segment& b) { return a.start < b.start; });
    plan.runs.clear();
    plan.at.clear();
    const std::uint64_t gap_blocks = kGapBytes / block_size;
    std::uint64_t spare = room - used;
    std::uint64_t filled = 0;
    for (const auto& e : records) {
        if (!plan.runs.empty()) {
            file_segment& r = plan.runs.back();
            if (e.start <= r.end) {
                if (e.end > r.end) {
                    filled += e.end - r.end;
                    r.end = e.end;
                }
                continue;
            }
            const std::uint64_t gap = e.start - r.end;
            if (gap <= gap_blocks && gap <= spare) {
                spare -= gap;
                filled += gap + e.length();
                r.end = e.end;
                continue;
            }
        }
        plan.at.push_back(filled);
        plan.runs.push_back(e);
        filled += e.length();
    }
}

// A recording's gap list after a record's checked bytes, when there is one
// and it is intact (anything else there is padding).
void load_gaps(file& f, const std::uint8_t* t, std::uint64_t room)
{
    if (room < kGapTrailerBytes || get<std::uint32_t>(t) != kGapMagic)
        return;
    const std::uint64_t G = get<std::uint32_t>(t + 8);
    if (G > (room - kGapTrailerBytes) / 16 ||
        checksum::crc32(t + 8, kGapTrailerBytes - 8 + 16 * G) != get<std::uint32_t>(t + 4))
        return;
    f.gaps_known = true;
    f.gaps.resize(G);
    for (std::uint64_t k = 0; k < G; ++k)
        f.gaps[k] = {get<std::uint64_t>(t + kGapTrailerBytes + 16 * k),
                     get<std::uint64_t>(t + kGapTrailerBytes + 16 * k + 8)};
}

// The mark of a recording still running, when it is there and intact.
void load_running(file& f, const std::uint8_t* t, std::uint64_t room)
{
    if (room < kRunningTrailerBytes || get<std::uint32_t>(t) != kRunningMagic ||
        checksum::crc32(t + 8, kRunningTrailerBytes - 8) != get<std::uint32_t>(t + 4))
        return;
    f.recording_running = true;
    f.recorded_blocks = get<std::uint64_t>(t + 8);
}

} // namespace

// Takes the record of FAT entry e, read into p. A bad record fails a strict
// load and is skipped by a tolerant one.
filesystem::loaded filesystem::load_record(file_segment e, const std::uint8_t* p, std::uint64_t generation, bool strict)
{
    const loaded bad = strict ? loaded::failed : loaded::skipped;
    const std::uint64_t B = block_bytes();
    if (filealloc.alloc_at(e.start, e.end - e.start) == 0) {
        log("Cannot reallocate metadata block, filesystem inconsistent\n");
        return bad;
    }
    const auto magic = get<std::uint32_t>(p + 0);
    const auto stored = get<std::uint32_t>(p + 4);
    const std::uint64_t L = get<std::uint32_t>(p + 8);
    const std::uint64_t S = get<std::uint32_t>(p + 12);
    const auto id = get<std::uint64_t>(p + 16);
    const std::uint64_t size = kRecordHeaderBytes + 16 * S + L;
    if (magic != kFatMagic || (e.end - e.start) * B < size) {
        log("Metadata corrupt {} {} {} {}\n", id, magic, S, L);
        filealloc.free(e.start); // rejected records give their blocks back at once
        return bad;
    }
    if (checksum::crc32(p + 8, size - 8) != stored) {
        log("Metadata crc failed {} {}\n", id, stored);
        filealloc.free(e.start);
        return bad;
    }
    // This system writes ids in ascending order, each below the generation
    // of every FAT that lists it. Anything else would break the lookup by id
    // and let a new file take an id already in use.
    if (id >= generation || (!files.empty() && id <= files.back().id)) {
        log("Metadata id out of order {} {} {}\n", id, files.empty() ? 0 : files.back().id, generation);
        filealloc.free(e.start);
        return bad;
    }
    file f;
    f.id = id;
    f.meta = load_metadata(p + 24);
    f.meta_extent = e;
    std::vector<file_segment> segments(S);
    for (std::uint64_t k = 0; k < S; ++k) {
        segments[k].start = get<std::uint64_t>(p + 48 + 16 * k);
        segments[k].end = get<std::uint64_t>(p + 56 + 16 * k);
    }
    f.extents = make_extents(std::move(segments));
    f.name.assign(reinterpret_cast<const char*>(p + 48 + 16 * S), L);
    load_gaps(f, p + size, (e.end - e.start) * B - size);
    const std::uint64_t list = gap_list_size(f);
    load_running(f, p + size + list, (e.end - e.start) * B - size - list);

    std::size_t reserved = 0;
    for (const auto& s : f.segments()) {
        if (s.end <= s.start || filealloc.alloc_at(s.start, s.end - s.start) == 0)
            break;
        ++reserved;
    }
    if (reserved != f.segments().size()) {
        log("Cannot reallocate data block, filesystem inconsistent\n");
        for (std::size_t k = 0; k < reserved; ++k)
            filealloc.free(f.segments()[k].start);
        filealloc.free(e.start);
        return bad;
    }
    files.push_back(std::move(f));
    return loaded::kept;
}

bool filesystem::read_fat(std::span<const file_segment> entries, std::uint64_t generation, bool strict)
{
    init_filealloc();
    table_skipped_ = false;
    if (entries.empty())
        return true;
    log("fa1 {}\n", entries.size());
    files.reserve(entries.size());

    const std::uint64_t B = block_bytes();
    std::uint64_t longest = 0;
    for (const auto& e : entries)
        if (e.end > e.start)
            longest = std::max(longest, e.end - e.start);
    if (longest > std::numeric_limits<std::uint64_t>::max() / B) {
        log("No DMA memory available\n");
        return false;
    }
    // A batch's room, or at least the longest record's.
    std::uint64_t room = 0;
    dma::allocation buffer;
    auto get_buffer = [&] {
        room = std::max(longest, kBatchBytes / B);
        buffer = dma_buffer(room * B);
        if (!buffer) {
            room = longest;
            buffer = dma_buffer(room * B);
        }
        if (!buffer)
            log("No DMA memory available\n");
        return static_cast<bool>(buffer);
    };
    if (!get_buffer())
        return false;

    const std::uint64_t total = disk_->total_blocks();
    std::vector<file_segment> records;
    batch_plan plan;
    for (std::size_t i = 0; i < entries.size();) {
        // The batch: entries [i, j) whose records fit in the buffer together.
        // An entry that cannot hold a record takes no room; one that lies
        // beyond the disk is read on its own, as the batch's only entry.
        std::size_t j = i;
        std::uint64_t used = 0;
        bool alone = false;
        records.clear();
        while (j < entries.size()) {
            const file_segment& e = entries[j];
            if (e.end <= e.start || e.start == 0) {
                ++j;
                continue;
            }
            if (e.end > total) {
                if (j == i) {
                    alone = true;
                    ++j;
                }
                break;
            }
            if (used + e.length() > room)
                break;
            used += e.length();
            records.push_back(e);
            ++j;
        }
        bool batch_read = false;
        if (!alone && !records.empty()) {
            plan_batch(records, used, room, B, plan);
            batch_read = disk_->read_runs(plan.runs, buffer, kMountReadWait) == io::done;
            // The engine kept the buffer of a read that timed out under way.
            if (!buffer && !get_buffer())
                return false;
        }

        for (std::size_t k = i; k < j; ++k) {
            const file_segment& e = entries[k];
            // An empty or reversed extent cannot hold a record.
            if (e.end <= e.start || e.start == 0) {
                log("Cannot reallocate metadata block, filesystem inconsistent\n");
                if (strict)
                    return false;
                continue;
            }
            std::uint64_t offset = 0;
            if (batch_read) {
                offset = plan.offset_of(e) * B;
            } else if (mount_read(*disk_, e, buffer) != io::done) {
                // A batch that could not be read is read record by record, so
                // that only the records that cannot be read are lost.
                log("Metadata read failed\n");
                if (strict)
                    return false;
                if (!buffer && !get_buffer())
                    return false;
                continue;
            }
            if (load_record(e, buffer.as<const std::uint8_t>() + offset, generation, strict) == loaded::failed)
                return false;
        }
        i = j;
    }
    // A tolerant load that skipped records leaves the table listing more
    // than memory holds, until the next table write.
    table_skipped_ = files.size() != entries.size();
    return true;
}

int filesystem::init_filesystem(block_device& device)
{
    disk_ = &device;
    writable_ = false;
    const std::uint64_t B = block_bytes();
    const std::uint64_t area_blocks = kFatAreaBytes / B;
    log("initfs : {} {} {}\n", kFatCopyBytes, B, area_blocks);
    dma::allocation buffer = dma_buffer(kFatAreaBytes);
    if (!buffer || mount_read(device, {0, area_blocks}, buffer) != io::done) {
        log("FAT read failed\n");
        return refuse_mount("FAT read failed");
    }

    current_generation = 0;
    current_fat = 0;
    std::vector<file_segment> entries0, entries1;
    const std::span<const std::uint8_t> area(buffer.as<const std::uint8_t>(), kFatAreaBytes);
    const std::uint64_t g0 = load_fat(area.first(kFatCopyBytes), entries0);
    const std::uint64_t g1 = load_fat(area.subspan(kFatCopyBytes), entries1);
    forget_fat_copies();

    bool loaded = true;
    if (g0 == 0 && g1 == 0) {
        // Never written (unwritten blocks read as all zeros, or all ones on
        // some disks), or both copies destroyed: only the first is new.
        if (!all_bytes_are(area, 0x00) && !all_bytes_are(area, 0xFF)) {
            log("Both FAT copies invalid on a disk that holds data\n");
            return refuse_mount("No valid FAT on a used disk");
        }
        buffer.reset();
        init_filealloc();
        writable_ = true;
        return 1;
    }
    // What both copies hold as far as the larger table_ reaches: the next
    // writes compare the table_ with it (fat_table::learn).
    const std::uint64_t known = kFatHeaderBytes + 16 * std::max(entries0.size(), entries1.size());
    const std::uint64_t known_bytes = std::min<std::uint64_t>(kFatCopyBytes, (known + B - 1) / B * B);
    std::vector<std::uint8_t> held_copies[2];
    for (int c = 0; c < 2; ++c) {
        const auto copy = area.subspan(static_cast<std::size_t>(c) * kFatCopyBytes, known_bytes);
        held_copies[c].assign(copy.begin(), copy.end());
    }
    buffer.reset(); // the FAT copies are copied out; the records need the room
    if (g1 == 0) {
        current_fat = 0;
        loaded = read_fat(entries0, g0, false);
    } else if (g0 == 0) {
        current_fat = 1;
        loaded = read_fat(entries1, g1, false);
    } else {
        const int newer = g1 > g0 ? 1 : 0;
        const int older = 1 - newer;
        const auto& entries = [&](int copy) -> const std::vector<file_segment>& {
            return copy == 0 ? entries0 : entries1;
        };
        const auto generation = [&](int copy) { return copy == 0 ? g0 : g1; };
        current_fat = newer;
        if (!read_fat(entries(newer), generation(newer), true)) {
            log("Metadata corrupt, attempting to load older version\n");
            current_fat = older;
            if (!read_fat(entries(older), generation(older), true)) {
                log("Both metadata corrupt\n");
                current_fat = newer;
                loaded = read_fat(entries(newer), generation(newer), false);
            }
        }
    }
    if (!loaded) {
        log("Unable to load anything\n");
        return refuse_mount("Unable to load anything");
    }
    current_generation = current_fat == 0 ? g0 : g1;
    table_.update_all(files);
    table_.learn(0, held_copies[0]);
    table_.learn(1, held_copies[1]);
    table_generation_ = current_generation;
    writable_ = true;
    return 1;
}

void filesystem::forget_fat_copies()
{
    table_ = fat_table(static_cast<std::uint32_t>(block_bytes()));
    table_generation_ = 0;
    table_resync_ = false;
}

filesystem::outcome filesystem::write_fat_image(std::size_t first, std::size_t last)
{
    if (!writable_)
        return {fs_result::read_only};
    if (table_generation_ != current_generation) {
        table_.forget();
        table_resync_ = true;
    }
    if (table_resync_) {
        first = 0;
        last = files.size();
        table_resync_ = false;
    }
    table_.update(files, first, last);
    current_generation += 1;
    table_generation_ = current_generation;

    // The blocks of the target copy that differ from the table: the copy is
    // two changes behind, so usually the header's block and a block or two
    // of entries. A write torn among them leaves this copy invalid (its CRC
    // no longer matches its entries) or as it was; the other copy, the last
    // good one, is not touched.
    const int target = current_fat ^ 1;
    std::vector<file_segment> runs = table_.runs_for(target, current_generation);
    const std::uint64_t B = block_bytes();
    std::uint64_t blocks = 0;
    for (const auto& r : runs)
        blocks += r.length();
    dma::allocation buffer = dma_buffer(blocks * B);
    if (!buffer) {
        log("No DMA memory available\n");
        table_resync_ = true; // the caller puts the file list back
        return {fs_result::no_dma_memory};
    }
    const std::uint64_t copy_start = static_cast<std::uint64_t>(target) * kFatCopyBytes / B;
    auto* out = buffer.as<std::uint8_t>();
    for (auto& r : runs) {
        std::memcpy(out, table_.block(r.start), r.length() * B);
        out += r.length() * B;
        r = {copy_start + r.start, copy_start + r.end};
    }
    const io how = disk_->write_runs(runs, buffer);
    if (how != io::done) {
        // The last good copy is the other one: the next write goes to this
        // copy again rather than over it, and writes it whole.
        table_.lost(target);
        table_resync_ = true;
        return timed_out(how);
    }
    table_.written(target);
    current_fat = target;
    table_skipped_ = false;
    return {};
}

fs_result filesystem::write_fat()
{
    table_resync_ = true; // the caller may have changed any entry
    return write_fat_image(0, files.size()).result;
}

fs_result filesystem::write_metadata(file& f)
{
    file_segment placed{};
    if (const outcome o = write_record(f, placed); o.result != fs_result::ok)
        return o.result;
    release_later(f.meta_extent);
    f.meta_extent = placed;
    return fs_result::ok;
}

const char* fs_result_text(fs_result result)
{
    switch (result) {
    case fs_result::ok: return "Done";
    case fs_result::no_space: return "No space";
    case fs_result::too_many_files: return "Too many files";
    case fs_result::no_record_space: return "No space for metadata";
    case fs_result::no_dma_memory: return "Out of DMA mem";
    case fs_result::timed_out: return "Timed out";
    case fs_result::read_only: return "Disk read only";
    case fs_result::no_file: return "Invalid file";
    case fs_result::in_use: return "File in use";
    }
    return "Failed";
}

fs_created filesystem::create_file(std::string_view name, const metadata& meta, std::uint64_t size)
{
    auto refuse = [](fs_result why) { return fs_created{0, why}; };
    if (!writable_)
        return refuse(fs_result::read_only);
    const bool full = files.size() > kFatMaxEntries - 1;
    if (size > free_blocks() || full) {
        log("No space {} {} {} {}\n", size, free_blocks(), files.size(), kFatMaxEntries);
        return refuse(full ? fs_result::too_many_files : fs_result::no_space);
    }
    file f;
    f.id = current_generation;
    f.name.assign(name);
    f.meta = meta;
    std::vector<file_segment> segments;
    std::uint64_t remaining = size;
    while (remaining > 0) {
        const std::uint64_t chunk = std::min(remaining, filealloc.largest_free());
        const std::uint64_t start = filealloc.alloc(chunk);
        if (chunk == 0 || start == 0)
            break; // cannot happen after the size check
        segments.push_back({start, start + chunk});
        remaining -= chunk;
    }
    f.extents = make_extents(std::move(segments));
    auto give_back = [this](const file& g) {
        for (const auto& s : g.segments())
            filealloc.free(s.start);
    };
    if (remaining != 0) {
        give_back(f);
        return refuse(fs_result::no_space);
    }
    // Without its record and a FAT listing it the file would not survive a
    // restart: refuse it rather than report an id that does not last.
    file_segment placed{};
    outcome o = write_record(f, placed);
    if (o.result != fs_result::ok) {
        give_back(f); // nothing on disk points at them
        return refuse(o.result);
    }
    f.meta_extent = placed;
    const std::uint64_t id = f.id;
    files.push_back(std::move(f));
    outcome c = commit(files.size() - 1, files.size());
    if (c.result != fs_result::ok) {
        // A FAT that may still land lists the file: its blocks stay
        // reserved until the next mount.
        if (!c.may_land) {
            give_back(files.back());
            filealloc.free(placed.start);
        }
        files.pop_back();
        return refuse(c.result);
    }
    return {id, fs_result::ok};
}

fs_result filesystem::delete_file(std::uint64_t id)
{
    file* f = get_file(id);
    if (f == nullptr)
        return fs_result::ok;
    // The data blocks wait for the transfers that still use them (below).
    const bool in_transfer = shared(f->extents);
    if (!in_transfer)
        for (const auto& s : f->segments())
            release_later(s);
    release_later(f->meta_extent);
    const std::ptrdiff_t at = f - files.data();
    file removed = std::move(*f);
    files.erase(files.begin() + at);
    outcome c = commit(static_cast<std::size_t>(at), files.size());
    if (c.result != fs_result::ok) {
        // Back where it was; its blocks never left it.
        files.insert(files.begin() + at, std::move(removed));
        return c.result;
    }
    if (in_transfer)
        release_from(removed.extents, removed.segments());
    return fs_result::ok;
}

fs_result filesystem::rename_file(std::uint64_t id, std::string_view name)
{
    file* f = get_file(id);
    if (f == nullptr)
        return fs_result::ok;
    std::string old = std::move(f->name);
    f->name.assign(name);
    fs_result r = rewrite(*f);
    if (r != fs_result::ok)
        f->name = std::move(old);
    return r;
}

fs_result filesystem::set_metadata(std::uint64_t id, const metadata& meta)
{
    file* f = get_file(id);
    if (f == nullptr)
        return fs_result::ok;
    const metadata old = f->meta;
    f->meta = meta;
    fs_result r = rewrite(*f);
    if (r != fs_result::ok)
        f->meta = old;
    return r;
}

fs_result filesystem::set_gaps(std::uint64_t id, bool known, std::vector<sample_gap> gaps)
{
    file* f = get_file(id);
    if (f == nullptr)
        return fs_result::ok;
    const bool old_known = f->gaps_known;
    std::vector<sample_gap> old = std::move(f->gaps);
    const bool old_running = f->recording_running;
    const std::uint64_t old_blocks = f->recorded_blocks;
    f->gaps_known = known;
    f->gaps = known ? std::move(gaps) : std::vector<sample_gap>{};
    f->recording_running = false;
    f->recorded_blocks = 0;
    fs_result r = rewrite(*f);
    if (r != fs_result::ok) {
        f->gaps_known = old_known;
        f->gaps = std::move(old);
        f->recording_running = old_running;
        f->recorded_blocks = old_blocks;
    }
    return r;
}

fs_result filesystem::set_recording_progress(std::uint64_t id, bool running, std::uint64_t blocks)
{
    file* f = get_file(id);
    if (f == nullptr)
        return fs_result::ok;
    const bool old_running = f->recording_running;
    const std::uint64_t old_blocks = f->recorded_blocks;
    const bool old_known = f->gaps_known;
    std::vector<sample_gap> old = f->gaps;
    // A recording that starts makes the last one's gap list void.
    if (running && !old_running) {
        f->gaps_known = false;
        f->gaps.clear();
    }
    f->recording_running = running;
    f->recorded_blocks = running ? blocks : 0;
    fs_result r = rewrite(*f);
    if (r != fs_result::ok) {
        f->recording_running = old_running;
        f->recorded_blocks = old_blocks;
        f->gaps_known = old_known;
        f->gaps = std::move(old);
    }
    return r;
}

fs_result filesystem::truncate_file(std::uint64_t id, std::uint64_t start, std::uint64_t length)
{
    if (length == 0)
        return delete_file(id);
    file* f = get_file(id);
    if (f == nullptr)
        return fs_result::ok;
    const std::vector<file_segment>& segs = f->segments();
    std::vector<file_segment> dropped;
    std::vector<file_segment> kept;

    // Front: everything before file block `start`.
    std::uint64_t r = start >= file_length(segs) ? 0 : start;
    std::size_t i = 0;
    while (i < segs.size() && r >= segs[i].length()) {
        dropped.push_back(segs[i]);
        r -= segs[i].length();
        ++i;
    }
    if (i < segs.size()) {
        if (r > 0)
            dropped.push_back({segs[i].start, segs[i].start + r});
        kept.push_back({segs[i].start + r, segs[i].end});
        kept.insert(kept.end(), segs.begin() + static_cast<std::ptrdiff_t>(i) + 1, segs.end());
    }

    // Back: everything after `length` kept blocks.
    std::uint64_t l = length;
    std::size_t j = 0;
    while (j < kept.size() && l > kept[j].length()) {
        l -= kept[j].length();
        ++j;
    }
    if (j < kept.size()) {
        if (l < kept[j].length()) {
            dropped.push_back({kept[j].start + l, kept[j].end});
            kept[j].end = kept[j].start + l;
        }
        dropped.insert(dropped.end(), kept.begin() + static_cast<std::ptrdiff_t>(j) + 1, kept.end());
        kept.resize(j + 1);
    }

    const bool in_transfer = shared(f->extents);
    const extent_list before = f->extents;
    f->extents = make_extents(std::move(kept));
    // Released before the FAT write, when the disk is full.
    std::vector<file_segment> early;
    auto undo = [&] {
        f->extents = before;
        for (const auto& d : early)
            reserve_range(d);
    };
    file_segment placed{};
    outcome o = write_record(*f, placed);
    // Blocks a transfer may still write are not handed to the record.
    if (o.result == fs_result::no_record_space && !dropped.empty() && !in_transfer) {
        // A full disk: the record may take blocks this truncation gives up
        // (only data that is being dropped is overwritten).
        for (const auto& d : dropped)
            release_range(d);
        early = std::move(dropped);
        dropped.clear();
        o = write_record(*f, placed);
    }
    if (o.result != fs_result::ok) {
        // The record on disk still lists the old extents: keep them.
        undo();
        return o.result;
    }
    const file_segment old = f->meta_extent;
    f->meta_extent = placed;
    release_later(old);
    if (!in_transfer)
        for (const auto& d : dropped)
            release_later(d);
    const auto at = static_cast<std::size_t>(f - files.data());
    outcome c = commit(at, at + 1);
    if (c.result != fs_result::ok) {
        f->meta_extent = old;
        if (!c.may_land)
            release_range(placed);
        undo();
        return c.result;
    }
    if (in_transfer)
        release_from(before, std::move(dropped));
    return fs_result::ok;
}

const file* filesystem::get_file(std::uint64_t id) const
{
    auto it = std::lower_bound(files.begin(), files.end(), id, [](const file& f, std::uint64_t v) { return f.id < v; });
    if (it == files.end() || it->id != id)
        return nullptr;
    return &*it;
}

file* filesystem::get_file(std::uint64_t id)
{
    return const_cast<file*>(static_cast<const filesystem&>(*this).get_file(id));
}

std::uint64_t filesystem::free_blocks()
{
    reap_held();
    return writable_ ? filealloc.free_total() : 0;
}

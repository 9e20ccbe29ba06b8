// Fuzz target: mounting the file system from a damaged or hostile disk.
//
// Input: one flag byte, then copy 0 and copy 1 of the FAT, each as a u16
// length and its bytes, then whatever follows as the start of the data area
// (where the records of the seeds live). They are placed on the in-memory
// disk of the file-system tests at block 0, at 16 MiB and at the first data
// block. Bit 0 of the flags picks 4096-byte blocks (else 512); the other
// bits are free for the fuzzer.
//
// Most inputs check the two tables and load the records in turn (load_fat,
// then read_fat strict and tolerant, the steps of a mount); one in 32 (by
// the input's checksum) runs the whole mount, init_filesystem, which reads
// and scans the 32 MiB table area and is a hundred times slower. After a load the state must be sound (the checks of
// expect_consistent in the file-system tests) and the mount must have
// written nothing; after a whole mount a create must give an id no file
// has. A broken invariant aborts.
//
// The custom mutator re-seals the CRC of each table copy and of every record
// the tables point at after libFuzzer's mutation (seven times in eight), so
// that mutations get past the checksums to the fields behind them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <vector>

#include <zlib.h>

#include "../device/storage/tests/fs_fake_disk.hpp"
#include "fuzz_support.hpp"
#include "storage/filesystem.hpp"
#include "storage/fs_check.hpp"

namespace {

// The file system's consistency check (storage/fs_check.hpp); a broken rule
// aborts. Not the table: the mount's steps here never read the table area,
// and a tolerant load leaves out records its table lists.
void check_sound(filesystem& fs)
{
    fs_check_options options;
    options.table = false;
    const std::vector<std::string> problems = check_filesystem(fs, options);
    if (!problems.empty())
        fuzz::broken(problems.front().c_str());
}

constexpr std::uint64_t kDataBlocks = 2048;

struct sections {
    std::uint8_t flags = 0;
    std::span<std::uint8_t> copy[2];
    std::span<std::uint8_t> data;
};

// Splits an input; false when it is too short for the lengths it claims
// (the missing bytes are then simply absent).
sections split(std::uint8_t* p, std::size_t n)
{
    sections s;
    std::size_t at = 0;
    if (n == 0)
        return s;
    s.flags = p[at++];
    for (auto& c : s.copy) {
        if (at + 2 > n)
            return s;
        const std::size_t len = std::min<std::size_t>(p[at] | p[at + 1] << 8, n - at - 2);
        c = {p + at + 2, len};
        at += 2 + len;
    }
    s.data = {p + at, n - at};
    return s;
}

std::uint32_t crc(const std::uint8_t* p, std::size_t n)
{
    return static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(n)));
}

template <typename T> T get(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void put(std::uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }

std::uint32_t block_size_of(const sections& s) { return s.flags & 1 ? 4096 : 512; }

// Makes the CRCs of both copies and of the records they point at right again.
void reseal(sections& s)
{
    const std::uint64_t B = block_size_of(s);
    const std::uint64_t data_start = kFatAreaBytes / B;
    for (auto& c : s.copy) {
        if (c.size() < kFatHeaderBytes)
            continue;
        const std::uint64_t count = get<std::uint32_t>(c.data() + 12);
        const std::size_t end =
            static_cast<std::size_t>(std::min<std::uint64_t>(c.size(), kFatHeaderBytes + 16 * count));
        put<std::uint32_t>(c.data() + 8, crc(c.data() + 12, end - 12));
        for (std::uint64_t i = 0; i < count && kFatHeaderBytes + 16 * i + 16 <= c.size(); ++i) {
            const std::uint64_t start = get<std::uint64_t>(c.data() + kFatHeaderBytes + 16 * i);
            if (start < data_start || (start - data_start) * B + kRecordHeaderBytes > s.data.size())
                continue;
            std::uint8_t* r = s.data.data() + (start - data_start) * B;
            const std::uint64_t size =
                kRecordHeaderBytes + 16 * std::uint64_t{get<std::uint32_t>(r + 12)} + get<std::uint32_t>(r + 8);
            const std::size_t room = s.data.size() - static_cast<std::size_t>((start - data_start) * B);
            put<std::uint32_t>(r + 4, crc(r + 8, static_cast<std::size_t>(std::min<std::uint64_t>(size, room)) - 8));
        }
    }
}

// The choice init_filesystem makes between the copies, on tables already
// read: none valid mounts empty only when the table area is blank; a lone
// valid copy loads tolerantly; with two, the newer strictly, then the older
// strictly, then the newer tolerantly. (The disk stays read only here: the
// write that would follow belongs to the whole mount.)
bool mount_from(filesystem& fs, const sections& s, const std::vector<file_segment> (&entries)[2],
                const std::uint64_t (&generation)[2])
{
    fs.forget_fat_copies();
    fs.current_generation = 0;
    fs.current_fat = 0;
    if (generation[0] == 0 && generation[1] == 0) {
        for (const auto& c : s.copy)
            for (auto b : c)
                if (b != 0)
                    return false;
        fs.init_filealloc();
        return true;
    }
    bool loaded = true;
    if (generation[0] == 0 || generation[1] == 0) {
        fs.current_fat = generation[0] == 0 ? 1 : 0;
        loaded = fs.read_fat(entries[fs.current_fat], generation[fs.current_fat], false);
    } else {
        const int newer = generation[1] > generation[0] ? 1 : 0;
        fs.current_fat = newer;
        if (!fs.read_fat(entries[newer], generation[newer], true)) {
            fs.current_fat = 1 - newer;
            if (!fs.read_fat(entries[fs.current_fat], generation[fs.current_fat], true)) {
                fs.current_fat = newer;
                loaded = fs.read_fat(entries[newer], generation[newer], false);
            }
        }
    }
    if (loaded)
        fs.current_generation = generation[fs.current_fat];
    return loaded;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    fs_fake::reset(512, kFatAreaBytes / 512 + kDataBlocks);
    fs_fake::make_pool(40u << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20))
        return -1;
    std::vector<std::uint8_t> input(data, data + size);
    sections s = split(input.data(), input.size());
    const std::uint32_t B = block_size_of(s);
    fs_fake::reset(B, kFatAreaBytes / B + kDataBlocks);
    auto place = [&](std::uint64_t block, std::span<const std::uint8_t> bytes) {
        if (bytes.empty())
            return;
        std::vector<std::uint8_t> padded(bytes.begin(), bytes.end());
        padded.resize((padded.size() + B - 1) / B * B, 0);
        fs_fake::poke(block, padded);
    };
    const std::uint64_t data_start = kFatAreaBytes / B;
    place(data_start, s.data.first(std::min<std::size_t>(s.data.size(), kDataBlocks * B)));

    const std::uint64_t writes_before = fs_fake::write_commands();
    filesystem fs;
    bool mounted = false;
    // One input in 32, by its checksum, takes the whole (slow) mount.
    if (crc(data, size) % 32 == 0) {
        place(0, s.copy[0]);
        place(kFatCopyBytes / B, s.copy[1]);
        mounted = fs.init_filesystem(fs_fake::device()) != 0;
    } else {
        // The steps of a mount, without reading the 32 MiB table area. Each
        // copy is only as long as the input gives it, so a table cannot
        // count more entries than the input holds (the whole mount, with
        // zeros behind, takes the long tables).
        std::vector<file_segment> entries[2];
        std::uint64_t generation[2];
        for (int i = 0; i < 2; ++i)
            generation[i] = filesystem::load_fat(s.copy[i], entries[i]);
        fs.attach(fs_fake::device(), false);
        mounted = mount_from(fs, s, entries, generation);
    }
    if (fs_fake::write_commands() != writes_before)
        fuzz::broken("the mount wrote to the disk");
    if (!mounted)
        return 0;
    check_sound(fs);
    if (!fs.writable())
        return 0;
    std::set<std::uint64_t> before;
    for (const auto& f : fs.get_all_files())
        before.insert(f.id);
    metadata m{};
    const fs_created made = fs.create_file("fuzz", m, 2);
    if (made.ok()) {
        if (before.count(made.id))
            fuzz::broken("a create gave an id that a file has");
        check_sound(fs);
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed)
{
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 8 != 0) {
        sections s = split(data, size);
        reseal(s);
    }
    return size;
}

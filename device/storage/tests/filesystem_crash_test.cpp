// The crash runner (crash_runner.hpp) on the in-memory disk: power cut at
// every write command of every script, whole and torn; and of seeded random
// sequences, where every file's data written before the cut must still be
// there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_runner.hpp"
#include "fs_fake_disk.hpp"
#include "fs_helpers.hpp"
#include "storage/dma.hpp"

using namespace fs_test;

namespace {

class memory_disk : public crash::disk {
public:
    ~memory_disk() override { fs_fake::drop_pool(); }

    void prepare(const crash::script& s) override
    {
        if (prepared_ != &s) {
            // The script's setup once; every cut starts from its image.
            fs_fake::reset(s.block_size, crash::total_blocks(s));
            fs_fake::make_pool(64u << 20);
            fs_fake::set_max_transfer(s.max_transfer);
            testing::internal::CaptureStdout();
            EXPECT_NE(fs_.init_filesystem(fs_fake::device()), 0);
            EXPECT_EQ(s.setup(fs_), fs_result::ok);
            testing::internal::GetCapturedStdout();
            base_ = fs_fake::snapshot();
            prepared_ = &s;
        }
        fs_fake::power_on();
        fs_fake::restore(base_);
        testing::internal::CaptureStdout();
        EXPECT_NE(fs_.init_filesystem(fs_fake::device()), 0);
        testing::internal::GetCapturedStdout();
        first_command_ = fs_fake::write_commands();
    }
    block_device& device() override { return fs_fake::device(); }
    filesystem& fs() override { return fs_; }
    std::uint64_t write_commands() override { return fs_fake::write_commands() - first_command_; }
    void cut_power_after(std::uint64_t k, std::optional<std::uint64_t> torn_blocks) override
    {
        fs_fake::cut_power_after(k, torn_blocks);
    }
    bool powered() override { return fs_fake::powered(); }
    int power_on_and_mount(std::string* log) override
    {
        fs_fake::power_on();
        testing::internal::CaptureStdout();
        int mounted = fs_.init_filesystem(fs_fake::device());
        *log = testing::internal::GetCapturedStdout();
        return mounted;
    }

private:
    filesystem fs_;
    const crash::script* prepared_ = nullptr;
    fs_fake::image base_;
    std::uint64_t first_command_ = 0;
};

class Crash : public testing::TestWithParam<std::size_t> {};

TEST_P(Crash, EveryWriteCommand)
{
    const crash::script& s = crash::scripts()[GetParam()];
    memory_disk disk;
    const crash::run_result r = crash::run(disk, s, crash::every_command, crash::tears::each_point);
    RecordProperty("crash_points", static_cast<int>(r.points));
    std::printf("%s: %llu crash points (%llu write commands x %zu tear modes)\n", s.name,
                static_cast<unsigned long long>(r.points), static_cast<unsigned long long>(r.commands),
                crash::kTears.size());
}

INSTANTIATE_TEST_SUITE_P(Scripts, Crash, testing::Range<std::size_t>(0, crash::scripts().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::string(crash::scripts()[info.param].name);
                         });

// ---- Randomized sequences ---------------------------------------------------
//
// Each seed gives a sequence of creates, deletes, renames, truncations,
// metadata changes and data writes. Every write command of the sequence is
// a cut point, in each tear mode. The points run seed after seed until the
// budget is spent: TESSIV_POWERLOSS_POINTS (default 300), starting at seed
// TESSIV_POWERLOSS_SEED (default 1); scripts/powerloss sets both. A failure
// names its seed, cut and tear, which reproduce it alone.

// What a data block holds: the tag of the write that stored it, in every
// word, mixed with the block number so a block landing in the wrong place
// shows too.
std::vector<std::uint8_t> data_block(std::uint64_t tag, std::uint64_t block)
{
    std::vector<std::uint8_t> b(fs_fake::device().block_size());
    for (std::size_t w = 0; w + 8 <= b.size(); w += 8)
        put<std::uint64_t>(b.data() + w, tag * 0x9E3779B97F4A7C15ull ^ block ^ (w << 40));
    return b;
}

// Tags of the data blocks whose content is known: physical block -> tag.
using content = std::map<std::uint64_t, std::uint64_t>;

// One operation of a random sequence. Its parameters are fixed when the
// sequence is made; the file it acts on is picked from the files present
// when it runs (the same files in every replay up to the cut).
struct random_op {
    enum kind { create, remove, rename, truncate, meta, write } what;
    std::uint64_t a = 0, b = 0, c = 0;
};

std::vector<random_op> random_sequence(std::uint64_t seed, std::size_t length)
{
    std::mt19937_64 rng(seed);
    std::vector<random_op> ops;
    for (std::size_t i = 0; i < length; ++i) {
        // Writes and creates most often, so files have data to lose.
        static constexpr random_op::kind mix[] = {random_op::create, random_op::create,   random_op::write,
                                                  random_op::write,  random_op::write,    random_op::remove,
                                                  random_op::rename, random_op::truncate, random_op::meta};
        ops.push_back({mix[rng() % std::size(mix)], rng(), rng(), rng()});
    }
    return ops;
}

const file* pick(const filesystem& fs, std::uint64_t r)
{
    auto all = fs.get_all_files();
    return all.empty() ? nullptr : &all[r % all.size()];
}

// Writes file blocks [from, from + count) from `buffer` straight to the disk,
// one write per stretch of an extent, as the engine's host writes do.
bool write_blocks(const file& f, std::uint64_t from, std::uint64_t count, dma::allocation& buffer)
{
    const std::uint64_t B = fs_fake::device().block_size();
    for (std::uint64_t k = 0; k < count;) {
        const file_position p = seek(f.segments(), from + k);
        const file_segment& e = f.segments()[p.segment_index];
        const std::uint64_t n = std::min(count - k, e.end - p.block);
        dma::allocation piece = fs_fake::device().buffer(n * B);
        if (!piece)
            return false;
        std::memcpy(piece.virt, buffer.as<std::uint8_t>() + k * B, n * B);
        if (fs_fake::device().write({p.block, p.block + n}, piece) != block_device::io::done)
            return false;
        k += n;
    }
    return true;
}

// Runs one operation; a data write records the tags it stores in `known`.
// `tag` is unique to this operation.
void run_op(filesystem& fs, const random_op& o, std::uint64_t tag, content& known)
{
    switch (o.what) {
    case random_op::create:
        fs.create_file(std::string(1 + o.a % 300, static_cast<char>('a' + o.b % 26)), meta_of(o.b % 1000), o.c % 40);
        break;
    case random_op::remove:
        if (auto* f = pick(fs, o.a))
            fs.delete_file(f->id);
        break;
    case random_op::rename:
        if (auto* f = pick(fs, o.a))
            fs.rename_file(f->id, std::string(1 + o.b % 900, static_cast<char>('A' + o.c % 26)));
        break;
    case random_op::truncate:
        if (auto* f = pick(fs, o.a)) {
            const std::uint64_t n = file_length(f->segments());
            fs.truncate_file(f->id, n ? o.b % n : 0, 1 + (n ? o.c % n : 0));
        }
        break;
    case random_op::meta:
        if (auto* f = pick(fs, o.a))
            fs.set_metadata(f->id, meta_of(o.b % 5000, o.c % 2 ? REAL_16 : REAL_12_RAW));
        break;
    case random_op::write: {
        const file* f = pick(fs, o.a);
        if (!f)
            break;
        const std::uint64_t n = file_length(f->segments());
        if (n == 0)
            break;
        const std::uint64_t from = o.b % n;
        const std::uint64_t count = 1 + o.c % std::min<std::uint64_t>(n - from, 24);
        const std::uint64_t B = fs_fake::device().block_size();
        dma::allocation buffer = dma_alloc->allocate(static_cast<std::uint32_t>(count * B));
        ASSERT_TRUE(buffer);
        // The physical block of each file block written.
        std::vector<std::uint64_t> where;
        for (std::uint64_t k = from; k < from + count; ++k)
            where.push_back(seek(f->segments(), k).block);
        for (std::uint64_t k = 0; k < count; ++k) {
            auto bytes = data_block(tag, where[k]);
            std::memcpy(buffer.as<std::uint8_t>() + k * B, bytes.data(), B);
        }
        const bool done = write_blocks(*f, from, count, buffer);
        if (done)
            for (auto b : where)
                known[b] = tag;
        break;
    }
    }
}

// Keeps the tags of blocks that belong to a file in the listing; blocks that
// changed hands (released, then given to a new file) hold stale data.
content owned(const content& known, const std::vector<file_view>& list)
{
    content out;
    for (const auto& f : list)
        for (const auto& e : f.segments)
            for (std::uint64_t b = e.start; b < e.end; ++b)
                if (auto it = known.find(b); it != known.end())
                    out.insert(*it);
    return out;
}

std::uint64_t env_or(const char* name, std::uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class RandomCrash : public FsFixture {
protected:
    void SetUp() override {}
};

TEST_F(RandomCrash, EveryWriteOfSeededSequences)
{
    const std::uint64_t budget = env_or("TESSIV_POWERLOSS_POINTS", 300);
    const std::uint64_t first_seed = env_or("TESSIV_POWERLOSS_SEED", 1);
    std::uint64_t points = 0, sequences = 0, data_checked = 0;
    for (std::uint64_t seed = first_seed; points < budget; ++seed, ++sequences) {
        // Both block sizes; transfers of a few blocks, so that FATs, records
        // and data take several write commands each.
        // Some sequences start with enough files that the FAT spans several
        // blocks, so that it can be torn too.
        const std::uint32_t B = seed % 3 == 2 ? 4096 : 512;
        const int initial = seed % 2 ? 40 : 4;
        start(B, 0x2000000 / B + 1600);
        fs_fake::set_max_transfer(B * (1 + seed % 4 / 2));
        logged([&] {
            for (int i = 0; i < initial; ++i)
                fs.create_file("seed" + std::to_string(i), meta_of(static_cast<std::uint64_t>(i)), 1 + i % 8);
        });
        remount();
        const fs_fake::image base = fs_fake::snapshot();
        const auto ops = random_sequence(seed, 14);

        // Reference run: listing and known data after each operation.
        std::vector<std::vector<file_view>> states{listing()};
        std::vector<content> data{content{}};
        const std::uint64_t first_command = fs_fake::write_commands();
        logged([&] {
            content known;
            for (std::size_t i = 0; i < ops.size(); ++i) {
                run_op(fs, ops[i], seed << 8 | i, known);
                states.push_back(listing());
                known = owned(known, states.back());
                data.push_back(known);
            }
        });
        const std::uint64_t commands = fs_fake::write_commands() - first_command;

        for (const auto& tear : crash::kTears) {
            for (std::uint64_t k = 1; k <= commands && points < budget; ++k, ++points) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", cut after write command " + std::to_string(k) +
                             (tear ? ", torn to " + std::to_string(*tear) : "") +
                             "; reproduce with scripts/powerloss --seed " + std::to_string(seed));
                fs_fake::power_on();
                fs_fake::restore(base);
                remount();
                fs_fake::cut_power_after(k, tear);
                std::size_t interrupted = ops.size();
                logged([&] {
                    content scratch;
                    for (std::size_t i = 0; i < ops.size(); ++i) {
                        run_op(fs, ops[i], seed << 8 | i, scratch);
                        if (!fs_fake::powered()) {
                            interrupted = i;
                            break;
                        }
                    }
                });
                ASSERT_LT(interrupted, ops.size()) << "power never went";

                fs_fake::power_on();
                int mounted = 0;
                std::string log = remount(&mounted);
                ASSERT_NE(mounted, 0) << "inconsistent mount: nothing mounted\n" << log;
                const auto now = listing();
                const bool before = now == states[interrupted];
                const bool after = now == states[interrupted + 1];
                ASSERT_TRUE(before || after)
                    << "inconsistent mount: op " << interrupted << "\nmounted: " << describe(now)
                    << "\nbefore:  " << describe(states[interrupted])
                    << "\nafter:   " << describe(states[interrupted + 1]) << "\n"
                    << log;
                expect_consistent();

                // Committed data: every block written before the cut holds
                // its data; a block of the interrupted write holds the old
                // or the new.
                const content& old_data = data[interrupted];
                const content& new_data = data[interrupted + 1];
                for (const auto& f : now)
                    for (const auto& e : f.segments)
                        for (std::uint64_t b = e.start; b < e.end; ++b) {
                            auto o = before ? old_data.find(b) : old_data.end();
                            auto n = after ? new_data.find(b) : new_data.end();
                            if (o == old_data.end() && n == new_data.end())
                                continue;
                            if ((before && o == old_data.end()) || (after && n == new_data.end()))
                                continue; // unknown in one of the states it may be in
                            const auto disk = fs_fake::peek(b, 1);
                            const bool as_old = o != old_data.end() && disk == data_block(o->second, b);
                            const bool as_new = n != new_data.end() && disk == data_block(n->second, b);
                            ASSERT_TRUE(as_old || as_new) << "lost committed data: file " << f.id << " block " << b;
                            ++data_checked;
                        }

                // Still usable (when there is room for one more file).
                if (fs.free_blocks() > 2) {
                    const std::size_t count = fs.get_all_files().size();
                    logged([&] { fs.create_file("post", meta_of(9), 1); });
                    ASSERT_EQ(fs.get_all_files().size(), count + 1);
                }
                auto later = listing();
                remount();
                EXPECT_EQ(listing(), later);
                if (testing::Test::HasFailure())
                    return;
            }
        }
    }
    RecordProperty("crash_points", static_cast<int>(points));
    std::printf("power loss: %llu cut points over %llu seeded sequences (seeds %llu..%llu), %llu data blocks "
                "checked: 0 inconsistent mounts, 0 lost committed files\n",
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(sequences),
                static_cast<unsigned long long>(first_seed),
                static_cast<unsigned long long>(first_seed + sequences - 1),
                static_cast<unsigned long long>(data_checked));
}

} // namespace

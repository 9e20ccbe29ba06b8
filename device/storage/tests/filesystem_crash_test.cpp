// Power cuts at every write command of scripted and of seeded random
// operation sequences, whole or torn: the disk must always mount to the
// state before or after the interrupted operation, that state must be sound,
// and every file's data written before the cut must still be there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/dma.hpp"
#include "storage/nvme_io.hpp"

#include <gtest/gtest.h>

#include "fs_helpers.hpp"

using namespace fs_test;

namespace {

using op = std::function<void()>;

struct script {
    const char* name;
    std::uint32_t block_size;
    std::uint64_t data_blocks;
    std::uint32_t max_transfer;          // bytes per write command
    std::function<void()> setup;         // not interrupted
    std::vector<op> ops;                 // interrupted in turn
};

std::uint64_t nth_id(std::size_t n) { return get_all_files()[n % get_all_files().size()].id; }

std::vector<script> scripts()
{
    std::vector<script> out;
    out.push_back({"Basic", 512, 400, 128 * 1024, [] {},
                   {
                       [] { create_file("A", meta_of(1), 10); },
                       [] { create_file("B", meta_of(2), 20); },
                       [] { rename_file(nth_id(0), "A renamed"); },
                       [] { set_metadata(nth_id(1), meta_of(7, CPLX_16)); },
                       [] { truncate_file(nth_id(0), 2, 5); },
                       [] { delete_file(nth_id(1)); },
                       [] { create_file("C", meta_of(3), 5); },
                       [] { truncate_file(nth_id(1), 0, 0); },
                       [] { create_file("D", meta_of(4), 0); },
                   }});
    // Enough files that the FAT takes several write commands, holes so that
    // new files get several extents, records of several blocks.
    auto many = [](int n) {
        return [n] {
            for (int i = 0; i < n; ++i)
                create_file("f" + std::to_string(i), meta_of(i), 1 + i % 3);
            for (int i = 0; i < n; i += 3)
                delete_file(get_all_files()[static_cast<std::size_t>(i) * 2 / 3].id);
        };
    };
    std::vector<op> many_ops = {
        [] { create_file(std::string(700, 'L'), meta_of(100), 40); },
        [] { rename_file(nth_id(5), std::string(1300, 'r')); },
        [] { truncate_file(get_all_files().back().id, 3, 20); },
        [] { delete_file(nth_id(2)); },
        [] { delete_file(nth_id(3)); },
        [] { create_file("refill", meta_of(101), 6); },
        [] { set_metadata(nth_id(7), meta_of(102)); },
        [] { truncate_file(nth_id(0), 1, 1); },
    };
    out.push_back({"ManyFiles512", 512, 2000, 512, many(300), many_ops});
    out.push_back({"ManyFiles4096", 4096, 2500, 4096, many(400), many_ops});
    // A full disk: truncation must reuse the blocks it releases.
    out.push_back({"FullDisk", 512, 300, 2048,
                   [] {
                       create_file("small", meta_of(1), 10);
                       create_file("full", meta_of(2), free_blocks() - 1);
                   },
                   {
                       [] { truncate_file(nth_id(1), 5, 100); },
                       [] { create_file("after", meta_of(3), 50); },
                       [] { rename_file(nth_id(0), std::string(600, 's')); },
                       [] { delete_file(nth_id(1)); },
                       [] { create_file("last", meta_of(4), free_blocks() - 2); },
                   }});
    return out;
}

// Torn modes: the cut command whole, nothing of it, or only its first block.
const std::vector<std::optional<std::uint64_t>> kTears = {std::nullopt, 0, 1};

class Crash : public FsFixture, public testing::WithParamInterface<std::size_t> {
protected:
    void SetUp() override {}

    const script& sc() const
    {
        static const std::vector<script> all = scripts();
        return all[GetParam()];
    }

    // Fresh disk with the setup done and remounted; returns its image.
    fs_fake::image prepare()
    {
        const script& s = sc();
        start(s.block_size, 0x2000000 / s.block_size + s.data_blocks);
        fs_fake::set_max_transfer(s.max_transfer);
        testing::internal::CaptureStdout();
        s.setup();
        testing::internal::GetCapturedStdout();
        remount();
        return fs_fake::snapshot();
    }
};

TEST_P(Crash, EveryWriteCommand)
{
    const script& s = sc();
    const fs_fake::image base = prepare();

    // Reference run: the state after each operation.
    std::vector<std::vector<file_view>> states{listing()};
    const std::uint64_t first_command = fs_fake::write_commands();
    testing::internal::CaptureStdout();
    for (const auto& o : s.ops) {
        o();
        states.push_back(listing());
    }
    testing::internal::GetCapturedStdout();
    const std::uint64_t commands = fs_fake::write_commands() - first_command;
    ASSERT_GT(commands, s.ops.size());

    std::uint64_t points = 0;
    for (const auto& tear : kTears) {
        for (std::uint64_t k = 1; k <= commands; ++k) {
            SCOPED_TRACE("cut after write command " + std::to_string(k) + (tear ? " torn to " + std::to_string(*tear) : ""));
            fs_fake::power_on();
            fs_fake::restore(base);
            remount();
            fs_fake::cut_power_after(k, tear);
            std::size_t interrupted = s.ops.size();
            testing::internal::CaptureStdout();
            for (std::size_t i = 0; i < s.ops.size(); ++i) {
                s.ops[i]();
                if (!fs_fake::powered()) {
                    interrupted = i;
                    break;
                }
            }
            testing::internal::GetCapturedStdout();
            ASSERT_LT(interrupted, s.ops.size()) << "power never went";

            fs_fake::power_on();
            int mounted = 0;
            std::string log = remount(&mounted);
            ASSERT_NE(mounted, 0) << log;
            auto now = listing();
            EXPECT_TRUE(now == states[interrupted] || now == states[interrupted + 1])
                << "op " << interrupted << "\nmounted: " << describe(now)
                << "\nbefore:  " << describe(states[interrupted])
                << "\nafter:   " << describe(states[interrupted + 1]) << "\n" << log;
            expect_consistent();

            // Still usable: one more change survives a remount.
            testing::internal::CaptureStdout();
            std::uint64_t id = create_file("post", meta_of(9), 1);
            testing::internal::GetCapturedStdout();
            ASSERT_NE(get_file(id), nullptr);
            auto after = listing();
            remount();
            EXPECT_EQ(listing(), after);
            expect_consistent();
            ++points;
            if (testing::Test::HasFailure())
                return;
        }
    }
    RecordProperty("crash_points", static_cast<int>(points));
    std::printf("%s: %llu crash points (%llu write commands x %zu tear modes)\n", s.name,
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(commands),
                kTears.size());
}

INSTANTIATE_TEST_SUITE_P(Scripts, Crash, testing::Range<std::size_t>(0, 4),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             static const std::vector<script> all = scripts();
                             return std::string(all[info.param].name);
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
    std::vector<std::uint8_t> b(nvme::block_size());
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
        static constexpr random_op::kind mix[] = {random_op::create, random_op::create, random_op::write,
                                                  random_op::write,  random_op::write,  random_op::remove,
                                                  random_op::rename, random_op::truncate, random_op::meta};
        ops.push_back({mix[rng() % std::size(mix)], rng(), rng(), rng()});
    }
    return ops;
}

const file* pick(std::uint64_t r)
{
    auto all = get_all_files();
    return all.empty() ? nullptr : &all[r % all.size()];
}

// Runs one operation; a data write records the tags it stores in `known`.
// `tag` is unique to this operation.
void run_op(const random_op& o, std::uint64_t tag, content& known)
{
    switch (o.what) {
    case random_op::create:
        create_file(std::string(1 + o.a % 300, static_cast<char>('a' + o.b % 26)), meta_of(o.b % 1000),
                    o.c % 40);
        break;
    case random_op::remove:
        if (auto* f = pick(o.a))
            delete_file(f->id);
        break;
    case random_op::rename:
        if (auto* f = pick(o.a))
            rename_file(f->id, std::string(1 + o.b % 900, static_cast<char>('A' + o.c % 26)));
        break;
    case random_op::truncate:
        if (auto* f = pick(o.a)) {
            const std::uint64_t n = file_length(f->segments);
            truncate_file(f->id, n ? o.b % n : 0, 1 + (n ? o.c % n : 0));
        }
        break;
    case random_op::meta:
        if (auto* f = pick(o.a))
            set_metadata(f->id, meta_of(o.b % 5000, o.c % 2 ? REAL_16 : REAL_12_RAW));
        break;
    case random_op::write: {
        const file* f = pick(o.a);
        if (!f)
            break;
        const std::uint64_t n = file_length(f->segments);
        if (n == 0)
            break;
        const std::uint64_t from = o.b % n;
        const std::uint64_t count = 1 + o.c % std::min<std::uint64_t>(n - from, 24);
        const std::uint64_t B = nvme::block_size();
        dma::allocation buffer = dma_alloc->allocate(static_cast<std::uint32_t>(count * B));
        ASSERT_TRUE(buffer);
        // The physical block of each file block written.
        std::vector<std::uint64_t> where;
        for (std::uint64_t k = from; k < from + count; ++k)
            where.push_back(seek(f->segments, k).block);
        for (std::uint64_t k = 0; k < count; ++k) {
            auto bytes = data_block(tag, where[k]);
            std::memcpy(buffer.as<std::uint8_t>() + k * B, bytes.data(), B);
        }
        const bool done = nvme_io::write_file_blocking(f->segments, buffer, true, from, count);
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
                create_file("seed" + std::to_string(i), meta_of(static_cast<std::uint64_t>(i)), 1 + i % 8);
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
                run_op(ops[i], seed << 8 | i, known);
                states.push_back(listing());
                known = owned(known, states.back());
                data.push_back(known);
            }
        });
        const std::uint64_t commands = fs_fake::write_commands() - first_command;

        for (const auto& tear : kTears) {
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
                        run_op(ops[i], seed << 8 | i, scratch);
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
                    << "\nafter:   " << describe(states[interrupted + 1]) << "\n" << log;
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
                if (free_blocks() > 2) {
                    const std::size_t count = get_all_files().size();
                    logged([&] { create_file("post", meta_of(9), 1); });
                    ASSERT_EQ(get_all_files().size(), count + 1);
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

// Random operations against a plain model of the file list, remounting
// often: names, metadata, lengths and ids must match, and every state must
// be sound on disk and in the allocator.
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fs_helpers.hpp"

using namespace fs_test;

namespace {

// What the test expects of one file, keyed by id in the model; length is in blocks, and where
// those blocks lie is not modelled.
struct model_file {
    std::string name;
    metadata meta;
    std::uint64_t length;
};

struct model_case {
    std::uint32_t block_size;
    std::uint32_t seed;
};

void PrintTo(const model_case& c, std::ostream* os) { *os << "B" << c.block_size << " seed " << c.seed; }

class RandomOps : public FsFixture, public testing::WithParamInterface<model_case> {
protected:
    // 3000 blocks more than fill 32 MiB at either block size: 68536 blocks of 512 bytes, 11192 of
    // 4096.
    void SetUp() override { start(GetParam().block_size, 0x2000000 / GetParam().block_size + 3000); }
};

// A record is at most this many blocks for the names and sizes used here,
// so with more free blocks than this a change can always place its record.
constexpr std::uint64_t kRoom = 64;

TEST_P(RandomOps, MatchTheModel)
{
    std::mt19937 rng(GetParam().seed);
    // Uniform in 0 to n - 1; n must be at least 1, since n - 1 would wrap at 0.
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    std::map<std::uint64_t, model_file> model;
    // Counts the changes that took effect. A new file's id is the count before its create, so
    // known ids stay below it.
    std::uint64_t generation = 0;
    auto random_name = [&] {
        // Never empty: 1 to 24 bytes, or one time in ten 1 to 900, of any value including zero
        // bytes.
        std::string s(1 + pick(pick(10) == 0 ? 900 : 24), 'x');
        for (auto& ch : s)
            ch = static_cast<char>(pick(256));
        return s;
    };
    auto random_id = [&]() -> std::uint64_t {
        if (model.empty() || pick(8) == 0)
            return generation + 100 + pick(5); // unknown
        auto it = model.begin();
        std::advance(it, pick(model.size()));
        return it->first;
    };

    int remounts = 0;
    for (int step = 0; step < 400; ++step) {
        // Taken before the operation, as both the sizes picked and the outcomes expected depend on
        // it.
        const std::uint64_t free = fs.free_blocks();
        const int op = static_cast<int>(pick(100));
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
        testing::internal::CaptureStdout();
        if (op < 35) {
            // One time in ten the size is free - 1, free or free + 1, to probe the edge of a full
            // disk. With free at 0 the first of these wraps to a huge number, which the next check
            // replaces.
            std::uint64_t size = pick(10) == 0 ? free + pick(3) - 1 : pick(400);
            if (size > free + 10)
                size = pick(50);
            std::string name = random_name();
            metadata m = meta_of(pick(1u << 30), static_cast<std::uint16_t>(pick(6)));
            const std::size_t before = fs.get_all_files().size();
            std::uint64_t id = fs.create_file(name, m, size).id;
            // Judged by the file count, because id 0 is both the first file's id and what a failed
            // create returns.
            const bool created = fs.get_all_files().size() == before + 1;
            // Between the two bounds either outcome is accepted, as the record needs room too.
            // With 500 free, 436 blocks must fit, 501 must fail, and 437 to 500 may do either.
            if (size > free) {
                EXPECT_FALSE(created);
            } else if (size + kRoom <= free) {
                EXPECT_TRUE(created);
            }
            if (created) {
                EXPECT_EQ(id, generation);
                model[id] = {name, m, size};
                ++generation;
            } else {
                EXPECT_EQ(id, 0u);
            }
        } else if (op < 50) {
            std::uint64_t id = random_id();
            fs.delete_file(id);
            // An unknown id erases nothing and must leave the generation alone.
            if (model.erase(id))
                ++generation;
        } else if (op < 60) {
            if (free >= kRoom) {
                std::uint64_t id = random_id();
                std::string name = random_name();
                fs.rename_file(id, name);
                if (model.count(id)) {
                    model[id].name = name;
                    ++generation;
                }
            }
        } else if (op < 70) {
            if (free >= kRoom) {
                std::uint64_t id = random_id();
                metadata m = meta_of(pick(1u << 30), static_cast<std::uint16_t>(pick(6)));
                fs.set_metadata(id, m);
                if (model.count(id)) {
                    model[id].meta = m;
                    ++generation;
                }
            }
        } else if (op < 90) {
            std::uint64_t id = random_id();
            const std::uint64_t L = model.count(id) ? model[id].length : 0;
            std::uint64_t start = pick(L + 3);
            std::uint64_t length = pick(5) == 0 ? 0 : pick(L + 3);
            // A start at or past the end counts as 0.
            const std::uint64_t s0 = start >= L ? 0 : start;
            // With L = 10, start 4 and length 3, three blocks stay and 7 are dropped; start 11 and
            // length 12 keep all 10. The dropped blocks count towards the record's room below.
            const std::uint64_t dropped = length == 0 ? L : L - std::min(length, L - s0);
            if (free + dropped >= kRoom || length == 0) {
                fs.truncate_file(id, start, length);
                if (model.count(id)) {
                    // Truncating to length 0 removes the file, so it needs no room for a record.
                    if (length == 0) {
                        model.erase(id);
                    } else {
                        model[id].length = std::min(length, L - s0);
                    }
                    ++generation;
                }
            }
        } else {
            // A remount must change neither the listing nor, by the check after each step, the
            // generation.
            auto before = listing();
            EXPECT_NE(fs.init_filesystem(fs_fake::device()), 0);
            EXPECT_EQ(listing(), before);
            ++remounts;
        }
        testing::internal::GetCapturedStdout();

        // Compare with the model.
        auto all = fs.get_all_files();
        // Fatal, because the loop below advances the model's iterator in step with the list and
        // would run past its end.
        ASSERT_EQ(all.size(), model.size());
        auto it = model.begin();
        for (const auto& f : all) {
            // The list must come in ascending id order, as the map does.
            ASSERT_EQ(f.id, it->first);
            EXPECT_EQ(f.name, it->second.name);
            EXPECT_EQ(f.meta, it->second.meta);
            EXPECT_EQ(file_length(f.segments()), it->second.length);
            for (const auto& s : f.segments())
                EXPECT_GT(s.end, s.start) << "empty extent";
            ++it;
        }
        EXPECT_EQ(fs.current_generation, generation);
        if (step % 10 == 0)
            expect_consistent();
        // Stops at the first step that diverges, since later steps would only repeat its failures.
        if (testing::Test::HasFailure())
            break;
    }
    expect_consistent();
    // About 40 of the 400 steps should remount; far fewer would mean the mount was hardly tested.
    EXPECT_GT(remounts, 10);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOps,
                         testing::Values(model_case{512, 1}, model_case{512, 2}, model_case{512, 3}, model_case{512, 4},
                                         model_case{4096, 5}, model_case{4096, 6}),
                         [](const testing::TestParamInfo<model_case>& info) {
                             // Test names allow only letters, digits and underscores, so PrintTo's
                             // text with its spaces cannot serve.
                             return "B" + std::to_string(info.param.block_size) + "_seed" +
                                    std::to_string(info.param.seed);
                         });

} // namespace

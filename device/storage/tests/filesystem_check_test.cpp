// The consistency check finds each kind of damage it is meant to: a sound
// file system passes, and each row of the table breaks one rule and is
// reported with the words of that rule.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_helpers.hpp"
#include "storage/fs_check.hpp"

using namespace fs_test;

namespace {

// Builds a small file system of three files, damages the loaded state in one way per table row and
// searches the problems the check returns. A row pairs the lambda that does the damage with the
// words expected. The state is copied before a row and put back after it, and a second check must
// then find nothing, so the next row starts sound.
class Check : public FsFixture {
protected:
    void SetUp() override
    {
        FsFixture::SetUp();
        // gtest allows one stdout capture at a time, so this one ends before a test can start
        // another.
        testing::internal::CaptureStdout();
        a_ = fs.create_file("a", meta_of(1), 10).id;
        b_ = fs.create_file("b", meta_of(2), 20).id;
        c_ = fs.create_file("c", meta_of(3), 5).id;
        testing::internal::GetCapturedStdout();
    }

    std::vector<std::string> problems()
    {
        return logged_result([&] { return check_filesystem(fs); });
    }

    std::uint64_t a_ = 0, b_ = 0, c_ = 0;
};

struct damage_case {
    const char* name;
    std::function<void(filesystem&)> damage;
    const char* reported; // words of the rule broken
};

TEST_F(Check, ASoundFileSystemPasses) { EXPECT_TRUE(problems().empty()); }

TEST_F(Check, EachDamageIsReported)
{
    const std::vector<damage_case> cases = {
        {"IdsOutOfOrder", [](filesystem& fs) { std::swap(fs.files[0].id, fs.files[1].id); },
         "ids not unique and ascending"},
        {"IdNotBelowTheGeneration", [](filesystem& fs) { fs.files.back().id = fs.current_generation; },
         "not below the generation"},
        {"SharedBlocks",
         [](filesystem& fs) {
             std::vector<file_segment> s = fs.files[1].segments();
             // Moves only the start of the first extent back by three blocks, so the file claims
             // blocks in front of its own while the allocator stays as it was.
             s[0].start -= 3;
             fs.files[1].extents = make_extents(s);
         },
         "share blocks"},
        {"OutsideTheDataArea",
         [](filesystem& fs) {
             // Still 10 blocks long (20 - 10), as at creation, so only the place is wrong.
             fs.files[0].extents = make_extents({{10, 20}});
         },
         "outside the data area"},
        {"BlocksFreeInTheAllocator", [](filesystem& fs) { fs.filealloc.free(fs.files[2].segments()[0].start); },
         "is not the data area"},
        {"NoRecord", [](filesystem& fs) { fs.files[0].meta_extent = {}; }, "has no record"},
        {"RecordDiffersOnDisk", [](filesystem& fs) { fs.files[1].name = "renamed in memory only"; },
         "the record of file"},
        {"TableDiffersOnDisk", [](filesystem& fs) { fs.files.pop_back(); }, "FAT copy"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        filesystem saved = fs;
        c.damage(fs);
        const std::vector<std::string> found = problems();
        std::string all;
        for (const auto& p : found)
            all += p + "\n";
        // One damage may break several rules, so the words may stand anywhere in the joined
        // output.
        EXPECT_NE(all.find(c.reported), std::string::npos) << all;
        fs = saved;
        EXPECT_TRUE(problems().empty());
    }
}

} // namespace

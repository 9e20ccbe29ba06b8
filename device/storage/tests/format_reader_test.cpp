// The disk format as FORMAT.md writes it down is enough to read a disk: an
// independent reader written from the document alone (fs_reader.py) lists
// the files of images the file system made by random creates, deletes,
// renames, truncations and metadata changes, some cut short by a power loss
// (whole or torn), exactly as the device lists them after its own mount.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fs_helpers.hpp"

using namespace fs_test;

namespace {

// The device's listing in the reader's words.
std::string device_listing(const filesystem& fs)
{
    std::string out;
    for (const file& f : fs.get_all_files()) {
        std::string name;
        for (unsigned char c : f.name)
            name += fmt::format("{:02x}", c);
        std::string extents;
        for (const auto& e : f.segments())
            extents += fmt::format("{}{}-{}", extents.empty() ? "" : ",", e.start, e.end);
        out += fmt::format("{} {} {} {} {} {} {} {} {}\n", f.id, name.empty() ? "-" : name, f.meta.nsamples,
                           f.meta.freq, f.meta.sample_rate, f.meta.format, f.meta.atten, f.meta.monitor_in,
                           extents.empty() ? "-" : extents);
    }
    return out;
}

// The disk as an image file: sparse, blocks never written left as holes.
void write_image(const std::filesystem::path& path, std::uint32_t block_size, std::uint64_t blocks)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& [block, bytes] : fs_fake::snapshot()) {
        out.seekp(static_cast<std::streamoff>(block * block_size));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    out.close();
    // The image's length is the disk's.
    std::filesystem::resize_file(path, blocks * block_size);
}

// What the reader prints, and its exit status.
std::string run_reader(const std::filesystem::path& image, std::uint32_t block_size, int* status)
{
    const std::string command = fmt::format("python3 '{}' '{}' {}", TESSIV_FS_READER, image.string(), block_size);
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return {};
    }
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p))
        out.append(buffer.data(), n);
    const int rc = ::pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Random changes to the file system; names of any bytes.
void random_changes(filesystem& fs, std::mt19937_64& rng, int count)
{
    auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
    auto any_id = [&]() -> std::uint64_t {
        const auto all = fs.get_all_files();
        return all.empty() ? 12345 : all[pick(all.size())].id;
    };
    auto name = [&] {
        std::string s(1 + pick(pick(8) == 0 ? 700 : 20), ' ');
        for (auto& c : s)
            c = static_cast<char>(pick(256));
        return s;
    };
    for (int i = 0; i < count; ++i) {
        const std::uint64_t op = pick(100);
        if (op < 40) {
            (void)fs.create_file(name(), meta_of(pick(100000), pick(2) ? CPLX_16 : REAL_12_RAW), pick(40));
        } else if (op < 55) {
            (void)fs.delete_file(any_id());
        } else if (op < 70) {
            (void)fs.rename_file(any_id(), name());
        } else if (op < 85) {
            const std::uint64_t id = any_id();
            const file* f = fs.get_file(id);
            const std::uint64_t n = f ? file_length(f->segments()) : 0;
            (void)fs.truncate_file(id, pick(n + 1), 1 + pick(n + 1));
        } else {
            (void)fs.set_metadata(any_id(), meta_of(pick(1000000), REAL_16));
        }
    }
}

class FormatReader : public FsFixture, public testing::WithParamInterface<std::uint64_t> {
protected:
    void SetUp() override {}
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove(image_, ignored);
        FsFixture::TearDown();
    }

    std::filesystem::path image_ =
        std::filesystem::temp_directory_path() / ("tessiv-format-" + std::to_string(::getpid()) + ".img");
};

TEST_P(FormatReader, ListsTheFilesAsTheDeviceDoes)
{
    const std::uint64_t seed = GetParam();
    std::mt19937_64 rng(seed);
    const std::uint32_t B = seed % 3 == 0 ? 4096 : 512;
    const std::uint64_t blocks = kFatAreaBytes / B + 3000;
    start(B, blocks);
    fs_fake::set_max_transfer(B * (1 + static_cast<std::uint32_t>(seed % 4)));
    testing::internal::CaptureStdout();
    random_changes(fs, rng, 20 + static_cast<int>(seed % 5) * 30);
    // Every other image ends with a power cut in the next few changes,
    // whole or torn: what the cut leaves is read the same way by both.
    std::string cut;
    if (seed % 2 == 0) {
        const std::uint64_t k = 1 + rng() % 6;
        const std::optional<std::uint64_t> tear =
            rng() % 3 == 0 ? std::nullopt : std::optional<std::uint64_t>(rng() % 2);
        fs_fake::cut_power_after(k, tear);
        random_changes(fs, rng, 6);
        fs_fake::power_on();
        cut = fmt::format(", power cut after write command {}{}", k, tear ? fmt::format(" torn to {}", *tear) : "");
    }
    const int mounted = fs.init_filesystem(fs_fake::device());
    testing::internal::GetCapturedStdout();
    SCOPED_TRACE(fmt::format("seed {}, block size {}, {} files{}", seed, B, fs.get_all_files().size(), cut));
    ASSERT_NE(mounted, 0);
    expect_consistent();

    write_image(image_, B, blocks);
    int status = 0;
    const std::string read = run_reader(image_, B, &status);
    ASSERT_EQ(status, 0) << read;
    EXPECT_EQ(read, device_listing(fs));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FormatReader, testing::Range<std::uint64_t>(1, 25));

// A disk whose tables are both destroyed is left read only by both.
TEST_F(FormatReader, ADiskWithoutATableIsReadOnlyForBoth)
{
    start(512, kFatAreaBytes / 512 + 1000);
    testing::internal::CaptureStdout();
    (void)fs.create_file("gone", meta_of(1), 10);
    fs_fake::poke(0, padded(fat_image(1, {}, false)));
    fs_fake::poke(kFatCopyBytes / 512, padded(fat_image(2, {}, false)));
    const int mounted = fs.init_filesystem(fs_fake::device());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(mounted, 0);
    write_image(image_, 512, kFatAreaBytes / 512 + 1000);
    int status = 0;
    EXPECT_EQ(run_reader(image_, 512, &status), "read only\n");
    EXPECT_EQ(status, 3);
}

} // namespace

// The file system through the whole program: changes made while a download
// waits for the host go through and are there after a restart; a file being
// streamed cannot be deleted; a disk whose tables are damaged is never
// written.
#include "storage_device_fixture.hpp"

#include <fstream>

using namespace storage_device;

namespace {

class DiskFs : public StorageDevice {
protected:
    // 32 MiB of tables and 32 MiB of data: small enough to compare whole.
    knobs conf() override { return {{"ssd_capacity", "67108864"}}; }

    std::uint8_t happy(bool on) { return cmd(0x39, bytes{static_cast<std::uint8_t>(on ? 1 : 0)}).code; }

    Frame create_raw(std::uint64_t blocks, const meta24& m, const std::string& name)
    {
        bytes p;
        append(p, blocks);
        auto mb = meta_bytes(m);
        p.insert(p.end(), mb.begin(), mb.end());
        p.insert(p.end(), name.begin(), name.end());
        return cmd(0x29, p);
    }
    std::uint8_t rename(std::uint64_t id, const std::string& name)
    {
        bytes p = id_bytes(id);
        p.insert(p.end(), name.begin(), name.end());
        return cmd(0x2B, p).code;
    }
    std::uint8_t set_meta(std::uint64_t id, const meta24& m)
    {
        bytes p = id_bytes(id);
        auto mb = meta_bytes(m);
        p.insert(p.end(), mb.begin(), mb.end());
        return cmd(0x2C, p).code;
    }
    std::uint8_t remove(std::uint64_t id) { return cmd(0x2A, id_bytes(id)).code; }
    std::uint8_t truncate(std::uint64_t id, std::uint64_t start, std::uint64_t length)
    {
        bytes p = id_bytes(id);
        append(p, start);
        append(p, length);
        return cmd(0x2D, p).code;
    }
    void stream_start(std::uint64_t id, std::uint32_t count)
    {
        bytes p = id_bytes(id);
        append(p, std::uint64_t{0});
        append(p, count);
        ASSERT_EQ(cmd(0x37, p).code, 0x37);
    }

    std::vector<std::uint64_t> list()
    {
        auto r = cmd(0x28, bytes(4, 0));
        std::vector<std::uint64_t> ids;
        for (std::uint32_t i = 0; i < at<std::uint32_t>(r.payload, 4); ++i)
            ids.push_back(at<std::uint64_t>(r.payload, 8 + 8 * i));
        return ids;
    }
    // FILESYSTEM_INFO: the metadata bytes and the name.
    std::pair<bytes, std::string> info(std::uint64_t id)
    {
        auto r = cmd(0x33, id_bytes(id));
        EXPECT_EQ(r.code, 0x33);
        if (r.payload.size() < 44)
            return {};
        return {bytes(r.payload.begin(), r.payload.begin() + 24), std::string(r.payload.begin() + 44, r.payload.end())};
    }

    // Restarts the program on the same instrument and reconnects the data
    // channel.
    void restart()
    {
        ASSERT_TRUE(dev().restart()) << dev().output();
        data_ = dev().connect_data();
        ASSERT_TRUE(data_.is_open());
    }

    bytes disk_image() { return state_file("nvme.img"); }
    void patch_disk(std::uint64_t offset, const bytes& b)
    {
        std::fstream f(dev().root() / "nvme.img", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        ASSERT_TRUE(f.good());
    }
};

// A download held by HOST_HAPPINESS 0 holds up only itself: record and FAT
// writes are served between its chunks, so every change goes through and is
// there after a restart. The streamed file itself cannot be deleted or
// truncated while its blocks are being sent.
TEST_F(DiskFs, ChangesWhileADownloadWaitsForTheHostGoThroughAndARestartAgrees)
{
    const std::uint64_t chunks = 4;
    const std::uint64_t blocks = chunks * 0x40000 / B;
    const std::uint64_t s = create(blocks, {}, "streamed");
    const bytes data = pattern(blocks * B, 7);
    upload(s, 0, data, 1024);
    const meta24 m1{111, 2440000000ull, 200000000, 0, 3, 1};
    const std::uint64_t a = create(20, m1, "keep");
    const std::uint64_t d = create(20, {}, "doomed");
    const std::uint64_t t = create(20, {}, "cut");
    ASSERT_EQ(list(), (std::vector<std::uint64_t>{s, a, d, t}));
    ASSERT_TRUE(errors().empty());

    ASSERT_EQ(happy(false), 0x39);
    stream_start(s, static_cast<std::uint32_t>(blocks));
    const auto created = create_raw(10, {}, "new");
    ASSERT_EQ(created.code, 0x29);
    ASSERT_EQ(created.payload.size(), 8u);
    const std::uint64_t n = at<std::uint64_t>(created.payload, 0);
    EXPECT_EQ(rename(a, "renamed"), 0x2B);
    EXPECT_EQ(set_meta(a, meta24{5, 6, 7, 1, 2, 0}), 0x2C);
    EXPECT_EQ(remove(d), 0x2A);
    EXPECT_EQ(truncate(t, 0, 5), 0x2D);
    EXPECT_EQ(remove(s), 0x7F);
    EXPECT_EQ(truncate(s, 0, 1), 0x7F);
    auto texts = errors();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].substr(11), "FILESYSTEM_DELETE : File in use");
    EXPECT_EQ(texts[1].substr(11), "FILESYSTEM_TRUNCATE : File in use");
    const std::vector<std::uint64_t> ids{s, a, t, n};
    EXPECT_EQ(list(), ids);
    const auto info_a = info(a);
    EXPECT_EQ(info_a.second, "renamed");

    // The download goes on with the file's own bytes.
    ASSERT_EQ(happy(true), 0x39);
    bytes got;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        auto m = next({0x10, 0x11, 0x12});
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, i + 1 < chunks ? 0x10 : 0x11);
        got.insert(got.end(), m->payload.begin(), m->payload.end());
    }
    EXPECT_TRUE(got == data);

    // Every change reached the disk.
    restart();
    EXPECT_EQ(list(), ids);
    EXPECT_EQ(info(a), info_a);
    EXPECT_EQ(remove(s), 0x2A) << "the stream is over";
    EXPECT_TRUE(errors().empty());
}

// Once a download has ended its file can go.
TEST_F(DiskFs, AStreamedFileCanBeDeletedOnceTheStreamEnded)
{
    const std::uint64_t blocks = 2 * 0x40000 / B;
    const std::uint64_t s = create(blocks, {}, "s");
    ASSERT_EQ(happy(false), 0x39);
    stream_start(s, static_cast<std::uint32_t>(blocks));
    EXPECT_EQ(remove(s), 0x7F);
    ASSERT_EQ(happy(true), 0x39);
    auto m = next({0x11});
    ASSERT_TRUE(m);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::uint8_t code = 0;
    while ((code = remove(s)) != 0x2A && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(code, 0x2A);
    EXPECT_TRUE(list().empty());
    auto texts = errors();
    ASSERT_FALSE(texts.empty());
    for (const auto& t : texts)
        EXPECT_EQ(t.substr(11), "FILESYSTEM_DELETE : File in use");
}

// Both FAT copies damaged on a disk with recordings: the program does not
// take it for a new disk. It says so, lists nothing, refuses to create, and
// leaves every byte of the disk as it was.
TEST_F(DiskFs, DamagedTablesLeaveTheDiskUntouched)
{
    const std::uint64_t a = create(100, {}, "recording");
    upload(a, 0, pattern(100 * B, 9));
    create(10, {}, "second");
    dev().stop();
    // Spoil both CRCs (bytes 8..11 of each copy).
    patch_disk(8, {0xDE, 0xAD, 0xBE, 0xEF});
    patch_disk(0x1000000 + 8, {0xDE, 0xAD, 0xBE, 0xEF});
    const bytes before = disk_image();
    ASSERT_FALSE(before.empty());

    restart();
    auto texts = errors();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "init_filesystem : No valid FAT on a used disk, disk read only");
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(free_blocks(), 0u);
    const auto r = create_raw(10, {}, "new");
    EXPECT_EQ(r.code, 0x7F);
    texts = errors();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].substr(11), "FILESYSTEM_CREATE : Disk read only");
    EXPECT_TRUE(dev().wait_for_output("Both FAT copies invalid on a disk that holds data\n", 5s));

    dev().stop();
    EXPECT_TRUE(disk_image() == before) << "the damaged disk was written";
}

} // namespace

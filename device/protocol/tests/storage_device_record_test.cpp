// Recording through the whole program: RX_START on the control channel, the
// counter source in the receive ring, the file read back over the data
// channel and checked sample by sample.
#include "storage_device_fixture.hpp"

using namespace storage_device;

namespace {

// Slow enough for a loaded two-core machine, fast enough that a few MiB
// record in about a second.
class Recording : public StorageDevice {
protected:
    knobs conf() override
    {
        return {{"rx_source", "counter"}, {"sample_rate", "4e6"}, {"ssd_capacity", "268435456"}};
    }

    void start_rx(std::uint64_t id) { ASSERT_EQ(cmd(0x03, id_bytes(id)).code, 0x03); }

    // Checks that `recorded` holds consecutive counter samples. Returns the
    // number of samples checked.
    //
    // Where each recording starts: the counter's phase against the ring is
    // set when start-up resets the write address, so a single recording
    // does not show it. But every three-block group of the ring starts at
    // the same counter value modulo the group's samples (1024 at 512-byte
    // blocks; the ring length is a whole number of groups), so all
    // recordings of one run must start on the same residue.
    std::size_t expect_gap_free(const bytes& recorded)
    {
        auto s = unpack12(recorded.data(), recorded.size());
        EXPECT_FALSE(s.empty());
        if (s.empty())
            return 0;
        const unsigned group = std::min(2 * B, 4096u);   // samples in three blocks, within a cycle
        const unsigned residue = (static_cast<unsigned>(s[0]) & 0xFFF) % group;
        if (!residue_)
            residue_ = residue;
        EXPECT_EQ(residue, *residue_) << "a recording did not start at a three-block group";
        for (std::size_t i = 1; i < s.size(); ++i) {
            unsigned want = (static_cast<unsigned>(s[i - 1]) + 1) & 0xFFF;
            if ((static_cast<unsigned>(s[i]) & 0xFFF) != want) {
                ADD_FAILURE() << "gap at sample " << i << " of " << s.size() << ": "
                              << (static_cast<unsigned>(s[i]) & 0xFFF) << " after "
                              << (static_cast<unsigned>(s[i - 1]) & 0xFFF);
                return i;
            }
        }
        return s.size();
    }

    // A second, short recording, so that the start of the first one is
    // checked against it.
    void record_probe()
    {
        const std::uint64_t probe = create(3, {}, "probe");
        start_rx(probe);
        ASSERT_TRUE(next({0xA2}));
        expect_gap_free(download(probe, 0, 3));
    }

    std::optional<unsigned> residue_;
};

TEST_F(Recording, FillsTheFileGapFreeAndEndsWithItsNotice)
{
    // Three whole MiB (at 512-byte blocks), so status reports catch the
    // recording between its 1 MiB windows.
    const std::uint64_t blocks = 3 * 2048;
    const std::uint64_t id = create(blocks, {}, "rec");
    ASSERT_EQ(cmd(0x21, le32(1)).code, 0x21);   // a status report every 100 ms
    start_rx(id);

    std::vector<status_report> during;
    std::optional<DataMessage> end;
    while (!end) {
        auto m = next({0xC1, 0xA2});
        ASSERT_TRUE(m) << "no notice 0xA2";
        if (m->type == 0xA2)
            end = std::move(m);
        else
            during.push_back(parse_status(*m));
    }
    EXPECT_TRUE(end->payload.empty());
    // Before the notice: the running recording, rising in windows of at
    // least 1 MiB (only the last one may be shorter) towards its total.
    std::uint64_t last = 0;
    for (const auto& s : during) {
        if (s.rx_total == 0) {
            EXPECT_EQ(s.rx_done, 0u);   // a report from before the start
            continue;
        }
        EXPECT_EQ(s.rx_total, blocks);
        ASSERT_GE(s.rx_done, last);
        if (s.rx_done != last && s.rx_done != blocks) {
            EXPECT_GE(s.rx_done - last, 0x100000u / B) << "step from " << last << " to " << s.rx_done;
        }
        last = s.rx_done;
    }
    EXPECT_GT(last, 0u) << "no report showed the recording under way";
    // After it: both fields 0.
    auto after = next({0xC1});
    ASSERT_TRUE(after);
    EXPECT_EQ(parse_status(*after).rx_done, 0u);
    EXPECT_EQ(parse_status(*after).rx_total, 0u);
    ASSERT_EQ(cmd(0x21, le32(0)).code, 0x21);

    // nsamples: the 12-bit samples the whole file holds.
    EXPECT_EQ(metadata(id).nsamples, 2 * blocks * B / 3);
    auto recorded = download(id, 0, static_cast<std::uint32_t>(blocks));
    ASSERT_EQ(recorded.size(), blocks * B);
    EXPECT_EQ(expect_gap_free(recorded), 2 * blocks * B / 3);
    // One notice per recording.
    EXPECT_TRUE(none_of({0xA2}, 500ms));
    record_probe();
    EXPECT_TRUE(errors().empty());
}

// Two recordings one after the other into files of several extents, the
// second into a file with its own nsamples, which stays.
TEST_F(Recording, AcrossExtentsAndAgain)
{
    // Holes between small files, and the disk's tail filled up to a little
    // rest: the next files are made of holes.
    std::vector<std::uint64_t> holes;
    std::uint64_t hole_blocks = 0;
    for (std::uint64_t i = 0; i < 8; ++i) {
        holes.push_back(create(1001 + i, {}, "hole"));
        hole_blocks += 1001 + i;
        create(1, {}, "keep");
    }
    for (auto h : holes)
        ASSERT_EQ(cmd(0x2A, id_bytes(h)).code, 0x2A);
    ASSERT_NE(create(free_blocks() - hole_blocks - 300, {}, "filler"), 0u);

    meta24 preset;
    preset.nsamples = 12345;
    const std::uint64_t blocks = 3001;   // not a whole number of groups
    const std::uint64_t a = create(blocks, {}, "a");
    const std::uint64_t b = create(blocks, preset, "b");
    for (std::uint64_t id : {a, b}) {
        SCOPED_TRACE(testing::Message() << "file " << id);
        auto info = cmd(0x33, id_bytes(id));
        ASSERT_EQ(info.code, 0x33);
        EXPECT_GT(at<std::uint32_t>(info.payload, 32), 1u) << "one extent only";
        start_rx(id);
        ASSERT_TRUE(next({0xA2}));
        auto recorded = download(id, 0, static_cast<std::uint32_t>(blocks));
        EXPECT_EQ(expect_gap_free(recorded), 2 * blocks * B / 3);
    }
    EXPECT_EQ(metadata(a).nsamples, 2 * blocks * B / 3);
    EXPECT_EQ(metadata(b).nsamples, 12345u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(Recording, CancelEndsItEarlyWithOneNotice)
{
    const std::uint64_t blocks = 400000;   // 200 MB: most of a minute at this rate
    const std::uint64_t id = create(blocks, {}, "long");
    ASSERT_EQ(cmd(0x21, le32(1)).code, 0x21);
    start_rx(id);
    std::uint64_t done = 0;
    while (done == 0) {
        auto m = next({0xC1, 0xA2});
        ASSERT_TRUE(m);
        ASSERT_EQ(m->type, 0xC1) << "ended before the cancel";
        done = parse_status(*m).rx_done;
        if (done) {
            EXPECT_EQ(parse_status(*m).rx_total, blocks);
        }
    }
    ASSERT_EQ(cmd(0x05).code, 0x05);
    auto end = next({0xA2});
    ASSERT_TRUE(end);
    auto after = next({0xC1});
    ASSERT_TRUE(after);
    EXPECT_EQ(parse_status(*after).rx_done, 0u);
    EXPECT_EQ(parse_status(*after).rx_total, 0u);
    ASSERT_EQ(cmd(0x21, le32(0)).code, 0x21);
    EXPECT_TRUE(none_of({0xA2}, 500ms));

    // What was recorded before the cancel is gap-free.
    auto recorded = download(id, 0, static_cast<std::uint32_t>(done));
    EXPECT_EQ(expect_gap_free(recorded), 2 * done * B / 3);
    // The file's last writes and the Flush complete after the notice; then
    // it is no longer in use.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uint8_t code = 0;
    while ((code = cmd(0x2A, id_bytes(id)).code) != 0x2A && std::chrono::steady_clock::now() < deadline) {
        for (const auto& text : errors())
            EXPECT_EQ(text.substr(11), "FILESYSTEM_DELETE : File in use");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(code, 0x2A);
    record_probe();
    EXPECT_TRUE(errors().empty());
}

// A disk of 4096-byte blocks: the receive ring is not a whole number of them
// (16 383.75), so one block of each lap spans the ring's end. A recording
// longer than the ring must still reach its end, gap-free across the wrap.
class Recording4096 : public Recording {
protected:
    knobs conf() override
    {
        return {{"rx_source", "counter"},
                {"sample_rate", "8e6"},
                {"ssd_block_size", "4096"},
                {"ssd_capacity", "536870912"}};
    }
};

TEST_F(Recording4096, LongerThanTheRingEndsWithItsNoticeGapFree)
{
    ASSERT_EQ(B, 4096u);
    const std::uint64_t blocks = (100u << 20) / B;   // 100 MiB: the ring is 64 MiB
    const std::uint64_t id = create(blocks, {}, "long");
    start_rx(id);
    ASSERT_TRUE(next({0xA2}, 120s)) << "no notice 0xA2";
    auto recorded = download(id, 0, static_cast<std::uint32_t>(blocks));
    ASSERT_EQ(recorded.size(), blocks * B);
    EXPECT_EQ(expect_gap_free(recorded), 2 * blocks * B / 3);
    EXPECT_TRUE(none_of({0xA2}, 300ms));
    EXPECT_TRUE(errors().empty());
}

// A file without extents records nothing and still ends with its notice.
TEST_F(Recording, EmptyFileEndsAtOnce)
{
    const std::uint64_t id = create(0, {}, "empty");
    start_rx(id);
    EXPECT_TRUE(next({0xA2}));
    EXPECT_EQ(metadata(id).nsamples, 0u);
    EXPECT_TRUE(errors().empty());
}

} // namespace

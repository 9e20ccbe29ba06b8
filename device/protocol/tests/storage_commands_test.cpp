// Storage commands end to end: Tessiv30App on a fresh emulated instrument
// with its emulated SSD, driven over the launcher's socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage_device_fixture.hpp"
#include "testkit/device.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessiv::testkit;

using storage_device::append;
using storage_device::at;
using storage_device::meta24;
using storage_device::meta_bytes;

// The reply to 0x33 taken apart: 24 bytes of metadata, the 64-bit length at 24, three 32-bit
// numbers at 32, 36 and 40, and the name from 44 on.
struct info {
    bytes meta;
    // In blocks, not bytes.
    std::uint64_t length;
    std::uint32_t extents, last, name_length;
    std::string name;
};

// Every test gets its own freshly started instrument, so ids and free space start from the same
// state. The block size is asked for and not assumed, and the tests derive their sizes from it.
class StorageCommands : public testing::Test {
protected:
    void SetUp() override
    {
        Options o;
        o.program = TESSIV30APP;
        o.transaction_id = "-7";
        // The receive ring fills at a rate a loaded CI machine keeps up with.
        o.conf = {{"sample_rate", "4e6"}};
        dev_.emplace(o);
        ASSERT_TRUE(dev_->start()) << dev_->output();
        // The 20 bytes are the total blocks at 0, the free blocks at 8 and the block size at 16.
        // free_blocks() reads the middle one from the same command.
        auto d = cmd(0x32);
        ASSERT_EQ(d.code, 0x32);
        ASSERT_EQ(d.payload.size(), 20u);
        total_ = at<std::uint64_t>(d.payload, 0);
        block_ = at<std::uint32_t>(d.payload, 16);
    }

    Device& dev() { return *dev_; }

    // One command and its reply. Without a reply the check fails and a frame with code 0 comes
    // back, so callers can go on comparing codes without testing for null.
    Frame cmd(std::uint8_t code, const bytes& payload = {})
    {
        auto r = dev_->command(code, payload);
        EXPECT_TRUE(r) << "no reply to " << int(code);
        if (!r)
            return Frame{0, 0, {}, false};
        // The repeated tag ties the reply to this request and not to an earlier one.
        EXPECT_EQ(r->tag, dev_->last_tag());
        return *r;
    }

    // The payload is the size in blocks (8 bytes), the metadata (24) and the name without a
    // terminator. It expects success; refused creates are sent through cmd() directly.
    std::uint64_t create(std::uint64_t blocks, const meta24& m, const std::string& name)
    {
        bytes p;
        append(p, blocks);
        auto mb = meta_bytes(m);
        p.insert(p.end(), mb.begin(), mb.end());
        p.insert(p.end(), name.begin(), name.end());
        auto r = cmd(0x29, p);
        EXPECT_EQ(r.code, 0x29);
        EXPECT_EQ(r.payload.size(), 8u);
        return at<std::uint64_t>(r.payload, 0);
    }

    std::uint64_t free_blocks()
    {
        auto r = cmd(0x32);
        return at<std::uint64_t>(r.payload, 8);
    }

    // Gives nullopt for any code other than the command's own, which is how the tests see that a
    // file is gone.
    std::optional<info> file_info(std::uint64_t id)
    {
        bytes p;
        append(p, id);
        auto r = cmd(0x33, p);
        if (r.code != 0x33)
            return std::nullopt;
        info i;
        // Clipped to the payload, so a short reply fails the checks instead of being read past its
        // end.
        i.meta.assign(r.payload.begin(), r.payload.begin() + std::min<std::size_t>(24, r.payload.size()));
        i.length = at<std::uint64_t>(r.payload, 24);
        i.extents = at<std::uint32_t>(r.payload, 32);
        i.last = at<std::uint32_t>(r.payload, 36);
        i.name_length = at<std::uint32_t>(r.payload, 40);
        if (r.payload.size() >= 44)
            i.name.assign(r.payload.begin() + 44, r.payload.end());
        // 24 + 8 + 3 * 4 = 44 bytes come before the name, and nothing may follow it.
        EXPECT_EQ(r.payload.size(), 44u + i.name_length);
        return i;
    }

    // from is a position in the list and not a file id. total receives the number of all files,
    // however many ids this page holds.
    std::vector<std::uint64_t> list(std::uint32_t from, std::uint32_t* total = nullptr)
    {
        auto r = cmd(0x28, le32(from));
        EXPECT_EQ(r.code, 0x28);
        std::uint32_t n = at<std::uint32_t>(r.payload, 4);
        if (total)
            *total = at<std::uint32_t>(r.payload, 0);
        // Two 32-bit counts, then 8 bytes for each id.
        EXPECT_EQ(r.payload.size(), 8u + 8u * n);
        std::vector<std::uint64_t> ids;
        for (std::uint32_t i = 0; i < n; ++i)
            ids.push_back(at<std::uint64_t>(r.payload, 8 + 8 * i));
        return ids;
    }

    // Every queued error text, oldest first.
    std::vector<std::string> errors() { return read_errors(*dev_); }

    // Does not check the reply code itself, because some callers poll with it. A refused read
    // comes back as an empty payload; pass code to tell the two apart.
    bytes read_blocks(std::uint64_t id, std::uint64_t first, std::uint32_t count, std::uint8_t* code = nullptr)
    {
        bytes p;
        append(p, id);
        append(p, first);
        // 8 + 8 + 4 = 20 bytes; one byte less is refused, as the table of bad requests shows.
        append(p, count);
        auto r = cmd(0x34, p);
        if (code)
            *code = r.code;
        return r.payload;
    }

    std::optional<Device> dev_;
    std::uint64_t total_ = 0;
    std::uint32_t block_ = 0;
};

TEST_F(StorageCommands, BadRequestsFailWithTheirTexts)
{
    const std::uint64_t id = create(10, {}, "x");
    struct bad {
        std::uint8_t code;
        bytes payload;
        const char* text; // nullptr: fails without a message
    };
    auto zeros = [](std::size_t n) { return bytes(n, 0); };
    auto with_id = [](std::uint64_t v, std::size_t n) {
        bytes b;
        append(b, v);
        b.resize(n, 0);
        return b;
    };
    const std::uint64_t unknown = 999;
    std::vector<bad> cases = {
        {0x03, zeros(7), "RX_START : Incorrect payload length"},
        {0x03, with_id(unknown, 8), "RX_START : Invalid file"},
        {0x04, zeros(23), "TX_START : Incorrect payload length"},
        {0x04, with_id(unknown, 24), "TX_START : Invalid file"},
        {0x05, zeros(1), "RX_CANCEL : Incorrect payload length"},
        {0x06, zeros(1), "TX_CANCEL : Incorrect payload length"},
        {0x28, zeros(3), "FILESYSTEM_LIST : Incorrect payload length"},
        {0x29, zeros(32), "FILESYSTEM_CREATE : Incorrect payload length"},
        {0x2A, zeros(9), "FILESYSTEM_DELETE : Incorrect payload length"},
        {0x2B, zeros(8), "FILESYSTEM_RENAME : Incorrect payload length"},
        {0x2C, zeros(31), "FILESYSTEM_METADATA : Incorrect payload length"},
        {0x2D, zeros(25), "FILESYSTEM_TRUNCATE : Incorrect payload length"},
        {0x32, zeros(1), "DISK_INFO : Incorrect payload length"},
        {0x3A, zeros(1), "DISK_ERRORS : Incorrect payload length"},
        {0x33, zeros(9), "FILESYSTEM_LIST : Incorrect payload length"},
        {0x33, with_id(unknown, 8), nullptr},
        {0x34, zeros(19), "FILE_READ : Incorrect payload length"},
        {0x35, zeros(15), "FILE_WRITE : Incorrect payload length"},
        {0x35, with_id(id, 16 + block_ + 1), "FILE_WRITE : Incorrect payload length"},
        {0x35, with_id(unknown, 16), nullptr},
        {0x37, zeros(21), "FILE_READ_ASYNC : Incorrect payload"},
        {0x37, with_id(unknown, 20), nullptr},
        {0x38, zeros(1), "FILE_READ_ASYNC_CANCEL : Incorrect payload"},
    };
    // FILE_READ of 65536 bytes or more.
    bytes big = with_id(id, 16);
    append(big, static_cast<std::uint32_t>(65536 / block_));
    cases.push_back({0x34, big, "FILE_READ : Incorrect payload length"});

    ASSERT_TRUE(errors().empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " length " << c.payload.size());
        auto r = cmd(c.code, c.payload);
        EXPECT_EQ(r.code, 0x7F);
        EXPECT_TRUE(r.payload.empty());
        auto texts = errors();
        if (c.text == nullptr) {
            EXPECT_TRUE(texts.empty());
        } else {
            ASSERT_EQ(texts.size(), 1u);
            // "XXXXXXXX : " stamp, then the text.
            EXPECT_EQ(texts[0].substr(11), c.text);
            char code[3];
            std::snprintf(code, sizeof code, "%02X", c.code);
            EXPECT_EQ(texts[0].substr(6, 2), code);
        }
    }
}

TEST_F(StorageCommands, FileOperations)
{
    const std::uint64_t free0 = free_blocks();
    EXPECT_GT(total_, free0);
    EXPECT_TRUE(block_ == 512 || block_ == 4096);
    uint32_t total = 99;
    EXPECT_TRUE(list(0, &total).empty());
    EXPECT_EQ(total, 0u);

    // A sound disk: no transfer has failed.
    const Frame failures = cmd(0x3A);
    EXPECT_EQ(failures.code, 0x3A);
    ASSERT_EQ(failures.payload.size(), 8u);
    EXPECT_EQ(at<std::uint64_t>(failures.payload, 0), 0u);

    meta24 m{1000, 2440000000ull, 200000000, 2, 5, 1};
    const std::uint64_t a = create(30, m, "a"); // 33 bytes: one-character name
    EXPECT_EQ(a, 0u);                           // first file of a fresh disk
    const std::uint64_t b = create(7, {}, std::string(300, 'b'));
    EXPECT_EQ(free_blocks(), free0 - 30 - 1 - 7 - (48 + 16 + 300 + block_ - 1) / block_);

    auto ia = file_info(a);
    ASSERT_TRUE(ia);
    EXPECT_EQ(ia->meta, meta_bytes(m));
    EXPECT_EQ(ia->length, 30u);
    EXPECT_EQ(ia->extents, 1u);
    EXPECT_EQ(ia->last, 30u);
    EXPECT_EQ(ia->name, "a");
    EXPECT_TRUE(dev().wait_for_output("File: 1 a\n", 5s));

    // Rename, metadata (extra bytes ignored), truncate.
    bytes p;
    append(p, b);
    for (char ch : std::string("renamed"))
        p.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(cmd(0x2B, p).code, 0x2B);
    meta24 m2{5, 6, 7, 5, 3, 0};
    p.clear();
    append(p, a);
    auto mb = meta_bytes(m2);
    p.insert(p.end(), mb.begin(), mb.end());
    p.resize(40, 0xEE);
    EXPECT_EQ(cmd(0x2C, p).code, 0x2C);
    p.clear();
    append(p, a);
    append(p, std::uint64_t{10});
    append(p, std::uint64_t{5});
    EXPECT_EQ(cmd(0x2D, p).code, 0x2D);

    ia = file_info(a);
    ASSERT_TRUE(ia);
    EXPECT_EQ(ia->meta, meta_bytes(m2));
    EXPECT_EQ(ia->length, 5u);
    EXPECT_EQ(file_info(b)->name, "renamed");
    EXPECT_EQ(list(0), (std::vector<std::uint64_t>{a, b}));
    EXPECT_EQ(list(1), (std::vector<std::uint64_t>{b}));
    EXPECT_TRUE(list(2, &total).empty());
    EXPECT_EQ(total, 2u);

    // Truncate to 0 deletes; delete of an unknown id is not a failure.
    p.clear();
    append(p, a);
    append(p, std::uint64_t{0});
    append(p, std::uint64_t{0});
    EXPECT_EQ(cmd(0x2D, p).code, 0x2D);
    p.clear();
    append(p, std::uint64_t{12345});
    EXPECT_EQ(cmd(0x2A, p).code, 0x2A);
    p.clear();
    append(p, b);
    EXPECT_EQ(cmd(0x2A, p).code, 0x2A);
    EXPECT_TRUE(list(0).empty());
    EXPECT_EQ(free_blocks(), free0);

    EXPECT_TRUE(errors().empty());

    // A refused create is a failure reply saying why, never id 0 (which is
    // a real file's id), and leaves nothing behind.
    struct refusal {
        std::uint64_t blocks;
        const char* text;
    };
    for (const refusal& c : {refusal{free0 + 1, "FILESYSTEM_CREATE : No space"},
                             refusal{free0, "FILESYSTEM_CREATE : No space for metadata"}}) {
        SCOPED_TRACE(c.text);
        bytes q;
        append(q, c.blocks);
        auto mq = meta_bytes({});
        q.insert(q.end(), mq.begin(), mq.end());
        q.push_back('h');
        auto r = cmd(0x29, q);
        EXPECT_EQ(r.code, 0x7F);
        EXPECT_TRUE(r.payload.empty());
        auto texts = errors();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].substr(11), c.text);
        EXPECT_EQ(texts[0].substr(6, 2), "29");
        EXPECT_TRUE(list(0, &total).empty());
        EXPECT_EQ(total, 0u);
        EXPECT_EQ(free_blocks(), free0);
    }
}

TEST_F(StorageCommands, WriteThenReadBlocks)
{
    // The most whole blocks below 64 KiB: 127 of 512 bytes or 15 of 4096. The file is three blocks
    // longer, so a read of this size from block 0 stays inside it.
    const std::uint32_t max_blocks = 65535 / block_;
    const std::uint64_t id = create(max_blocks + 3, {}, "rw");
    bytes data(3 * block_);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    bytes p;
    append(p, id);
    // The write starts at block 2 and so covers blocks 2 to 4.
    append(p, std::uint64_t{2});
    p.insert(p.end(), data.begin(), data.end());
    EXPECT_EQ(cmd(0x35, p).code, 0x35);
    // Exactly 16 bytes: nothing to write, accepted.
    p.resize(16);
    EXPECT_EQ(cmd(0x35, p).code, 0x35);

    // The write reply confirms acceptance only: read until it has landed.
    bytes got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        // Until the write has landed a read may succeed with other contents, so the data is
        // compared and not the reply code.
        got = read_blocks(id, 2, 3);
        if (got == data)
            break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(got, data);

    // The largest read below 64 KiB, across the written blocks.
    std::uint8_t code = 0;
    bytes all = read_blocks(id, 0, max_blocks, &code);
    EXPECT_EQ(code, 0x34);
    ASSERT_EQ(all.size(), std::size_t(max_blocks) * block_);
    // The data starts two blocks into a read from block 0.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin() + 2 * block_));
    EXPECT_TRUE(errors().empty());
}

// A streamed download of written blocks arrives on the data channel as one
// last-chunk message carrying them at its start.
TEST_F(StorageCommands, StreamedDownloadCarriesTheBlocks)
{
    const std::uint64_t id = create(20, {}, "stream");
    bytes data(4 * block_);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    bytes p;
    append(p, id);
    append(p, std::uint64_t{6});
    p.insert(p.end(), data.begin(), data.end());
    EXPECT_EQ(cmd(0x35, p).code, 0x35);
    // The write has landed once a block read sees it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Running out of time is not reported here; the comparison of the download at the end would
    // show it.
    while (read_blocks(id, 6, 4) != data && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);

    auto stream = dev().connect_data();
    ASSERT_TRUE(stream.is_open());
    // Messages sent before the device has taken the connection are lost:
    // wait for a status report first.
    EXPECT_EQ(cmd(0x21, le32(1)).code, 0x21);
    // Any message will do: it proves that the device has taken the connection.
    ASSERT_TRUE(stream.read_data(10000ms));
    // Reports are switched off again; one still on its way is skipped by type further down.
    EXPECT_EQ(cmd(0x21, le32(0)).code, 0x21);
    bytes q;
    append(q, id);
    append(q, std::uint64_t{6});
    append(q, std::uint32_t{4});
    EXPECT_EQ(cmd(0x37, q).code, 0x37);
    std::optional<DataMessage> last;
    deadline = std::chrono::steady_clock::now() + 20s;
    while (!last && std::chrono::steady_clock::now() < deadline) {
        auto m = stream.read_data(1000ms);
        // Takes 0x10 as well, so a first chunk that is not the last one fails the type check
        // instead of being skipped.
        if (m && (m->type == 0x10 || m->type == 0x11))
            last = std::move(m);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->type, 0x11);
    // The message may be longer than the blocks asked for; only its start is compared.
    ASSERT_GE(last->payload.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), last->payload.begin()));
    EXPECT_TRUE(errors().empty());
}

// The list comes in pages of at most 8000 ids.
TEST_F(StorageCommands, ListPages)
{
    // One full page and three more.
    constexpr std::uint32_t kFiles = 8003;
    std::vector<std::uint64_t> ids;
    // Files of zero blocks are valid and still get an id, and the same name may be used for all of
    // them.
    for (std::uint32_t i = 0; i < kFiles; ++i)
        ids.push_back(create(0, {}, "n"));
    std::uint32_t total = 0;
    auto first = list(0, &total);
    // The total counts every file even though the page stops at 8000.
    EXPECT_EQ(total, kFiles);
    ASSERT_EQ(first.size(), 8000u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), ids.begin()));
    auto second = list(8000);
    // The second page picks up at position 8000 with the remaining three ids, none repeated or
    // lost.
    EXPECT_EQ(second, std::vector<std::uint64_t>(ids.begin() + 8000, ids.end()));
    EXPECT_TRUE(list(kFiles, &total).empty());
    EXPECT_EQ(total, kFiles);
    auto d = cmd(0x28, le32(0));
    // 64008 bytes, the size of a full page.
    EXPECT_EQ(d.payload.size(), 8u + 8u * 8000u);
}

// RX_START stamps the file with the port and attenuation in force before the
// recording is queued; the recording itself is the engine's.
TEST_F(StorageCommands, RecordStampsPortAndAttenuation)
{
    // Three blocks fill quickly, so the recording ends by itself within the test.
    const std::uint64_t id = create(3, {}, "rec");
    // Connected before the recording starts, so the notice of its end is not missed.
    auto data = dev().connect_data();
    ASSERT_TRUE(data.is_open());
    EXPECT_EQ(cmd(0x01, bytes{1, 17}).code, 0x01); // Monitor In, 8.5 dB
    bytes p;
    append(p, id);
    EXPECT_EQ(cmd(0x03, p).code, 0x03);
    // The recording ends at the file's end with notice 0xA2.
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto msg = data.read_data(1000ms);
        // Other messages are passed over, and a read that times out leaves ended false.
        ended = msg && msg->type == 0xA2;
    }
    EXPECT_TRUE(ended);
    auto i = file_info(id);
    ASSERT_TRUE(i);
    // Two samples are packed in three bytes, so three blocks of 512 hold 1024 samples and three of
    // 4096 hold 8192.
    EXPECT_EQ(at<std::uint64_t>(i->meta, 0), 2ull * 3 * block_ / 3); // 1024 at 512-byte blocks
    // Byte 22 is the attenuation in half-dB steps and byte 23 the port, the reverse of their order
    // in command 0x01.
    EXPECT_EQ(i->meta[22], 17);
    EXPECT_EQ(i->meta[23], 1);

    // Same port and attenuation: no metadata write, so no new generation
    // (the next file's id shows the generation).
    const std::uint64_t probe1 = create(1, {}, "p1");
    EXPECT_EQ(cmd(0x03, p).code, 0x03);
    const std::uint64_t probe2 = create(1, {}, "p2");
    // Ids follow the generation, so a difference of one means that only the create itself changed
    // the file system.
    EXPECT_EQ(probe2, probe1 + 1);

    // Another port: stamped again, nsamples kept.
    EXPECT_EQ(cmd(0x01, bytes{0, 5}).code, 0x01);
    EXPECT_EQ(cmd(0x03, p).code, 0x03);
    i = file_info(id);
    EXPECT_EQ(at<std::uint64_t>(i->meta, 0), 2ull * 3 * block_ / 3);
    EXPECT_EQ(i->meta[22], 5);
    EXPECT_EQ(i->meta[23], 0);
    // One step for the new stamp and one for this create.
    EXPECT_EQ(create(1, {}, "p3"), probe2 + 2);
    // Stops the recording started last, which nothing above waits for.
    EXPECT_EQ(cmd(0x05).code, 0x05);

    // The file's correction record is the one of its port and attenuation.
    auto fir = cmd(0x36, p);
    EXPECT_EQ(fir.code, 0x36);
    EXPECT_EQ(fir.payload.size(), 84u);
    // Asks for the record directly by port 0 and attenuation 5, the values just stamped on the
    // file.
    auto direct = cmd(0x3C, bytes{0, 5});
    EXPECT_EQ(direct.code, 0x3C);
    EXPECT_EQ(direct.payload, fir.payload);
    EXPECT_TRUE(errors().empty());
}

TEST_F(StorageCommands, CorrectionRecordQueries)
{
    // 63 is the highest attenuation step accepted; 64 on the same port is refused.
    EXPECT_EQ(cmd(0x3C, bytes{1, 63}).payload.size(), 84u);
    EXPECT_EQ(cmd(0x3C, bytes{1, 64}).code, 0x7F);
    EXPECT_EQ(cmd(0x3C, bytes{1}).code, 0x7F);
    bytes unknown;
    append(unknown, std::uint64_t{77});
    EXPECT_EQ(cmd(0x36, unknown).code, 0x7F); // no message
    EXPECT_EQ(cmd(0x36, bytes(9, 0)).code, 0x7F);
    auto texts = errors();
    // Four requests failed but only three texts are queued, because the unknown file fails
    // silently. The order is that of the requests.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].substr(11), "GET_FIR : Incorrect arguments");
    EXPECT_EQ(texts[1].substr(11), "GET_FIR : Incorrect arguments");
    EXPECT_EQ(texts[2].substr(11), "FILE_FIR : Incorrect payload length");
}

// The running recording reads the file's extent list in place: the file can
// be neither deleted nor truncated until the recording has ended.
TEST_F(StorageCommands, FileInUseByARecordingStays)
{
    // Large enough not to fill up during the test: 2 GB at 512-byte blocks, over five minutes at 4
    // million samples of 12 bits a second.
    const std::uint64_t id = create(4000000, {}, "long");
    bytes p;
    append(p, id);
    EXPECT_EQ(cmd(0x03, p).code, 0x03);
    EXPECT_EQ(cmd(0x2A, p).code, 0x7F);
    // A copy, so that p stays the bare id the later deletes need.
    bytes t = p;
    append(t, std::uint64_t{0});
    // A non-zero length, because truncating to 0 would take the path of a delete.
    append(t, std::uint64_t{1});
    EXPECT_EQ(cmd(0x2D, t).code, 0x7F);
    auto texts = errors();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].substr(11), "FILESYSTEM_DELETE : File in use");
    EXPECT_EQ(texts[1].substr(11), "FILESYSTEM_TRUNCATE : File in use");
    // The refused commands must have left the file in place.
    ASSERT_TRUE(file_info(id));

    // The reply does not mean that the recording has ended, so the delete is repeated until it is
    // accepted.
    EXPECT_EQ(cmd(0x05).code, 0x05);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uint8_t code = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each refused try queues another error text, which is why the errors are not checked
        // after this loop.
        code = cmd(0x2A, p).code;
        if (code == 0x2A)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(code, 0x2A);
    // file_info gives nullopt once the file is gone.
    EXPECT_FALSE(file_info(id));
}

TEST_F(StorageCommands, PlaybackOfAnUnplayableFormatIsStillAccepted)
{
    meta24 m{100, 0, 0, 3, 0, 0};
    const std::uint64_t id = create(3, m, "fmt3");
    bytes p;
    append(p, id);
    append(p, std::uint64_t{0});
    // Id and two 64-bit numbers, the 24 bytes that 0x04 requires.
    append(p, std::uint64_t{10});
    EXPECT_EQ(cmd(0x04, p).code, 0x04);
    // The reply only says that the command was accepted, so the program's own output is awaited as
    // proof that playback was reached.
    EXPECT_TRUE(dev().wait_for_output("TX start: 3\n", 5s));
    EXPECT_EQ(cmd(0x06).code, 0x06);
    // No recording and no streamed read was started in this test, yet both cancels succeed:
    // cancelling with nothing running is not an error.
    EXPECT_EQ(cmd(0x05).code, 0x05);
    EXPECT_EQ(cmd(0x38).code, 0x38);
    EXPECT_TRUE(errors().empty());
}

} // namespace

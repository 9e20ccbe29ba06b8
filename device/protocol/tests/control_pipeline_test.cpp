// Requests pipelined on the control channel: the host sends many before it
// reads any reply. Every request is answered once, in order, with its tag;
// replies that no longer fit into the stream wait for room and arrive whole.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "storage_device_fixture.hpp"

using namespace storage_device;

namespace {

// DoTime (4-byte reply) mixed with a code the table lacks (0x7F, empty) and
// an extended-form echo of the env period, in one write.
class Pipelined : public ::testing::TestWithParam<bool> {};

TEST_P(Pipelined, ManyRequestsInOneWriteAreAnsweredInOrder)
{
    Options o;
    o.program = TESSIV30APP;
    o.usb = GetParam();
    o.transaction_id = o.usb ? "7" : "-7";
    Device dev(o);
    ASSERT_TRUE(dev.start()) << dev.output();

    constexpr int kRequests = 600;
    auto code_of = [](int i) -> std::uint8_t { return i % 7 == 3 ? 0x20 : i % 11 == 5 ? 0x21 : 0x8F; };
    bytes stream;
    for (int i = 0; i < kRequests; ++i) {
        const auto tag = static_cast<std::uint8_t>(i);
        const bytes f =
            code_of(i) == 0x21 ? make_frame(0x21, tag, le32(100 + i % 50), true) : make_frame(code_of(i), tag);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(dev.send_raw(stream));
    for (int i = 0; i < kRequests; ++i) {
        auto r = dev.read_reply(20s);
        ASSERT_TRUE(r) << "no reply " << i;
        ASSERT_EQ(r->tag, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(r->trailer_ok);
        const std::uint8_t code = code_of(i);
        if (code == 0x20) {
            EXPECT_EQ(r->code, 0x7F);
            EXPECT_TRUE(r->payload.empty());
        } else if (code == 0x21) {
            EXPECT_EQ(r->code, 0x21);
            EXPECT_EQ(r->payload, le32(100 + i % 50));
        } else {
            EXPECT_EQ(r->code, 0x8F);
            EXPECT_EQ(r->payload.size(), 4u);
        }
    }
    EXPECT_TRUE(dev.control().quiet_for(200ms)) << "one reply per request";
}

INSTANTIATE_TEST_SUITE_P(Streams, Pipelined, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "usb" : "native"); });

// FILE_READ replies of nearly 64 KiB, many more than the native stream holds
// while the host reads none: the device waits for room part way through a
// reply, and every reply arrives whole, in order, with the file's bytes.
class Backpressure : public StorageDevice {
protected:
    knobs conf() override { return {{"ssd_capacity", "268435456"}}; }
};

TEST_F(Backpressure, RepliesLargerThanTheStreamHoldsArriveWhole)
{
    const std::uint32_t per_read = 65535 / B;
    constexpr int kReads = 48;
    const std::uint64_t blocks = std::uint64_t(per_read) * 4;
    const std::uint64_t id = create(blocks, {}, "bp");
    const bytes data = pattern(blocks * B, 3);
    upload(id, 0, data);

    bytes stream;
    for (int i = 0; i < kReads; ++i) {
        bytes p;
        append(p, id);
        append(p, std::uint64_t(i % 4) * per_read);
        append(p, per_read);
        const bytes f = make_frame(0x34, static_cast<std::uint8_t>(i), p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(dev().send_raw(stream));
    // Let the replies pile up unread until the stream holds what the
    // device's end may send ahead (its send buffer, sized as ours): from then
    // on the device waits for room. Whatever the timing, what is checked
    // below holds.
    const int fd = dev().control().fd();
    int room = 0;
    socklen_t len = sizeof room;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &len), 0);
    ASSERT_LT(std::size_t(room), kReads * per_read * B) << "the replies must not fit at once";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int queued = 0; queued < room && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
        if (::ioctl(fd, FIONREAD, &queued) != 0)
            break;
    }
    for (int i = 0; i < kReads; ++i) {
        auto r = dev().read_reply(20s);
        ASSERT_TRUE(r) << "no reply " << i;
        ASSERT_EQ(r->code, 0x34);
        ASSERT_EQ(r->tag, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(r->trailer_ok);
        const auto first = data.begin() + std::ptrdiff_t(std::size_t(i % 4) * per_read * B);
        ASSERT_TRUE(r->payload == bytes(first, first + std::ptrdiff_t(per_read * B))) << "reply " << i;
    }
}

} // namespace

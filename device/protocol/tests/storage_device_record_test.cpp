#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "testkit/device.hpp"

namespace {
using namespace std::chrono_literals;
using namespace tessiv::testkit;

template <typename T> void append(bytes& b, T v)
{
    std::uint8_t raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    b.insert(b.end(), raw, raw + sizeof v);
}

TEST(StorageDeviceDiag, OldRecordTest)
{
    Options o;
    o.program = TESSIV30APP;
    Device dev(o);
    ASSERT_TRUE(dev.start());
    bytes c;
    append(c, std::uint64_t{3});
    c.resize(8 + 24, 0);
    c.push_back('r');
    auto r = dev.command(0x29, c);
    ASSERT_TRUE(r);
    bytes p(r->payload.begin(), r->payload.begin() + 8);
    auto data = dev.connect_data();
    ASSERT_TRUE(data.is_open());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(dev.command(0x03, p)->code, 0x03);
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto msg = data.read_data(1000ms);
        if (msg)
            std::cerr << "msg " << int(msg->type) << "\n";
        if (msg && msg->type == 0xA2)
            ended = true;
    }
    std::cerr << "ms " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count() << "\n";
    std::cerr << dev.output();
    EXPECT_TRUE(ended);
}
} // namespace

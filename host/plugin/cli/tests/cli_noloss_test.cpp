// Nothing is lost while streamcask says it succeeded: uploads to a slow disk
// with the device program ended right after them hold every byte, and an
// upload that is interrupted on either side (the PC program killed, the USB
// cable pulled) leaves NAME.partial, never a complete-looking NAME.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>

#include "host_testkit/cli_fixture.hpp"
#include "linklib/usb_port.hpp"

namespace {

using namespace clitest;

#define EXPECT_RUN(result, code)                                                                                       \
    do {                                                                                                               \
        const Result& run_ = (result);                                                                                 \
        EXPECT_EQ(run_.status, code) << "stdout: " << run_.out << "\nstderr: " << run_.err;                          \
    } while (0)

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Bytes randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// The names ls --json lists, over `instrument` when given.
std::vector<std::string> names(const Bench& bench, const std::vector<std::string>& instrument = {})
{
    std::vector<std::string> args = instrument;
    args.insert(args.end(), {"--keep", "ls", "--json"});
    const Result r = bench.run(args);
    EXPECT_RUN(r, 0);
    std::vector<std::string> out;
    for (const auto& v : json(r.out).array()) out.push_back(v.toObject()["name"].toString().toStdString());
    return out;
}

bool listed(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Uploads of awkward sizes to a slow disk (every write command takes 40 ms, so
// that the last upload's writes keep it busy for 2.5 s), each command
// ending the device program right after its upload: what was reported
// uploaded is on the disk, byte for byte.
TEST(NoLoss, UploadsToASlowDiskHoldEveryByteAfterTheProgramEnds)
{
    Bench bench({"ssd_write_delay_us=40000"});
    const std::size_t sizes[] = {2, 65022, 3 * 65024 + 2, 4000002};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes data = randomBytes(size, static_cast<unsigned>(size));
        const std::string name = "up" + std::to_string(size);
        const fs::path in = bench.path(name);
        writeBytes(in, data);
        const Result up = bench.run({"upload", in.string(), name, "--format", "16"});
        EXPECT_RUN(up, 0);
        EXPECT_TRUE(contains(up.out, "Uploaded ")) << up.out;
    }
    const auto list = names(bench);
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "up" + std::to_string(size);
        EXPECT_TRUE(listed(list, name));
        EXPECT_FALSE(listed(list, name + ".partial"));
        const fs::path out = bench.path(name + ".back");
        EXPECT_RUN(bench.run({"download", name, out.string()}), 0);
        const Bytes back = readBytes(out);
        const Bytes data = randomBytes(size, static_cast<unsigned>(size));
        ASSERT_EQ(back.size(), size);
        std::size_t bad = 0;
        while (bad < back.size() && back[bad] == data[bad]) ++bad;
        EXPECT_EQ(bad, back.size()) << "differs from byte " << bad;
    }
}

// The pieces of an interrupted upload: a disk slow enough (20 ms a write)
// that the upload of 100 chunks is still waiting for it (2 s) when it is cut.
struct Interruption {
    const char* name;
    bool usb;
};

class Interrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, UploadLeavesThePartialName)
{
    const Interruption& c = GetParam();
    std::vector<std::string> knobs = {"ssd_write_delay_us=20000"};
    if (c.usb) knobs.push_back("--usb");
    Bench bench(knobs);
    const std::vector<std::string> via =
        c.usb ? std::vector<std::string>{"--instrument", "usb:00001a2b"} : std::vector<std::string>{};

    // A small upload completes and takes its name.
    const fs::path small = bench.path("small");
    writeBytes(small, randomBytes(5000, 1));
    std::vector<std::string> args = via;
    args.insert(args.end(), {"--keep", "upload", small.string(), "whole", "--format", "16"});
    EXPECT_RUN(bench.run(args), 0);

    const fs::path big = bench.path("big");
    writeBytes(big, randomBytes(100 * 65024, 2));
    args = via;
    args.insert(args.end(), {"--keep", "upload", big.string(), "cut", "--format", "16"});
    auto child = bench.start(args, true);
    ASSERT_TRUE(child->waitTerminal(std::regex("upload \\[")));
    if (c.usb) {
        // The cable out, then in again: the PC program fails, the device
        // program carries on.
        ASSERT_EQ(::kill(bench.launcher().pid(), SIGUSR1), 0);
        const Result r = child->wait();
        EXPECT_RUN(r, 1);
        EXPECT_TRUE(contains(r.err, "Connection to instrument usb:00001a2b lost")) << r.err;
        const fs::path port = usbport::ports_root() / usbport::port_name(0x1A2B);
        ASSERT_EQ(::kill(bench.launcher().pid(), SIGUSR2), 0);
        ASSERT_TRUE(e2e::eventually([&] { return usbport::read_descriptor(port).has_value(); }, 20s));
    } else {
        child->signal(SIGKILL);
        child->wait();
    }
    const auto list = names(bench, via);
    EXPECT_TRUE(listed(list, "whole"));
    EXPECT_TRUE(listed(list, "cut.partial"));
    EXPECT_FALSE(listed(list, "cut"));
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupted,
                         ::testing::Values(Interruption{"killed", false}, Interruption{"cable_pulled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

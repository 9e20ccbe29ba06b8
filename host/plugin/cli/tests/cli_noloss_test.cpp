// Nothing is lost while streamcask says it succeeded: uploads to a slow disk
// with the device program ended right after them hold every byte, and an
// upload that is interrupted on either side (the PC program killed, the USB
// cable pulled) leaves NAME.partial, never a complete-looking NAME.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>

#include "host/testkit/cli_fixture.hpp"
#include "linklib/usb_port.hpp"

namespace {

using namespace clitest;

#define EXPECT_RUN(result, code)                                                                                       \
    do {                                                                                                               \
        const Result& run_ = (result);                                                                                 \
        EXPECT_EQ(run_.status, code) << "stdout: " << run_.out << "\nstderr: " << run_.err;                            \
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

// Two PC programs start the device program on one instrument at once, over
// the network or both over USB: each uploads the program on its own (their
// chunks never mix), the first to start it succeeds, the other is told the
// instrument is in use by another program.
struct AtOnce {
    const char* name;
    bool usb;
};

class TwoPrograms : public ::testing::TestWithParam<AtOnce> {};

TEST_P(TwoPrograms, TheFirstSucceedsTheSecondHearsItIsInUse)
{
    const AtOnce& c = GetParam();
    Bench bench(c.usb ? std::vector<std::string>{"--usb"} : std::vector<std::string>{});
    const std::string address = c.usb ? "usb:00001a2b" : bench.search();
    // Long enough that the other one meets the running program: an upload.
    const fs::path wave = bench.path("wave");
    writeBytes(wave, randomBytes(4 << 20, 3));
    std::vector<std::unique_ptr<Child>> children;
    for (const char* name : {"one", "two"})
        children.push_back(bench.start({"--instrument", address, "upload", wave.string(), name, "--format", "16"}));
    Result r[2] = {children[0]->wait(), children[1]->wait()};
    const int good = (r[0].status == 0) + (r[1].status == 0);
    EXPECT_EQ(good, 1) << r[0].err << "\n" << r[1].err;
    for (const Result& x : r) {
        if (x.status == 0) continue;
        EXPECT_EQ(x.status, 1);
        EXPECT_TRUE(contains(x.err, "Instrument " + address + " is in use by another program")) << x.err;
    }
    EXPECT_FALSE(contains(slurp(bench.logFile()), "refused a chunk")) << "the two uploads mixed";
}

INSTANTIATE_TEST_SUITE_P(Table, TwoPrograms, ::testing::Values(AtOnce{"network", false}, AtOnce{"usb", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// While one PC program holds the running device program (a spectrum it
// follows), a second one over the network hears the same as over USB.
TEST(NoLoss, AHeldProgramIsInUseOverTheNetworkToo)
{
    Bench bench;
    auto holder = bench.start({"spectrum", "--follow"});
    // Its connection is the one that started the program.
    ASSERT_TRUE(e2e::eventually([&] { return bench.applicationRunning().value_or(false); }, 120s));
    const Result second = bench.run({"info"});
    EXPECT_RUN(second, 1);
    EXPECT_TRUE(contains(second.err, "Instrument " + bench.search() + " is in use by another program")) << second.err;
    holder->signal(SIGINT);
    EXPECT_EQ(holder->wait().status, 0);
    EXPECT_RUN(bench.run({"info"}), 0);
}

// The disk loses power in the middle of a recording (after its 300th write
// command from power-on; starting the program and creating the file take
// fewer): record --wait ends, within the disk's timeout (2 s) of its last
// answer plus a status period, with the disk's failure in its message.
TEST(NoLoss, RecordWaitEndsWhenTheDiskLosesPower)
{
    Bench bench({"ssd_power_cut_after_writes=300", "sample_rate=20e6"});
    const Result c = bench.run({"--keep", "create", "cut", "--samples", "60000000"}); // 3 s
    EXPECT_RUN(c, 0);
    const Result r = bench.run({"--keep", "record", "cut", "--wait"}, 120s);
    EXPECT_RUN(r, 1);
    EXPECT_TRUE(contains(r.err, "ended early")) << r.err;
    EXPECT_TRUE(contains(r.err, "NVMe : The disk stopped answering")) << r.err;
}

} // namespace

// The whole device program on an emulated instrument: start-up order, the
// start-up failure paths, the over-temperature stop and the stop signals.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <mqueue.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/state.hpp"
#include "testkit/device.hpp"

namespace {

using namespace std::chrono_literals;
using tessiv::testkit::Device;
using tessiv::testkit::Options;
using ::testing::HasSubstr;
using ::testing::Not;
using Knobs = std::vector<std::pair<std::string, std::string>>;

constexpr auto kStartup = std::chrono::milliseconds(30000);
constexpr const char* kMainLoop = "StreamCask entering main loop\n";

// The transaction id's sign goes with the transport: the launch table pairs "-7" with the native
// stream and "7" with USB, both announced with tag 7. The default is therefore a native start.
Options options(Knobs knobs = {}, std::string transaction_id = "-7")
{
    Options o;
    o.program = TESSIV30APP;
    o.transaction_id = std::move(transaction_id);
    o.conf = std::move(knobs);
    return o;
}

// A file that cannot be opened yields an empty string, not an error. Callers take substr(0, 1),
// which is valid on an empty string, so a missing gpio file shows up as a failed comparison with
// "0" or "1".
std::string read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& file, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of its statement, so a program spawned
    // afterwards finds the complete file.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Every text of `texts` occurs in `output`, each after the one before.
::testing::AssertionResult in_order(const std::string& output, const std::vector<std::string>& texts)
{
    std::size_t at = 0;
    for (const auto& text : texts) {
        std::size_t found = output.find(text, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in this order): \"" << text << "\"";
        // The search resumes behind the whole match, so two expected texts cannot share
        // characters: "ab" then "b" is not found in the output "ab", because the second search
        // starts at 2.
        at = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

TEST(DeviceStartup, PrintsEveryStepInOrder)
{
    Device device(options());
    ASSERT_TRUE(device.spawn());
    ASSERT_TRUE(device.wait_for_output(kMainLoop, kStartup)) << device.output();
    // One copy is taken after the main loop line has appeared, so all checks below look at the
    // same text even while the program keeps printing.
    std::string out = device.output();
    EXPECT_TRUE(
        in_order(out, {"\r**************\r\n* STREAMCASK *\r\n**************\r\n", "Signal handler installed\r\n",
                       "Page size = ", "USB ID VERSION = ", "Vendor ID low = ", "Vendor ID hig = ", "0x00 = ",
                       "0x20 = ", "\rFPGA image loaded\r\n", "Priorities : 1 -> 99\r\n", "Scheduling initialised\r\n",
                       "Reserved memory mapped into user memory\r\n", "FPGA is running\r\n",
                       "FPGA version      : ", "FPGA date         : ", "FPGA time         : ", kMainLoop}))
        << out;
    // These fragments belong to the failure paths, some of which still reach the main loop. Seeing
    // kMainLoop is therefore not enough to call a start-up fault-free.
    for (const char* fault : {"Internal error", "PLL not locked", "Power supplies bad", "Load FPGA", "xADC"})
        EXPECT_THAT(out, Not(HasSubstr(fault)));
    EXPECT_THAT(out, Not(HasSubstr("0x21 = "))); // 33 PHY registers, 0 to 32

    // The disk is powered and the LED lit.
    for (const char* gpio : {"918", "919", "960"})
        EXPECT_EQ(read_file(device.root() / ("sys/class/gpio/gpio" + std::string(gpio) + "/value")).substr(0, 1), "1")
            << gpio;
    // A zero timeout only polls: an empty result means that the program has not ended.
    EXPECT_FALSE(device.wait_exit(0ms));
}

// One start-up under the given knobs. The texts in `output` must appear in that order, while those
// in `absent` must not occur anywhere in the output captured by then.
struct FailureCase {
    const char* name;
    Knobs knobs;
    std::vector<std::string> output; // in this order
    int status;                      // -1: keeps running
    std::vector<std::string> absent;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DeviceStartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DeviceStartupFailure, FollowsItsPath)
{
    const auto& c = GetParam();
    Device device(options(c.knobs));
    ASSERT_TRUE(device.spawn());
    // A status of 0 or more means that the program must end by itself with that value; -1 cannot
    // be an exit status, so it is free to mark the runs that go on.
    if (c.status >= 0) {
        auto status = device.wait_exit(kStartup);
        ASSERT_TRUE(status) << device.output();
        EXPECT_EQ(*status, c.status) << device.output();
    } else {
        ASSERT_TRUE(device.wait_for_output(kMainLoop, kStartup)) << device.output();
        // The half second also leaves time for messages that follow the main loop line. The
        // xadc_dead case needs this, since its "comms broken" text is expected after kMainLoop and
        // the output is copied just below.
        EXPECT_FALSE(device.wait_exit(500ms)) << device.output();
    }
    std::string out = device.output();
    EXPECT_TRUE(in_order(out, c.output)) << out;
    for (const auto& text : c.absent)
        EXPECT_THAT(out, Not(HasSubstr(text)));
}

// A process reports only the low 8 bits of its exit value, so an exit with -1 is seen as 255. The
// two cases with status -1 instead must reach the main loop and keep running.
INSTANTIATE_TEST_SUITE_P(
    Knobs, DeviceStartupFailure,
    ::testing::Values(
        // A failed load still reaches the supply check, which finds no FPGA.
        FailureCase{"fpga_load_fail",
                    {{"fpga_load", "fail"}, {"supplies", "bad"}},
                    {"\rLoad FPGA failed!\r\n", "Scheduling initialised\r\n", "FPGA is not running\r\n",
                     "Pyrell : Power supplies bad", "PowerDown : PowerDown called\r\n"},
                    255,
                    {"FPGA image loaded", kMainLoop}},
        FailureCase{"fpga_load_timeout",
                    {{"fpga_load", "timeout"}},
                    {"Load FPGA timed out", "PowerDown : PowerDown called\r\n"},
                    255,
                    {"Scheduling initialised", "FPGA image loaded"}},
        FailureCase{"supplies_bad",
                    {{"supplies", "bad"}},
                    {"FPGA version      : ", "Pyrell : Power supplies bad", "PowerDown : PowerDown called\r\n"},
                    255,
                    {kMainLoop}},
        FailureCase{"sample_pll_never",
                    {{"sample_pll", "never"}},
                    {"StreamCask: PLL not locked after 1s\n", kMainLoop},
                    -1,
                    {"PowerDown"}},
        FailureCase{"xadc_dead", {{"xadc", "dead"}}, {kMainLoop, "xADC : comms broken\r\n"}, -1, {"Restarting"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the load fails with the supplies left at their default, unlike the table's fpga_load_fail
// case. Only the steps up to the scheduling line are checked, not how the run ends.
TEST(DeviceStartupFailure, FailedLoadContinues)
{
    Device device(options({{"fpga_load", "fail"}}));
    ASSERT_TRUE(device.spawn());
    ASSERT_TRUE(device.wait_for_output("Scheduling initialised\r\n", kStartup)) << device.output();
    EXPECT_TRUE(in_order(device.output(), {"\rLoad FPGA failed!\r\n", "Scheduling initialised\r\n"}));
}

TEST(DeviceTransactionID, OutOfRangeEndsWithMinusThree)
{
    // 256 is the first value past the accepted range; the launch table shows that 255 still works.
    Device device(options({}, "256"));
    ASSERT_TRUE(device.spawn());
    auto status = device.wait_exit(kStartup);
    ASSERT_TRUE(status) << device.output();
    // The exit value -3 arrives as its low 8 bits: 256 - 3 = 253.
    EXPECT_EQ(*status, 253);
    EXPECT_THAT(device.output(), HasSubstr("Dockard does not support SCPI interface\r\n"));
    EXPECT_THAT(device.output(), Not(HasSubstr("Scheduling initialised")));
}

// Linux turns an empty argument list into one empty argument; either way
// the program has no transaction id.
TEST(DeviceTransactionID, NoArgumentsAtAllEndsWithMinusThree)
{
    Options o = options();
    // This takes precedence over the "-7" that options() filled in, as the expected message about
    // a missing transaction id shows.
    o.no_arguments = true;
    Device device(std::move(o));
    ASSERT_TRUE(device.spawn());
    auto status = device.wait_exit(kStartup);
    ASSERT_TRUE(status) << device.output();
    EXPECT_EQ(*status, 253);
    EXPECT_THAT(device.output(), HasSubstr("No transaction ID passed to Dockard\r\n"));
    EXPECT_THAT(device.output(), Not(HasSubstr("Scheduling initialised")));
}

// A launch and the tag its announcement must carry. The tag is the magnitude of the transaction
// id, so "-255" gives 255, and `usb` has to match the sign of the id.
struct LaunchCase {
    const char* name;
    const char* transaction_id;
    bool usb;
    int tag;
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class DeviceLaunch : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(DeviceLaunch, AnnouncesWithTheTransactionID)
{
    const auto& c = GetParam();
    Options o = options({}, c.transaction_id);
    o.usb = c.usb;
    Device device(std::move(o));
    // start() is used in place of spawn() because the test needs the announcement, which is
    // examined as soon as start() succeeds.
    ASSERT_TRUE(device.start(kStartup)) << device.output();
    ASSERT_TRUE(device.announcement());
    EXPECT_EQ(device.announcement()->code, 0x66);
    EXPECT_EQ(device.announcement()->tag, c.tag);
    EXPECT_EQ(device.announcement()->payload, std::vector<std::uint8_t>{0x01});
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceLaunch,
                         ::testing::Values(LaunchCase{"native_7", "-7", false, 7}, LaunchCase{"usb_7", "7", true, 7},
                                           LaunchCase{"usb_0", "0", true, 0},
                                           LaunchCase{"native_255", "-255", false, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSignals, TerminatePowersDownAndExitsZero)
{
    Device device(options());
    ASSERT_TRUE(device.spawn());
    // Waiting for the main loop makes this the stop of a fully started program; the next test
    // covers a signal that arrives earlier.
    ASSERT_TRUE(device.wait_for_output(kMainLoop, kStartup)) << device.output();
    ASSERT_EQ(kill(device.pid(), SIGTERM), 0);
    auto status = device.wait_exit(10000ms);
    ASSERT_TRUE(status) << device.output();
    // A stop by signal ends with 0, distinct from the restart status 10 and the failure status
    // 255, so whoever started the program can tell the three apart.
    EXPECT_EQ(*status, 0);
    std::string out = device.output();
    EXPECT_TRUE(in_order(out, {kMainLoop, "Caught signal 15 (Terminated)\r\n", "PowerDown : PowerDown called\r\n"}))
        << out;
    EXPECT_THAT(out, Not(HasSubstr("Restarting")));
    EXPECT_EQ(read_file(device.root() / "sys/class/gpio/gpio916/value").substr(0, 1), "0");
}

TEST(DeviceSignals, InterruptDuringStartUpStillPowersDown)
{
    // The supply check holds the register lock for a second: the stop signal
    // must neither deadlock nor skip the power-down.
    Device device(options({{"supplies", "bad"}}));
    ASSERT_TRUE(device.spawn());
    // The version line is printed before the verdict on the supplies, so a signal sent right after
    // it can arrive while the check is still going on.
    ASSERT_TRUE(device.wait_for_output("FPGA version      : ", kStartup)) << device.output();
    ASSERT_EQ(kill(device.pid(), SIGINT), 0);
    auto status = device.wait_exit(10000ms);
    ASSERT_TRUE(status) << device.output();
    // Whichever ends the program first, the signal (0) or the failed check
    // (255), the instrument is powered down once.
    EXPECT_THAT(*status, ::testing::AnyOf(0, 255)) << device.output();
    // The signal's message is required only when the signal decided the exit. With 255 the failed
    // check came first, and the message may or may not have been printed.
    if (*status == 0) {
        EXPECT_TRUE(in_order(device.output(), {"Caught signal 2 (Interrupt)\r\n", "PowerDown : PowerDown called\r\n"}));
    }
    // Both the signal and the failed check lead to the power-down, so a count of 2 would mean that
    // each had carried it out.
    EXPECT_EQ(device.count_output("PowerDown : PowerDown called\r\n"), 1u) << device.output();
}

// Over-temperature: the boot block's limit against the die temperature.
struct HeatCase {
    // A die temperature set against a limit. `restarts` tells whether the program must end with
    // the restart status or run on, and `message` is an additional text to look for, or nullptr
    // for none.
    const char* name;
    const char* limit_text; // boot block 1; nullptr keeps the factory "80"
    double die;
    bool restarts;
    const char* message;
};

void PrintTo(const HeatCase& c, std::ostream* os) { *os << c.name; }

class DeviceTemperature : public ::testing::TestWithParam<HeatCase> {};

void write_boot_limit(const Device& device, const char* text)
{
    // The image starts as 0xFF, the value erased flash reads as. Boot block 1 covers bytes 256 to
    // 511 and is zeroed before the text goes in, so "60" ends up as '6', '0' and then zeros. The
    // text must stay shorter than 256 bytes to keep a terminator.
    std::string boot(65536, '\xFF');
    std::fill_n(boot.begin() + 256, 256, '\0');
    std::copy_n(text, std::strlen(text), boot.begin() + 256);
    write_file(device.root() / "dev/mtd1", boot);
}

TEST_P(DeviceTemperature, StopsAboveTheLimitOnly)
{
    const auto& c = GetParam();
    Device device(options({{"die_temperature", std::to_string(c.die)}}));
    // The limit has to be in place before spawn(), because the program reads it during start-up.
    if (c.limit_text)
        write_boot_limit(device, c.limit_text);
    ASSERT_TRUE(device.spawn());
    ASSERT_TRUE(device.wait_for_output(kMainLoop, kStartup)) << device.output();
    if (c.restarts) {
        // The main loop must be reached first even when the die is too hot from the beginning: the
        // stop comes from the running program, not from a start-up check.
        auto status = device.wait_exit(10000ms);
        ASSERT_TRUE(status) << device.output();
        EXPECT_EQ(*status, 10);
        EXPECT_TRUE(in_order(device.output(), {kMainLoop, "Tessiv : Restarting\r\n"})) << device.output();
        // The same three outputs read "1" after a normal start, so "0" shows that the restart path
        // switched them off before exiting.
        for (const char* gpio : {"918", "919", "960"})
            EXPECT_EQ(read_file(device.root() / ("sys/class/gpio/gpio" + std::string(gpio) + "/value")).substr(0, 1),
                      "0");
    } else {
        // Several readings go by without a stop.
        EXPECT_FALSE(device.wait_exit(1500ms)) << device.output();
    }
    if (c.message) {
        EXPECT_THAT(device.output(), HasSubstr(c.message));
    }
}

// The pairs at 80/81 and 60/61 pin the comparison as strictly above the limit. A stored "95" is
// not honoured: 81 already stops the program, as with the factory 80. Text that is no number has
// the same effect but also prints a message.
INSTANTIATE_TEST_SUITE_P(Table, DeviceTemperature,
                         ::testing::Values(HeatCase{"factory_at_limit", nullptr, 80, false, nullptr},
                                           HeatCase{"factory_above", nullptr, 81, true, nullptr},
                                           HeatCase{"flash_60_at", "60", 60, false, nullptr},
                                           HeatCase{"flash_60_above", "60", 61, true, nullptr},
                                           HeatCase{"flash_85_below", "85", 84, false, nullptr},
                                           HeatCase{"flash_95_means_80", "95", 81, true, nullptr},
                                           HeatCase{"flash_letters", "abc", 81, true,
                                                    "EnvMonThread : Can't read maximum temperature from flash\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceTemperatureLive, RisingTemperatureStopsTheProgram)
{
    Device device(options({{"die_temperature", "80"}}));
    ASSERT_TRUE(device.spawn());
    ASSERT_TRUE(device.wait_for_output(kMainLoop, kStartup)) << device.output();
    // 80 equals the factory limit, so the program must still be running here; otherwise the stop
    // seen later could not be put down to the new temperature.
    EXPECT_FALSE(device.wait_exit(1000ms));
    // This replaces the whole configuration while the program runs. The change must be picked up
    // without a restart, and 86 lies above the factory limit of 80.
    write_file(device.root() / "emulator.conf", "die_temperature = 86\n");
    auto status = device.wait_exit(15000ms);
    ASSERT_TRUE(status) << device.output();
    EXPECT_EQ(*status, 10);
    EXPECT_THAT(device.output(), HasSubstr("Tessiv : Restarting\r\n"));
}

TEST(DeviceTemperatureLive, DeadSensorsNeverStopTheProgram)
{
    // Never a good reading: nothing to compare, so no stop.
    Device device(options({{"xadc", "dead"}, {"die_temperature", "120"}}));
    ASSERT_TRUE(device.spawn());
    ASSERT_TRUE(device.wait_for_output("xADC : comms broken\r\n", kStartup)) << device.output();
    EXPECT_FALSE(device.wait_exit(1000ms)) << device.output();
}

// Every way out of the program removes its emulated instrument's error
// queue: a queue left behind by each run fills the user's queue limit after
// some 75 runs, and from then on no program gets one.
struct ExitWay {
    const char* name;
    Knobs knobs;
    const char* transaction_id;
    bool no_arguments;
    const char* signal_after; // send `signal` once this is printed
    int signal;
    bool reset; // start, then DoReset (the restart status)
    int status;
};

const std::vector<ExitWay>& exit_ways()
{
    // The table is built on first use. Both workers may get here at the same moment, and the
    // language guarantees that a local static is initialised just once.
    static const std::vector<ExitWay> ways = {
        {"sigterm_starting", {}, "-7", false, "Page size = ", SIGTERM, false, 0},
        {"sigint_starting", {}, "-7", false, "USB ID VERSION = ", SIGINT, false, 0},
        {"sigterm_running", {}, "-7", false, kMainLoop, SIGTERM, false, 0},
        {"restart", {}, "-7", false, nullptr, 0, true, 10},
        {"bad_transaction_id", {}, "256", false, nullptr, 0, false, 253},
        {"no_arguments", {}, "-7", true, nullptr, 0, false, 253},
        {"fatal_start_up", {{"fpga_load", "timeout"}}, "-7", false, nullptr, 0, false, 255},
    };
    return ways;
}

bool queue_exists(const std::string& name)
{
    mqd_t q = mq_open(name.c_str(), O_RDONLY);
    // Only ENOENT proves that the queue is gone. Any other failure, such as a lack of descriptors,
    // counts as "exists", so the test fails rather than passing on an unanswered question.
    if (q == static_cast<mqd_t>(-1))
        return errno != ENOENT;
    // Closing matters because the check runs 200 times in one process, and each descriptor left
    // open would add up.
    mq_close(q);
    return true;
}

// One run on a fresh state directory; the failures name the way and the run.
void run_once(const ExitWay& way, int run)
{
    // A slow sample source: several programs share the machine, and none of
    // these ways out needs samples.
    Knobs knobs = way.knobs;
    knobs.emplace_back("sample_rate", "1e6");
    Options o = options(knobs, way.transaction_id);
    o.no_arguments = way.no_arguments;
    Device device(std::move(o));
    // The name is derived from this run's state directory, so the check at the end looks for this
    // program's queue and not for that of the other worker.
    const std::string queue = emu::error_queue_name(device.root());
    if (way.reset) {
        ASSERT_TRUE(device.start(kStartup)) << way.name << " run " << run << device.output();
        // Over the native stream DoReset is carried out, not answered.
        ASSERT_TRUE(device.send_raw(tessiv::testkit::make_frame(0xFF, device.next_tag())));
    } else {
        ASSERT_TRUE(device.spawn());
        if (way.signal_after) {
            // The signal goes out as soon as its text is seen. For "Page size = " that is early in
            // start-up, long before the main loop, so clean-up must already work there.
            ASSERT_TRUE(device.wait_for_output(way.signal_after, kStartup)) << way.name << device.output();
            ASSERT_EQ(kill(device.pid(), way.signal), 0);
        }
    }
    auto status = device.wait_exit(kStartup);
    // A failed ASSERT returns from run_once() only; the worker then carries on with its next run.
    ASSERT_TRUE(status) << way.name << " run " << run << device.output();
    EXPECT_EQ(*status, way.status) << way.name << " run " << run << device.output();
    EXPECT_THAT(device.output(), Not(HasSubstr("Failed to create error queue"))) << way.name << " run " << run;
    EXPECT_FALSE(queue_exists(queue)) << way.name << " run " << run << " left " << queue;
}

// 200 runs are well past the 75 or so at which leftover queues use up the limit. Spread over seven
// ways, the first four run 29 times and the other three 28 times (4 * 29 + 3 * 28 = 200).
TEST(DeviceExit, TwoHundredRunsLeaveNoErrorQueueBehind)
{
    constexpr int kRuns = 200;
    constexpr int kWorkers = 2; // each owns the programs it starts
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            // next++ hands each run number to exactly one worker. Each worker stops at its first
            // number of 200 or more, so the counter finishes at 202 with two workers.
            for (int run = next++; run < kRuns; run = next++)
                run_once(exit_ways()[static_cast<std::size_t>(run) % exit_ways().size()], run);
        });
    // The workers refer to `next` on this stack frame, so they must be joined before the test
    // returns.
    for (auto& t : workers)
        t.join();
}

} // namespace

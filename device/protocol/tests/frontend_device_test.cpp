// Front-end and identity commands end to end: Tessiv30App on a fresh
// emulated instrument, driven over the launcher's socket.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/factory_calibration.hpp"
#include "protocol/frontend_commands.hpp"
#include "testkit/device.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessiv::testkit;

// The sign of the transaction id goes with the connection: positive for USB, negative otherwise.
// Both are set from the one flag so that they cannot disagree.
Options launch(std::vector<std::pair<std::string, std::string>> conf = {}, bool usb = false)
{
    Options o;
    o.program = TESSIV30APP;
    o.transaction_id = usb ? "7" : "-7";
    o.usb = usb;
    o.conf = std::move(conf);
    return o;
}

// Builds the prefix of a queued error text: the length of the reply before the failed command in
// the upper 16 bits, then its tag, then its code. Code 0x01 with tag 5 after a 4-byte reply gives
// "00040501 : ".
std::string stamp(std::uint8_t code, std::uint8_t tag, std::uint16_t previous_length)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X : ", unsigned(previous_length) << 16 | unsigned(tag) << 8 | code);
    return text;
}

// Reads up to the first NUL, so the payload must contain one at or after offset. An offset at or
// past the end gives an empty string.
std::string text_at(const bytes& payload, std::size_t offset)
{
    if (payload.size() <= offset)
        return {};
    return std::string(reinterpret_cast<const char*>(payload.data() + offset));
}

// The oldest queued error text, or "" when the queue is empty.
std::string next_error(Device& dev)
{
    // This is a command of its own: it removes the entry it returns and changes the device's last
    // tag and last reply length. Tests that need those values for a stamp must save them first.
    auto r = dev.command(0xF3);
    if (!r || r->code != 0xF3 || r->payload.empty())
        return {};
    // The text follows a 32-bit count of the errors still queued.
    return text_at(r->payload, 4);
}

// Negative values keep their two's complement form: -2000 becomes 30 F8 FF FF.
bytes le32s(std::initializer_list<std::int32_t> values)
{
    bytes out;
    for (std::int32_t v : values) {
        auto b = le32(static_cast<std::uint32_t>(v));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

class Commands : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dev.start()) << dev.output();
        // Empties the error queue, so that messages from startup are not taken for errors of the
        // test.
        auto r = dev.command(0x74);
        ASSERT_TRUE(r && r->code == 0x74);
    }
    // Sends one command and checks that the reply carries its tag. Without a reply it records a
    // failure and returns an empty frame, because ASSERT cannot be used in a function that returns
    // a value.
    Frame cmd(std::uint8_t code, const bytes& payload = {})
    {
        auto r = dev.command(code, payload);
        EXPECT_TRUE(r) << "no reply to " << int(code);
        if (!r)
            return {};
        EXPECT_EQ(r->tag, dev.last_tag());
        return *r;
    }
    // The serial is hexadecimal text; the tests below expect it back as the number 0xC0DE.
    Device dev{launch({{"serial", "00C0DE"}})};
};

struct bad_length {
    std::uint8_t code;
    std::size_t size;
    const char* text; // nullptr: refused without a message
};

TEST_F(Commands, WrongLengthsFailWithTheirTexts)
{
    const bad_length cases[] = {
        {0x01, 1, "RX_SETUP : Incorrect payload length"},
        {0x01, 3, "RX_SETUP : Incorrect payload length"},
        {0x02, 7, "TX_SETUP : Incorrect payload length"},
        {0x02, 9, "TX_SETUP : Incorrect payload length"},
        {0x07, 0, "AGC : Incorrect payload length"},
        {0x07, 2, "AGC : Incorrect payload length"},
        {0x11, 0, "DoDIOVolts : Incorrect payload length"},
        {0x91, 1, "DoDIOVolts : Incorrect payload length"},
        {0x21, 3, "DoEnvMsgPeriod : Incorrect payload length"},
        {0x22, 3, "DoEnvMsgPeriod : Incorrect payload length"},
        {0x39, 2, "HOST HAPPINESS : Incorrect payload length"},
        {0x74, 1, "DoClearErrors : Incorrect payload length"},
        {0xF3, 1, "DoReadErrors : Incorrect payload length"},
        {0x8F, 1, "DoTime : Incorrect payload length"},
        {0xC0, 1, "DoFeatures : Incorrect payload length"},
        {0xE7, 1, "DoFriendlyName : Incorrect payload length"},
        {0xEE, 1, "DoManufacturingString : Incorrect payload length"},
        {0xE8, 4, "CMD_SERIAL_NUMBER: Incorrect payload length"},
        {0xFC, 1, "DoNetwork : Incorrect payload length"},
        {0x7D, 1, "DoPwrDn : Incorrect payload length"},
        {0xFF, 1, "DoReset : Incorrect payload length"},
        {0xFE, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << std::hex << int(c.code) << " size " << c.size);
        // Taken before the command is sent, since the stamp holds the length of the previous reply
        // and not of the refusal.
        auto before = dev.last_reply_length();
        auto r = cmd(c.code, bytes(c.size, 0));
        // Saved now because next_error sends commands with tags of their own.
        std::uint8_t tag = dev.last_tag();
        EXPECT_EQ(r.code, 0x7F);
        EXPECT_TRUE(r.payload.empty());
        EXPECT_EQ(next_error(dev), c.text ? stamp(c.code, tag, before) + c.text : std::string());
        // A second read must find nothing: a refusal queues one text at most.
        EXPECT_EQ(next_error(dev), "");
    }
    // Still running: none of them took effect.
    EXPECT_EQ(cmd(0xA1).code, 0xA1);
}

TEST_F(Commands, ReportPeriodLimits)
{
    // 1000 is the longest period accepted, and the reply returns the value now in force.
    auto r = cmd(0x21, le32(1000));
    EXPECT_EQ(r.code, 0x21);
    EXPECT_EQ(get_le32(r.payload), 1000u);
    auto before = dev.last_reply_length();
    EXPECT_EQ(cmd(0x21, le32(1001)).code, 0x7F);
    // The tag is read before next_error runs, while it is still that of the refused command.
    std::string expected = stamp(0x21, dev.last_tag(), before) + "DoEnvMsgPeriod : Invalid message period";
    EXPECT_EQ(next_error(dev), expected);
    EXPECT_EQ(cmd(0x22, le32(1001)).code, 0x7F);
    // 0xA1 is answered even with seven bytes of payload, and its report shows that the refused
    // 1001 left the period at 1000.
    r = cmd(0xA1, bytes(7, 0x55));
    EXPECT_EQ(r.code, 0xA1);
    EXPECT_EQ(get_le32(r.payload), 1000u);
    EXPECT_EQ(get_le32(cmd(0x21, le32(0)).payload), 0u);
}

TEST_F(Commands, ReadAndClearErrors)
{
    // The one-byte payloads differ, but their length alone gets them refused, which queues three
    // errors.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cmd(0x8F, bytes(1, std::uint8_t(i))).code, 0x7F);
    // The count excludes the entry being returned, so three queued errors read as 2, 1, 0.
    for (std::uint32_t remaining : {2u, 1u, 0u}) {
        auto r = cmd(0xF3);
        ASSERT_EQ(r.code, 0xF3);
        EXPECT_EQ(get_le32(r.payload), remaining);
        EXPECT_NE(text_at(r.payload, 4).find("DoTime : Incorrect payload length"), std::string::npos);
        EXPECT_EQ(r.payload.back(), 0);
    }
    EXPECT_TRUE(cmd(0xF3).payload.empty());
    // Fills the queue again to show that a single 0x74 removes all entries, not just the oldest.
    for (int i = 0; i < 3; ++i)
        cmd(0x8F, bytes(2, 0));
    EXPECT_EQ(cmd(0x74).code, 0x74);
    auto r = cmd(0xF3);
    EXPECT_EQ(r.code, 0xF3);
    EXPECT_TRUE(r.payload.empty());
}

TEST_F(Commands, RxSetupDioAndHostHappiness)
{
    EXPECT_EQ(cmd(0x01, {0, 20}).code, 0x01);
    EXPECT_EQ(cmd(0x01, {1, 0xFF}).code, 0x01);
    // Any nonzero flag reads back as 1, which is why 7 is among the values.
    for (std::uint8_t flag : {1, 0, 7}) {
        EXPECT_EQ(cmd(0x11, {flag}).code, 0x11);
        auto r = cmd(0x91);
        EXPECT_EQ(r.code, 0x91);
        EXPECT_EQ(r.payload, bytes{std::uint8_t(flag ? 1 : 0)});
    }
    EXPECT_EQ(cmd(0x39, {0}).code, 0x39);
    EXPECT_EQ(cmd(0x39, {1}).code, 0x39);
    EXPECT_EQ(next_error(dev), "");
}

struct tx_case {
    std::int32_t power, gain;
};

TEST_F(Commands, TxSetupLoadsTheCalibrationOfItsStep)
{
    // Made with the fixture's serial number, so that it matches the calibration the instrument
    // loads.
    std::string record = emu::calibration_partition(0xC0DE, emu::CalibrationKind::Valid);
    for (tx_case c : {tx_case{621, 0}, tx_case{-2000, 0}, tx_case{-2700, 0}, tx_case{-5000, 0}, tx_case{-2000, 600}}) {
        SCOPED_TRACE(testing::Message() << c.power << " " << c.gain);
        // Searches start here because earlier cases print similar lines; -2000 occurs twice and
        // would otherwise find the offset line of its first run.
        std::size_t from = dev.output().size();
        auto r = cmd(0x02, le32s({c.power, c.gain}));
        EXPECT_EQ(r.code, 0x02);
        EXPECT_TRUE(r.payload.empty());
        // Divided in double and then narrowed, so the float matches the requested power closely
        // enough for its printed digits to agree.
        const float dbm = static_cast<float>(c.power / 100.0);
        // The step picks the calibration record, and the record's offset in turn enters the scale,
        // so the expected line has to be worked out in this order.
        int step = tx_attenuation_for(dbm).step;
        float offset;
        // Copied instead of read through a float pointer, since the record is plain bytes with no
        // promise of alignment.
        std::memcpy(&offset, record.data() + emu::calibration::tx_record(0, step) + 88, 4);
        float h = 0;
        std::int32_t scale = tx_scale_for(dbm, offset, c.gain, &h);
        char line[128];
        std::snprintf(line, sizeof line, "TXS: %f %f %f %i", double(dbm), double(offset), double(h), int(scale));
        ASSERT_TRUE(dev.wait_for_output(line, 5000ms, from)) << dev.output().substr(from);
        char loaded[64];
        std::snprintf(loaded, sizeof loaded, "Offset: %f\r\n", double(offset));
        // No wait is needed: the offset line has to be out before the TXS line found above.
        EXPECT_NE(dev.output().find(loaded, from), std::string::npos);
    }
}

TEST(Agc, StepsTheAttenuatorAndStopsOnRequest)
{
    Device dev(launch({{"tone_level_dbfs", "-1"}, {"noise_dbfs", "-200"}}));
    ASSERT_TRUE(dev.start()) << dev.output();
    // The attenuation messages arrive on this connection, so it is opened before the AGC is
    // switched on.
    Stream host = dev.connect_data();
    ASSERT_TRUE(host.is_open());
    auto r = dev.command(0x07, bytes{1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x07);
    // A -1 dBFS tone overloads (peak above 1024): 6 dB more at once, then at
    // the end of the 5 s window the step that brings the peak to 512. The
    // first message may be lost while the data connection is being taken.
    std::vector<unsigned> chosen;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Ends early once 22 is seen; the 20 s leave room for startup and the whole window.
    while ((chosen.empty() || chosen.back() != 22) && std::chrono::steady_clock::now() < deadline) {
        auto m = host.read_data(1000ms);
        // A second without a message is normal while the window runs, so only the deadline ends
        // the wait.
        if (!m)
            continue;
        ASSERT_EQ(m->type, 0xC3);
        ASSERT_EQ(m->payload.size(), 4u);
        // The value is a 32-bit number, lowest byte first, that fits in one byte.
        EXPECT_EQ(m->payload[1] | m->payload[2] | m->payload[3], 0);
        chosen.push_back(m->payload[0]);
    }
    // 0.891 x 2047 = 1824 after 6 dB is 914: 12 + 40 log10(914 / 512) = 22.
    ASSERT_FALSE(chosen.empty()) << dev.output();
    EXPECT_EQ(chosen.back(), 22u);
    // The overload step and the one at the end of the window are all that may come. More would
    // mean that the loop does not settle.
    EXPECT_LE(chosen.size(), 2u);
    if (chosen.size() == 2) {
        EXPECT_EQ(chosen.front(), 12u);
    }
    r = dev.command(0x07, bytes{0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x07);
}

TEST_F(Commands, TimeAndSerialNumber)
{
    auto r = cmd(0x8F);
    ASSERT_EQ(r.code, 0x8F);
    ASSERT_EQ(r.payload.size(), 4u);
    long now = static_cast<long>(std::time(nullptr));
    // A minute of slack allows for a slow start and for the time between the reply and the reading
    // of the clock here.
    EXPECT_LE(std::labs(long(get_le32(r.payload)) - now), 60);
    r = cmd(0xE8);
    ASSERT_EQ(r.code, 0xE8);
    EXPECT_EQ(r.payload, le32(0xC0DE));
}

TEST_F(Commands, FeaturesNameTheKernelAndTheProgram)
{
    auto r = cmd(0xC0);
    ASSERT_EQ(r.code, 0xC0);
    // Guards the fixed offsets read below: 20 bytes of numbers come before the text.
    ASSERT_GT(r.payload.size(), 21u);
    EXPECT_EQ(get_le32(r.payload, 0), 22u);
    EXPECT_EQ(get_le32(r.payload, 4), 0x01040000u) << "version of the default bitstream";
    EXPECT_NE(get_le32(r.payload, 8), 0u);
    EXPECT_EQ(get_le32(r.payload, 16), 0u);
    // The instrument program runs on the same kernel as the test, so both read the same line.
    // getline leaves out the newline, which the reply must not contain either.
    std::ifstream in("/proc/version");
    std::string kernel;
    std::getline(in, kernel);
    std::string text = text_at(r.payload, 20);
    EXPECT_EQ(text, kernel + " : StreamCask V1.30");
    EXPECT_EQ(r.payload.size(), 20 + text.size() + 1);
    EXPECT_EQ(r.payload.back(), 0);
}

TEST_F(Commands, NetworkStartsWithTheFlashRecord)
{
    auto r = cmd(0xFC);
    ASSERT_EQ(r.code, 0xFC);
    ASSERT_EQ(r.payload.size(), 28u);
    std::ifstream flash(dev.root() / "dev/mtd1", std::ios::binary);
    std::string boot((std::istreambuf_iterator<char>(flash)), {});
    // The record is the fourth 256-byte block, at offset 768. This check keeps the comparison
    // inside the data that was read.
    ASSERT_GE(boot.size(), 4 * 256u);
    // Only the first 16 of the 28 bytes are compared with flash.
    EXPECT_EQ(std::memcmp(r.payload.data(), boot.data() + 3 * 256, 16), 0);
    EXPECT_EQ(get_le32(r.payload, 0), 1u) << "DHCP on";
}

// --- names in flash ------------------------------------------------------

struct name_case {
    const char* name;
    std::uint8_t code;
    int partition;
    // 255 is the longest name that still leaves room for its NUL in the 256-byte partition.
    std::size_t length;    // characters before the NUL, or 256 with none
    const char* too_long;  // the queued text when there is no NUL
    const char* recovered; // console prefix then
};

void PrintTo(const name_case& c, std::ostream* os) { *os << c.name; }

class FlashText : public testing::TestWithParam<name_case> {};

TEST_P(FlashText, UpToTwoHundredFiftyFiveCharactersAndItsNul)
{
    const auto& c = GetParam();
    // Created but not started yet: the partition file has to be in place before the program runs.
    Device dev(launch());
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i)
        text.push_back(char('A' + i % 26));
    std::string partition = text;
    // Pads with NULs, so a shorter text ends properly. At 256 characters nothing is added and the
    // partition has no terminator at all.
    partition.resize(256, '\0');
    {
        std::filesystem::create_directories(dev.root() / "dev");
        std::ofstream out(dev.root() / ("dev/mtd" + std::to_string(c.partition)), std::ios::binary);
        out.write(partition.data(), std::streamsize(partition.size()));
    }
    ASSERT_TRUE(dev.start()) << dev.output();
    auto r = dev.command(c.code);
    ASSERT_TRUE(r);
    if (c.length < 256) {
        EXPECT_EQ(r->code, c.code);
        // The reply holds the text and its NUL, not the whole partition. An empty name is
        // therefore a one-byte payload.
        EXPECT_EQ(r->payload.size(), c.length + 1);
        EXPECT_EQ(text_at(r->payload, 0), text);
        EXPECT_EQ(r->payload.back(), 0);
    } else {
        EXPECT_EQ(r->code, 0x7F);
        // Searched for instead of compared, because the queued text starts with the stamp.
        EXPECT_NE(next_error(dev).find(c.too_long), std::string::npos);
        // The line end directly after the 256 characters shows that reading stopped at the end of
        // the partition, although no NUL was found.
        EXPECT_TRUE(dev.wait_for_output(std::string(c.recovered) + text + "\r\n", 5000ms)) << dev.output();
    }
}

INSTANTIATE_TEST_SUITE_P(Names, FlashText,
                         testing::Values(name_case{"friendly_short", 0xE7, 5, 8, nullptr, nullptr},
                                         name_case{"friendly_empty", 0xE7, 5, 0, nullptr, nullptr},
                                         name_case{"friendly_255", 0xE7, 5, 255, nullptr, nullptr},
                                         name_case{"friendly_256", 0xE7, 5, 256,
                                                   "DoFriendlyName : Friendly name in flash is too long",
                                                   "DoFriendlyName : Recovered data is "},
                                         name_case{"manufacturing_255", 0xEE, 6, 255, nullptr, nullptr},
                                         name_case{"manufacturing_256", 0xEE, 6, 256,
                                                   "DoManufactureName : Manufacturing string in flash is too long",
                                                   "DoManufactureName : Recovered data is "}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- power off -------------------------------------------------------------

TEST(PowerDown, NativeRequestIsNotAnsweredAndTheInstrumentGoesOff)
{
    Device dev(launch());
    ASSERT_TRUE(dev.start()) << dev.output();
    // Sent raw because this connection gets no reply to the request, and dev.command would wait
    // for one.
    ASSERT_TRUE(dev.send_raw(make_frame(0x7D, dev.next_tag())));
    // The exit is the only sign that the request was taken, so the test waits for it before it
    // looks at the file and the output.
    auto status = dev.wait_exit(30000ms);
    ASSERT_TRUE(status) << dev.output();
    EXPECT_EQ(*status, 10) << "shut down and restarted";
    EXPECT_TRUE(std::filesystem::exists(dev.root() / "powered_off")) << "the FPGA saw the power-off bit";
    EXPECT_NE(dev.output().find("DoPwrDn : received power down command\r\n"), std::string::npos);
}

TEST(PowerDown, UsbRequestIsAnswered)
{
    // The second argument selects USB, where the same code is answered first and the shutdown
    // follows.
    Device dev(launch({}, true));
    ASSERT_TRUE(dev.start()) << dev.output();
    auto r = dev.command(0x7D);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x7D);
    EXPECT_TRUE(r->payload.empty());
    auto status = dev.wait_exit(30000ms);
    ASSERT_TRUE(status) << dev.output();
    EXPECT_EQ(*status, 10);
    EXPECT_TRUE(std::filesystem::exists(dev.root() / "powered_off"));
}

} // namespace

/*
 * Checks how the launcher's command line and environment become Options, which peers those options
 * let in, and how settings are written back to a configuration file. The parsing tests go through
 * a helper that adds the program name and passes a map in place of the process environment, so
 * results do not depend on who runs them. Wrong arguments are expected to throw UsageError.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "launcher/options.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Env {
    std::map<std::string, std::string> vars;
    const char* operator()(const char* name) const
    {
        // Like getenv, an unset name gives a null pointer. The returned text belongs to the map
        // and lasts no longer than this Env.
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    }
};

dockard::Options parse(std::vector<const char*> args, Env env = {{{"HOME", "/home/u"}}})
{
    args.insert(args.begin(), "tessiv-emulator");
    return dockard::parse_options(static_cast<int>(args.size()), args.data(), env);
}

TEST(Options, Defaults)
{
    auto o = parse({});
    EXPECT_EQ(o.state, fs::path("/home/u/.local/state/tessiv/emulator"));
    EXPECT_EQ(o.address, 0x7F000001u);
    EXPECT_EQ(o.model, "Tessiv30");
    EXPECT_FALSE(o.serial);
    // XDG_STATE_HOME wins over HOME when both are set, and replaces the .local/state part.
    EXPECT_EQ(parse({}, Env{{{"XDG_STATE_HOME", "/x"}, {"HOME", "/home/u"}}}).state, fs::path("/x/tessiv/emulator"));
}

TEST(Options, AllGiven)
{
    // Values may follow as the next argument or after an equals sign, and a knob may have spaces
    // around its own.
    auto o = parse({"--state", "/s", "--address=127.0.0.3", "--serial", "0x1a2b", "--model", "Tessiv30WB",
                    "die_temperature=90", "fpga_load = fail"});
    EXPECT_EQ(o.state, fs::path("/s"));
    EXPECT_EQ(o.address, 0x7F000003u);
    EXPECT_EQ(o.serial, 0x1A2Bu);
    EXPECT_EQ(o.model, "Tessiv30WB");
    ASSERT_EQ(o.knobs.size(), 3u);
    EXPECT_EQ(o.knobs[0], (std::pair<std::string, std::string>{"die_temperature", "90"}));
    EXPECT_EQ(o.knobs[1], (std::pair<std::string, std::string>{"fpga_load", "fail"}));
    // The serial comes after the knobs given by name, written as six upper-case hex digits.
    EXPECT_EQ(o.knobs[2], (std::pair<std::string, std::string>{"serial", "001A2B"})) << "--serial is a knob too";
}

TEST(Options, LabNetworkAllowsAnAddressAndAnswersOnlyItsOwnSubnet)
{
    auto o = parse({"--address", "10.231.0.1", "--lab-network"});
    EXPECT_EQ(o.address, 0x0AE70001u);
    EXPECT_TRUE(o.lab_network);
    EXPECT_TRUE(dockard::accepts_peer(o, 0x0AE70002u));
    EXPECT_TRUE(dockard::accepts_peer(o, 0x7F000001u));
    EXPECT_FALSE(dockard::accepts_peer(o, 0x0AE70102u));
    EXPECT_FALSE(dockard::accepts_peer(o, 0xC0A80001u));
    // On loopback (the default) only loopback peers.
    auto l = parse({});
    EXPECT_TRUE(dockard::accepts_peer(l, 0x7F000005u));
    EXPECT_FALSE(dockard::accepts_peer(l, 0x7F000001u ^ 0xFF000000u));
    EXPECT_FALSE(dockard::accepts_peer(l, 0x0AE70002u));
}

class BadOptions : public ::testing::TestWithParam<std::vector<const char*>> {};

TEST_P(BadOptions, AreUsageErrors) { EXPECT_THROW(parse(GetParam()), dockard::UsageError); }

// The first address fails for want of --lab-network. The serial 1000000 is read as hex and needs a
// seventh digit.
INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    ::testing::Values(std::vector<const char*>{"--address", "10.0.0.1"},
                      std::vector<const char*>{"--address", "127.0.0"}, std::vector<const char*>{"--lab-network=1"},
                      std::vector<const char*>{"--serial", "1000000"}, std::vector<const char*>{"--serial", "xyz"},
                      std::vector<const char*>{"--state"}, std::vector<const char*>{"--bogus"},
                      std::vector<const char*>{"no_such_knob=1"}, std::vector<const char*>{"fpga_load=maybe"},
                      std::vector<const char*>{"stray"}));

TEST(Options, WriteKnobsReplacesAndAppends)
{
    tessiv::testkit::TempDir dir;
    fs::path conf = dir / "emulator.conf";
    {
        // The inner block closes the file, so its text is on disk before write_knobs reads it.
        std::ofstream out(conf);
        out << "# my settings\nsupplies = bad\nserial = 000002 # old\n";
    }
    dockard::write_knobs(conf, {{"serial", "00ABCD"}, {"xadc", "dead"}});
    std::ifstream in(conf);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The serial is replaced on its own line, losing the trailing comment there; the unknown xadc
    // goes to the end, and the other lines stay as they were.
    EXPECT_EQ(text, "# my settings\nsupplies = bad\nserial = 00ABCD\nxadc = dead\n");
}

} // namespace

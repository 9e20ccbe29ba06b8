/*
 * Exercises the emulator's configuration: its key table, the parser, validation, live reloading
 * and the generated example file. Parsing tests work on strings, while the loading tests write
 * emulator.conf into a temporary directory. The live tests load a file, change it through
 * rewrite() and call refresh_live(), which reports whether new values were taken. The example
 * tests tie the key table, the generated text and the copy in the source tree together, so a
 * change to a key has to reach all three.
 */
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/config.hpp"
#include "emulator/config_table.hpp"
#include "testkit/temp_dir.hpp"

using tessiv::testkit::TempDir;
using tessiv::testkit::write_text;

using emu::Config;
using emu::ConfigError;
using testing::AllOf;
using testing::HasSubstr;

namespace {

// Turns the outcome of a parse into a string for the matchers. If nothing is thrown, the marker
// text comes back; it holds none of the substrings the table looks for, so a wrongly accepted text
// fails the test and shows why.
std::string error_of(std::string_view text)
{
    try {
        Config::parse(text, "test.conf");
    } catch (const ConfigError& error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace

TEST(ConfigTable, EveryDefaultIsValidAndNamesAreUnique)
{
    std::set<std::string_view> names;
    for (const auto& key : emu::config_keys()) {
        SCOPED_TRACE(std::string(key.name));
        EXPECT_TRUE(names.insert(key.name).second) << "duplicate key";
        // Defaults go through the same check as values given by a user, so a default outside its
        // own key's rules is caught here.
        EXPECT_TRUE(emu::config_value_valid(key, key.default_value));
        EXPECT_FALSE(key.description.empty());
        // These characters separate, assign or start a comment in the file, so a key containing
        // one could not be written there as a setting.
        EXPECT_EQ(key.name.find_first_of(" =#\t"), std::string_view::npos);
    }
}

TEST(Config, DefaultsWithoutFile)
{
    TempDir dir;
    // The directory is new and holds no emulator.conf: a missing file means defaults, not an
    // error.
    Config config = Config::load(dir / "emulator.conf");
    EXPECT_EQ(config.hex("serial"), 1u);
    EXPECT_TRUE(config.is("fpga_load", "ok"));
    EXPECT_TRUE(config.is("supplies", "good"));
    EXPECT_TRUE(config.is("sample_pll", "lock"));
    EXPECT_TRUE(config.is("xadc", "ok"));
    EXPECT_DOUBLE_EQ(config.real("die_temperature"), 45.0);
}

TEST(Config, CommentsBlankLinesAndSpacing)
{
    // Covers an empty line, a line of blanks only, no spaces around the equals sign, extra spaces,
    // a trailing comment and a CR before the newline. The serial is read as hexadecimal, so 00ABCD
    // is 0xABCD.
    Config config = Config::parse("# a comment line\n"
                                  "\n"
                                  "   \t\n"
                                  "serial=00ABCD\n"
                                  "  supplies   =   bad   # trailing comment\n"
                                  "die_temperature = 81.5\r\n"
                                  "#xadc = dead\n");
    EXPECT_EQ(config.hex("serial"), 0xABCDu);
    EXPECT_TRUE(config.is("supplies", "bad"));
    EXPECT_DOUBLE_EQ(config.real("die_temperature"), 81.5);
    EXPECT_TRUE(config.is("xadc", "ok")) << "a commented-out line is not a setting";
}

TEST(Config, LaterLineWins)
{
    // A repeated key is not an error here, unlike in a bitstream text, where a second version line
    // is rejected.
    Config config = Config::parse("fpga_load = fail\nfpga_load = timeout\n");
    EXPECT_TRUE(config.is("fpga_load", "timeout"));
}

// One faulty text and two substrings that must both occur in its error message, typically the
// place or key and the offending value or the allowed form.
struct BadConf {
    const char* text;
    const char* expect_1;
    const char* expect_2;
};

class ConfigErrors : public testing::TestWithParam<BadConf> {};

TEST_P(ConfigErrors, NamesWhatIsWrong)
{
    EXPECT_THAT(error_of(GetParam().text), AllOf(HasSubstr(GetParam().expect_1), HasSubstr(GetParam().expect_2)));
}

// Line numbers start at 1 and count blank lines, so "supplies" after two empty lines is reported
// at test.conf:3. Keys are case-sensitive: "Serial" is unknown. An empty value is refused with the
// list of choices, and a serial of seven hex digits is too long even though its digits are valid.
INSTANTIATE_TEST_SUITE_P(Table, ConfigErrors,
                         testing::Values(BadConf{"serial = 1\nfrobnicate = 3\n", "test.conf:2",
                                                 "unknown key \"frobnicate\""},
                                         BadConf{"Serial = 1\n", "test.conf:1", "unknown key \"Serial\""},
                                         BadConf{"fpga_load = maybe\n", "\"fpga_load\"", "\"maybe\""},
                                         BadConf{"fpga_load =\n", "\"fpga_load\"", "ok|fail|timeout"},
                                         BadConf{"serial = 1000000\n", "\"serial\"", "\"1000000\""},
                                         BadConf{"serial = 12G\n", "\"serial\"", "\"12G\""},
                                         BadConf{"die_temperature = hot\n", "\"die_temperature\"", "\"hot\""},
                                         BadConf{"die_temperature = 500\n", "\"die_temperature\"", "\"500\""},
                                         BadConf{"\n\nsupplies\n", "test.conf:3", "key = value"},
                                         BadConf{" = ok\n", "test.conf:1", "missing key"}));

TEST(Config, LoadNamesTheFile)
{
    TempDir dir;
    write_text(dir / "emulator.conf", "xadc = half\n");
    try {
        Config::load(dir / "emulator.conf");
        // FAIL records the failure and returns from the test, so reaching this line cannot pass
        // unnoticed.
        FAIL() << "bad value accepted";
    } catch (const ConfigError& error) {
        EXPECT_THAT(error.what(), HasSubstr((dir / "emulator.conf").string() + ":1"));
    }
}

TEST(Config, SetValidatesLikeTheFile)
{
    Config config;
    config.set("sample_pll", "never");
    EXPECT_TRUE(config.is("sample_pll", "never"));
    EXPECT_THROW(config.set("sample_pll", "sometimes"), ConfigError);
    EXPECT_THROW(config.set("no_such_knob", "1"), ConfigError);
    // Neither rejected call may disturb the value set before: validation has to come ahead of the
    // assignment.
    EXPECT_TRUE(config.is("sample_pll", "never"));
}

TEST(Config, AskingForAnUnknownKeyIsAProgrammingError)
{
    Config config;
    // A wrong key in a query is a mistake in the calling code and gives std::logic_error, while a
    // wrong key in set() or in the file gives ConfigError.
    EXPECT_THROW(config.text("no_such_knob"), std::logic_error);
}

// Rewrites the file so that its stamp surely changes (size or mtime).
void rewrite(const std::filesystem::path& file, std::string_view text)
{
    // Has to be read before the write, which replaces the stamp. Setting the old stamp plus one
    // second afterwards makes successive rewrites T, T+1 s, T+2 s, even when they run within one
    // tick of the file system's clock and the size stays the same.
    auto before =
        std::filesystem::exists(file) ? std::filesystem::last_write_time(file) : std::filesystem::file_time_type{};
    write_text(file, text);
    std::filesystem::last_write_time(file, before + std::chrono::seconds(1));
}

TEST(ConfigLive, LiveKeysFollowTheFileOthersDoNot)
{
    TempDir dir;
    auto file = dir / "emulator.conf";
    write_text(file, "die_temperature = 45\nsupplies = good\n");
    Config config = Config::load(file);

    rewrite(file, "die_temperature = 90\nsupplies = bad\n");
    // An interval of zero lets the call look at the file at once, so the test need not sleep.
    EXPECT_TRUE(config.refresh_live(std::chrono::milliseconds(0)));
    EXPECT_DOUBLE_EQ(config.real("die_temperature"), 90.0);
    EXPECT_TRUE(config.is("supplies", "good")) << "supplies is not live";

    // Unchanged file: nothing to do.
    EXPECT_FALSE(config.refresh_live(std::chrono::milliseconds(0)));

    // A live key removed from the file returns to its default.
    rewrite(file, "supplies = bad\n");
    // True although the file now has no live key at all: the return to the default counts as a
    // change.
    EXPECT_TRUE(config.refresh_live(std::chrono::milliseconds(0)));
    EXPECT_DOUBLE_EQ(config.real("die_temperature"), 45.0);
}

TEST(ConfigLive, BrokenEditKeepsTheOldValues)
{
    TempDir dir;
    auto file = dir / "emulator.conf";
    write_text(file, "die_temperature = 60\n");
    Config config = Config::load(file);
    rewrite(file, "die_temperature = 70\nbogus = 1\n");
    // The first line alone would be valid, but the unknown key on the second rejects the whole
    // file. Nothing is applied in part, and the error shows as false rather than as an exception.
    EXPECT_FALSE(config.refresh_live(std::chrono::milliseconds(0)));
    EXPECT_DOUBLE_EQ(config.real("die_temperature"), 60.0);
    // Fixed again: taken.
    rewrite(file, "die_temperature = 70\n");
    EXPECT_TRUE(config.refresh_live(std::chrono::milliseconds(0)));
    EXPECT_DOUBLE_EQ(config.real("die_temperature"), 70.0);
}

TEST(ConfigLive, LooksAtMostOncePerInterval)
{
    TempDir dir;
    auto file = dir / "emulator.conf";
    write_text(file, "die_temperature = 50\n");
    Config config = Config::load(file);
    rewrite(file, "die_temperature = 51\n");
    // Just loaded: an hour-long interval has not passed, so the change waits.
    EXPECT_FALSE(config.refresh_live(std::chrono::hours(1)));
    EXPECT_DOUBLE_EQ(config.real("die_temperature"), 50.0);
    // The change skipped above is not lost: the refused look must not record the new stamp as
    // seen.
    EXPECT_TRUE(config.refresh_live(std::chrono::milliseconds(0)));
    EXPECT_DOUBLE_EQ(config.real("die_temperature"), 51.0);
}

TEST(ConfigExample, ListsEveryKeyWithItsDefaultAndParsesWhenUncommented)
{
    std::string example = emu::config_example();
    std::string uncommented;
    std::istringstream lines(example);
    // Settings in the example are written as "#name = value" and prose as "# text", so the
    // character after the # tells them apart. "#xadc = ok" becomes "xadc = ok"; a lone # is
    // dropped by the size test.
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ')
            uncommented += line.substr(1) + "\n";
    Config config = Config::parse(uncommented, "example");
    for (const auto& key : emu::config_keys()) {
        EXPECT_THAT(example, HasSubstr(std::string("#") + std::string(key.name) + " = "));
        // The uncommented text alone would not prove this, since a missing key also yields its
        // default; the check above makes sure that the key is listed.
        EXPECT_EQ(config.text(key.name), key.default_value);
    }
}

TEST(ConfigExample, CopyInTheTreeIsCurrent)
{
    // Binary mode keeps line endings as they are, so the comparison is byte for byte. If the file
    // cannot be opened, the text stays empty and the comparison fails.
    std::ifstream in(EMULATOR_CONF_EXAMPLE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), emu::config_example())
        << "regenerate: build/bin/emulator-conf-example > instrument/emulator/emulator.conf.example";
}

// Instrument text made safe for a terminal: printable text unchanged, every
// control byte, broken UTF-8 and character that reorders or hides text
// shown as \xHH; and whatever goes in, nothing that a terminal acts on
// comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "linklib/printable.hpp"

namespace {

using linklib::printable;

TEST(Printable, Table)
{
    const std::pair<std::string, std::string> table[] = {
        {"Tessiv30", "Tessiv30"},
        {"Tessiv30 emulated", "Tessiv30 emulated"},
        {"", ""},
        {"B\xC3\xBCro 3", "B\xC3\xBCro 3"},                       // ü
        {"\xE6\xB8\xAC\xE5\xAE\x9A", "\xE6\xB8\xAC\xE5\xAE\x9A"}, // CJK
        {"\xF0\x9F\x93\xA1", "\xF0\x9F\x93\xA1"},                 // an emoji
        {"\x1B[2J\x1B[H", "\\x1B[2J\\x1B[H"},                     // clear screen
        {"\x1B]0;owned\x07", "\\x1B]0;owned\\x07"},               // window title
        {"name\r\n192.168.0.9  Tessiv30", "name\\x0D\\x0A192.168.0.9  Tessiv30"},
        {"tab\there", "tab\\x09here"},
        {"del\x7F", "del\\x7F"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"\xC2\x9B"
         "2J",
         "\\xC2\\x9B2J"}, // C1 CSI in UTF-8
        {"\x9B"
         "2J",
         "\\x9B2J"}, // C1 CSI as a byte
        {"\xE2\x80\xAE"
         "evil",
         "\\xE2\\x80\\xAEevil"},                      // right-to-left override
        {"\xE2\x80\x8B", "\\xE2\\x80\\x8B"},          // zero-width space
        {"\xE2\x80\xA8", "\\xE2\\x80\\xA8"},          // line separator
        {"\xC0\xAF", "\\xC0\\xAF"},                   // overlong "/"
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},          // a surrogate
        {"\xC3", "\\xC3"},                            // cut short
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // past U+10FFFF
        {std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto& [in, want] : table) EXPECT_EQ(printable(in), want) << want;
}

// Random bytes: the output is ASCII from space to "~" and the kept UTF-8,
// never a control byte.
TEST(Printable, NothingATerminalActsOnComesOut)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string in(static_cast<std::size_t>(rng() % 64), '\0');
        for (auto& c : in) c = static_cast<char>(rng());
        const std::string out = printable(in);
        for (unsigned char c : out) {
            EXPECT_FALSE(c < 0x20 || c == 0x7F) << static_cast<int>(c);
        }
        // Printing it again changes only the backslashes it added.
        EXPECT_EQ(printable(out).size(), out.size() +
                                             static_cast<std::size_t>(std::count(out.begin(), out.end(), '\\')) +
                                             static_cast<std::size_t>(std::count(out.begin(), out.end(), '"')));
    }
}

} // namespace

// Start-up decisions that depend only on text: the launcher's transaction id
// and the temperature limit from flash.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "runtime/app.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One command line and its expected outcome. The interface and id are compared only when status is
// 0, the message only when it is not.
struct TransactionCase {
    const char* name;
    std::vector<const char*> args; // after the program name
    int status;
    int interface;
    int id;
    // Without the final newline, which puts adds and the test appends.
    const char* message;
};

// GoogleTest finds this by overload and prints the case's name in failures instead of the struct's
// raw bytes.
void PrintTo(const TransactionCase& c, std::ostream* os) { *os << c.name; }

class TransactionID : public ::testing::TestWithParam<TransactionCase> {};

TEST_P(TransactionID, SelectsInterfaceAndTag)
{
    const auto& c = GetParam();
    std::vector<char*> argv{const_cast<char*>("Tessiv30App")};
    for (const char* a : c.args)
        argv.push_back(const_cast<char*>(a));
    // The closing null is left out of argc, as for a real program: with {"7"} the vector has 3
    // entries and argc is 2.
    argv.push_back(nullptr);
    LaunchInterface = 0;
    // Outside the accepted range on purpose: if TransactionIDInit did not clear the old id first,
    // "missing" and "not_a_number" would be refused instead of giving id 0.
    LastTransactionID = 12345;

    ::testing::internal::CaptureStdout();
    int status = TransactionIDInit(static_cast<int>(argv.size() - 1), argv.data());
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
        EXPECT_EQ(LaunchInterface, c.interface);
        EXPECT_EQ(LastTransactionID, c.id);
        EXPECT_THAT(out, IsEmpty());
    } else {
        EXPECT_EQ(out, std::string(c.message) + "\n");
    }
}

// Covers both edges of each range, 0 to 255 and -255 to -1, and the first value beyond. "overflow"
// saturates in strtol and is clamped to at most INT_MAX, so it is refused like 256. "missing"
// still has a program name, so it yields id 0 on interface 1.
INSTANTIATE_TEST_SUITE_P(
    Table, TransactionID,
    ::testing::Values(TransactionCase{"usb_7", {"7"}, 0, 1, 7, ""}, TransactionCase{"native_7", {"-7"}, 0, 2, 7, ""},
                      TransactionCase{"usb_0", {"0"}, 0, 1, 0, ""}, TransactionCase{"usb_255", {"255"}, 0, 1, 255, ""},
                      TransactionCase{"native_255", {"-255"}, 0, 2, 255, ""},
                      TransactionCase{"native_1", {"-1"}, 0, 2, 1, ""},
                      TransactionCase{"too_big", {"256"}, -3, 0, 0, "Dockard does not support SCPI interface\r"},
                      TransactionCase{"too_small", {"-256"}, -3, 0, 0, "Dockard does not support SCPI interface\r"},
                      TransactionCase{
                          "overflow", {"99999999999999999999"}, -3, 0, 0, "Dockard does not support SCPI interface\r"},
                      TransactionCase{"missing", {}, 0, 1, 0, ""},
                      // "%d" stops at the first non-digit and leaves the id alone when
                      // there is no number at all.
                      TransactionCase{"trailing_text", {"12abc"}, 0, 1, 12, ""},
                      TransactionCase{"not_a_number", {"abc"}, 0, 1, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransactionIDNoArguments, ExitsWithMinusThree)
{
    // With argc 0 the function must decide before it looks at argv[0], which is null here.
    char* argv[] = {nullptr};
    ::testing::internal::CaptureStdout();
    int status = TransactionIDInit(0, argv);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No transaction ID passed to Dockard\r\n");
    EXPECT_EQ(status, -3);
}

// complains marks text without any number; a number out of range gives 80 silently.
struct LimitCase {
    const char* name;
    std::string text;
    int limit;
    bool complains;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class TemperatureLimitTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TemperatureLimitTable, ParsesBootBlockText)
{
    const auto& c = GetParam();
    char env[128];
    // The zeros terminate short texts. A text of 128 characters overwrites them all and reaches
    // the function with no terminator.
    std::memset(env, 0, sizeof env);
    std::memcpy(env, c.text.data(), std::min(c.text.size(), sizeof env));

    ::testing::internal::CaptureStdout();
    int limit = TemperatureLimit(env);
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(limit, c.limit);
    // Checks that the function ended the text itself, which matters for the cases that fill the
    // whole block.
    EXPECT_EQ(env[127], '\0');
    if (c.complains)
        EXPECT_EQ(out, "EnvMonThread : Can't read maximum temperature from flash\r\n");
    else
        EXPECT_THAT(out, IsEmpty());
}

// 39 and 86 lie just outside the accepted 40 to 85. "unterminated_digits" is cut to 127 sevens,
// which saturate and fall back to 80 without a message, whereas 0xFF bytes hold no digit and do
// cause one.
INSTANTIATE_TEST_SUITE_P(
    Table, TemperatureLimitTable,
    ::testing::Values(LimitCase{"above_range", "95", 80, false}, LimitCase{"lowest", "40", 40, false},
                      LimitCase{"highest", "85", 85, false}, LimitCase{"just_below", "39", 80, false},
                      LimitCase{"just_above", "86", 80, false}, LimitCase{"negative", "-50", 80, false},
                      LimitCase{"inside", "70", 70, false}, LimitCase{"blanks_and_newline", "  65\n", 65, false},
                      LimitCase{"letters", "abc", 80, true}, LimitCase{"empty", "", 80, true},
                      LimitCase{"erased_flash", std::string(128, '\xFF'), 80, true},
                      // No terminator in the block: the 128th byte ends the text.
                      LimitCase{"unterminated_digits", std::string(128, '7'), 80, false},
                      LimitCase{"unterminated_after_number", "60" + std::string(126, ' '), 60, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

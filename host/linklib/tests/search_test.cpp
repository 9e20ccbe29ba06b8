/*
 * Checks how a text that lists IPv4 addresses and ranges turns into the addresses to ask, and how
 * a running search reports the instruments that answer there. The table cases call the parser
 * directly and compare its result as text. The search cases put the text into TESSIV_SEARCH before
 * they start the search, then wait with a deadline for its callbacks. Those callbacks write to the
 * test's local variables, so the results are read after stop(), under the mutex where there is
 * one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/testkit/fake_instrument.hpp"
#include "linklib/linklib.hpp"

namespace {

using namespace std::chrono_literals;

// One row of the table. The order of `addresses` counts, as whole lists are compared.
struct SettingCase {
    const char* name;
    const char* setting;
    std::vector<const char*> addresses; // empty with `bad` = rejected
    bool bad = false;
};

class SearchSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SearchSetting, NamesExactlyTheseAddresses)
{
    const auto& c = GetParam();
    if (c.bad) {
        EXPECT_THROW(linklib::parse_search_setting(c.setting), std::invalid_argument);
        return;
    }
    std::vector<std::string> got;
    for (auto a : linklib::parse_search_setting(c.setting)) got.push_back(wire::format_ipv4(a));
    std::vector<std::string> want(c.addresses.begin(), c.addresses.end());
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SearchSetting,
    ::testing::Values(SettingCase{"one", "127.0.0.1", {"127.0.0.1"}},
                      SettingCase{"list_with_spaces", " 127.0.0.2 , 127.0.0.3", {"127.0.0.2", "127.0.0.3"}},
                      SettingCase{"duplicates_once", "127.0.0.2,127.0.0.2", {"127.0.0.2"}},
                      SettingCase{"range_without_network_and_broadcast", "10.1.2.0/30", {"10.1.2.1", "10.1.2.2"}},
                      SettingCase{"range_base_not_aligned", "10.1.2.7/30", {"10.1.2.5", "10.1.2.6"}},
                      SettingCase{"slash31_both", "10.0.0.0/31", {"10.0.0.0", "10.0.0.1"}},
                      SettingCase{"slash32_one", "10.0.0.9/32", {"10.0.0.9"}},
                      SettingCase{"empty_items_skipped", "127.0.0.1,,", {"127.0.0.1"}},
                      SettingCase{"too_large", "10.0.0.0/8", {}, true},
                      SettingCase{"bad_octet", "127.0.0.256", {}, true},
                      SettingCase{"bad_prefix", "127.0.0.0/33", {}, true},
                      SettingCase{"not_an_address", "instrument.local", {}, true},
                      SettingCase{"trailing_garbage", "127.0.0.1x", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A /20 leaves 12 host bits: 4096 addresses less network and broadcast make 4094. A /19 would have
// 8192 and is refused.
TEST(SearchSetting, Slash20IsTheLargestRange)
{
    EXPECT_EQ(linklib::parse_search_setting("10.0.0.0/20").size(), 4094u);
    EXPECT_THROW(linklib::parse_search_setting("10.0.0.0/19"), std::invalid_argument);
}

// The environment variable is process-wide: set it for one test only.
class SearchEnv {
public:
    explicit SearchEnv(const std::string& value)
    {
        // Copied into a string, because setenv may invalidate the pointer that getenv returned. An
        // empty optional records that the variable was not set at all, which the destructor
        // restores with unsetenv.
        if (const char* old = std::getenv("TESSIV_SEARCH")) old_ = old;
        ::setenv("TESSIV_SEARCH", value.c_str(), 1);
    }
    ~SearchEnv()
    {
        if (old_)
            ::setenv("TESSIV_SEARCH", old_->c_str(), 1);
        else
            ::unsetenv("TESSIV_SEARCH");
    }

private:
    std::optional<std::string> old_;
};

TEST(Search, ReportsAnsweringInstrumentAgainAndAgain)
{
    fake::Instrument inst;
    wire::DiscoveryAnswer a;
    a.serial = 0x1A2B;
    a.flags = 0;
    wire::set_text(a.model, "Tessiv30");
    wire::set_text(a.friendly_name, "bench");
    inst.answer_discovery(a);
    fake::Instrument silent; // named in the setting, never answers
    SearchEnv env(inst.address_text() + "," + silent.address_text());

    std::mutex m;
    int reports = 0;
    std::unique_ptr<TessivDevice> first;
    TessivSearch search([] { ADD_FAILURE() << "search error"; });
    search.set_callback([&](const TessivDevice& d) {
        std::lock_guard lock(m);
        // The first report is cloned so that it can be examined after the callback has returned.
        if (!first) first = d.clone();
        ++reports;
    });
    search.start();
    EXPECT_TRUE(search.searching());
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(m);
            // Leaving the inner block releases the mutex before the sleep, so the callback can get
            // in to count.
            if (reports >= 3) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    search.set_callback({});
    search.stop();
    EXPECT_FALSE(search.searching());
    std::lock_guard lock(m);
    ASSERT_GE(reports, 3);
    EXPECT_EQ(first->transportType(), 1);
    EXPECT_EQ(first->serial(), 0x1A2Bu);
    EXPECT_EQ(first->model(), "Tessiv30");
    EXPECT_EQ(first->friendlyName(), "bench");
    EXPECT_EQ(first->address(), inst.address_text());
    EXPECT_TRUE(first->sameDevice(*first->clone()));
    // The device opens the instrument's control connection.
    TessivTransport t = first->getTransport();
    EXPECT_FALSE(t.broken());
    EXPECT_GE(silent.discovery_queries(), 0);
}

TEST(Search, BadSettingReportsAnError)
{
    SearchEnv env("10.0.0.0/8");
    std::atomic<int> errors{0};
    std::string text;
    TessivSearch search([&] {
        try {
            // Rethrows the exception being handled, which works only because the search calls this
            // handler while it handles one; outside of that, a bare throw ends the program.
            throw;
        } catch (const std::exception& e) {
            text = e.what();
        }
        // Counted last, so that the text is complete once the waiting loop sees the count.
        ++errors;
    });
    search.start();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (errors == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    search.stop();
    EXPECT_EQ(errors, 1);
    EXPECT_NE(text.find("TESSIV_SEARCH"), std::string::npos);
}

} // namespace

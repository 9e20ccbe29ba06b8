#include "instrument_finder.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "zellib/exception_format.hpp"

namespace StreamCask::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFirstAnswer = std::chrono::seconds(3);
// After the first answer, one more search round (500 ms) and a margin, so
// that a second instrument is seen too.
constexpr auto kMoreAnswers = std::chrono::milliseconds(700);

// The setting the search reads, replaced for one address the user named
// explicitly on the command line, restored afterwards.
class SearchSetting {
public:
    explicit SearchSetting(const std::optional<std::string>& address)
    {
        // (A USB instrument is found on its port, whatever the setting.)
        if (!address || address->starts_with("usb:")) return;
        if (const char* old = std::getenv("TESSIV_SEARCH")) old_ = old;
        ::setenv("TESSIV_SEARCH", address->c_str(), 1);
        replaced_ = true;
    }
    ~SearchSetting()
    {
        if (!replaced_) return;
        if (old_)
            ::setenv("TESSIV_SEARCH", old_->c_str(), 1);
        else
            ::unsetenv("TESSIV_SEARCH");
    }

private:
    bool replaced_ = false;
    std::optional<std::string> old_;
};

std::string searchedText()
{
    const char* s = std::getenv("TESSIV_SEARCH");
    return s && *s ? s : "127.0.0.1";
}

// Runs the search until `enough` says so (checked at every answer) or the
// deadline passes (linklib::collect_instruments).
template <typename Enough> std::map<std::string, FoundInstrument> runSearch(Clock::duration limit, Enough enough)
{
    auto collected = linklib::collect_instruments(limit, enough);
    if (collected.found.empty() && !collected.error.empty())
        throw ExceptionFormat("The search failed: {}", collected.error);
    return std::move(collected.found);
}

} // namespace

std::string serialText(std::uint32_t serial) { return fmt::format("{:06X}", serial); }

InstrumentChoice InstrumentChoice::parse(const std::string& text)
{
    InstrumentChoice c;
    if (text.empty()) return c;
    if (text.starts_with("usb:")) {
        const std::string serial = text.substr(4);
        if (serial.size() != 8 || serial.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw ExceptionFormat("--instrument {}: not a USB instrument (usb: and 8 lower-case hex digits)", text);
        c.address = text;
        return c;
    }
    in_addr a{};
    if (text.find('.') != std::string::npos) {
        if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
            throw ExceptionFormat("--instrument {}: not an IPv4 address nor a serial number", text);
        c.address = text;
        return c;
    }
    std::string hex = text;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
    char* end = nullptr;
    const unsigned long v = std::strtoul(hex.c_str(), &end, 16);
    if (hex.empty() || !end || *end || v > 0xFFFFFF)
        throw ExceptionFormat("--instrument {}: not an IPv4 address nor a serial number", text);
    c.serial = static_cast<std::uint32_t>(v);
    return c;
}

std::vector<FoundInstrument> searchInstruments(std::chrono::milliseconds time)
{
    auto found = runSearch(time, [](const auto&, Clock::duration) { return false; });
    std::vector<FoundInstrument> out;
    for (auto& [address, f] : found) out.push_back(std::move(f));
    // By address as a number, not as text: 127.0.0.10 after 127.0.0.9; the
    // USB instruments ("usb:...") after the network's.
    std::sort(out.begin(), out.end(), [](const FoundInstrument& a, const FoundInstrument& b) {
        in_addr x{}, y{};
        const bool ax = ::inet_pton(AF_INET, a.address.c_str(), &x) == 1;
        const bool by = ::inet_pton(AF_INET, b.address.c_str(), &y) == 1;
        if (ax != by) return ax;
        if (!ax) return a.address < b.address;
        return ntohl(x.s_addr) < ntohl(y.s_addr);
    });
    return out;
}

FoundInstrument findInstrument(const InstrumentChoice& choice)
{
    SearchSetting setting(choice.address);
    auto matches = [&](const FoundInstrument& f) {
        if (choice.address) return f.address == *choice.address;
        if (choice.serial) return f.serial == *choice.serial;
        return true;
    };
    std::optional<Clock::duration> firstAt;
    // One address searched: its answer is the only one there can be.
    const bool single = linklib::search_addresses().size() == 1;
    // An address names one instrument; a serial number may be answered by
    // more than one (a forged answer, or two instruments with one serial):
    // after its first answer the search goes on as for any instrument.
    auto found = runSearch(kFirstAnswer + kMoreAnswers, [&](const auto& all, Clock::duration since) {
        bool matched = false;
        for (const auto& [address, f] : all) matched = matched || matches(f);
        if (matched && (choice.address || single)) return true;
        if (choice.serial ? matched : choice.any() && !all.empty()) {
            if (!firstAt) firstAt = since;
            return since - *firstAt >= kMoreAnswers;
        }
        return since >= kFirstAnswer;
    });
    std::vector<FoundInstrument> hits;
    for (auto& [address, f] : found)
        if (matches(f)) hits.push_back(f);
    // One instrument attached by USB and by network answers twice: it is
    // still the only one; its cable is the more direct way. More answers
    // with one serial number are more instruments than one.
    if (hits.size() == 2 && hits[0].serial == hits[1].serial) {
        const bool usb0 = hits[0].device && hits[0].device->transportType() == 0;
        const bool usb1 = hits[1].device && hits[1].device->transportType() == 0;
        if (usb0 != usb1) return usb0 ? hits[0] : hits[1];
    }
    if (hits.size() == 1) return hits.front();
    if (choice.serial && hits.size() > 1) {
        std::string list;
        for (const auto& f : hits) list += fmt::format("{}{}", list.empty() ? "" : ", ", f.address);
        throw ExceptionFormat("More than one instrument answers with serial {}: {}; choose one by its address with "
                              "--instrument",
                              serialText(*choice.serial), list);
    }
    if (choice.address) throw ExceptionFormat("No instrument answers at {}", *choice.address);
    if (choice.serial)
        throw ExceptionFormat("No instrument with serial {} answers at {} (TESSIV_SEARCH)", serialText(*choice.serial),
                              searchedText());
    if (hits.empty()) throw ExceptionFormat("No instrument answers at {} (TESSIV_SEARCH)", searchedText());
    std::string list;
    for (const auto& f : hits)
        list += fmt::format("{}{} (serial {})", list.empty() ? "" : ", ", f.address, serialText(f.serial));
    throw ExceptionFormat("Several instruments answer: {}; choose one with --instrument", list);
}

} // namespace StreamCask::cli

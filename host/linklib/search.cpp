/*
 * Finds instruments on two transports and reports each through a callback. The search thread works
 * in rounds: it lists the live USB ports, sends one UDP discovery query to each configured
 * address, then turns answers into devices until the round's time is up. A device is a small value
 * that opens a shared link only when asked for a transport. The thread and its owner share one
 * reference-counted state, whose recursive mutex is held while a callback runs. The collecting
 * function builds on this, running a search for a limited time and keeping clones of what
 * answered.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "link.hpp"
#include "linklib.hpp"
#include "usb_port.hpp"
#include "wire.hpp"

namespace linklib {

namespace {

// A /20 range counts exactly 4096 and is accepted; a /19 counts 8192 and is refused.
constexpr std::size_t kMaxSearchAddresses = 4096;
} // namespace
// One search round: queries out, answers in.
inline constexpr auto kRound = std::chrono::milliseconds(500);
namespace {

std::string trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// A snapshot of one discovery answer. The address is the datagram's source in host byte order, not
// something the answer claims.
class EthernetDevice final : public TessivDevice {
public:
    EthernetDevice(std::uint32_t address, const wire::DiscoveryAnswer& a)
        : address_(address), serial_(a.serial), model_(a.model), name_(a.friendly_name),
          running_((a.flags & wire::kAnswerApplicationRunning) != 0)
    {}
    int transportType() const override { return 1; }
    std::unique_ptr<TessivDevice> clone() const override { return std::make_unique<EthernetDevice>(*this); }
    bool sameDevice(const TessivDevice& other) const override
    {
        // The cast gives null for a USB device, so the same serial on the other transport compares
        // unequal.
        auto* o = dynamic_cast<const EthernetDevice*>(&other);
        return o && o->address_ == address_ && o->serial_ == serial_;
    }
    TessivTransport getTransport() const override { return TessivTransport(shared_link(Endpoint::ethernet(address_))); }
    std::uint32_t serial() const override { return serial_; }
    std::string model() const override { return model_; }
    std::string friendlyName() const override { return name_; }
    bool applicationRunning() const override { return running_; }
    std::string address() const override { return wire::format_ipv4(address_); }

private:
    std::uint32_t address_;
    std::uint32_t serial_;
    std::string model_;
    std::string name_;
    bool running_;
};

// A snapshot of one port's descriptor. The port directory takes part in the comparison along with
// the serial, and both are needed to open the link.
class UsbDevice final : public TessivDevice {
public:
    UsbDevice(std::filesystem::path port, const wire::DiscoveryAnswer& a)
        : port_(std::move(port)), serial_(a.serial), model_(a.model), name_(a.friendly_name),
          running_((a.flags & wire::kAnswerApplicationRunning) != 0)
    {}
    int transportType() const override { return 0; }
    std::unique_ptr<TessivDevice> clone() const override { return std::make_unique<UsbDevice>(*this); }
    bool sameDevice(const TessivDevice& other) const override
    {
        auto* o = dynamic_cast<const UsbDevice*>(&other);
        return o && o->serial_ == serial_ && o->port_ == port_;
    }
    TessivTransport getTransport() const override
    {
        return TessivTransport(shared_link(Endpoint::usb(port_, serial_)));
    }
    std::uint32_t serial() const override { return serial_; }
    std::string model() const override { return model_; }
    std::string friendlyName() const override { return name_; }
    bool applicationRunning() const override { return running_; }
    std::string address() const override { return "usb:" + usbport::port_name(serial_); }

private:
    std::filesystem::path port_;
    std::uint32_t serial_;
    std::string model_;
    std::string name_;
    bool running_;
};

// The USB instruments plugged in now: live ports whose directories are
// private to this user and whose descriptor names the serial of the port.
std::vector<UsbDevice> usb_devices()
{
    std::vector<UsbDevice> out;
    const auto root = usbport::ports_root();
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable root from throwing: the loop ends and
    // whatever was gathered so far, possibly nothing, is returned.
    for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const auto serial = usbport::parse_port_name(it->path().filename().string());
        // The directory name must parse as a serial and the directories must pass the privacy
        // check before anything inside them is read.
        if (!serial || !usbport::private_dirs(it->path())) continue;
        auto d = usbport::read_descriptor(it->path());
        // A descriptor whose serial differs from the one in the directory name is ignored, so the
        // name and the device always agree.
        if (d && d->serial == *serial) out.emplace_back(it->path(), *d);
    }
    return out;
}

} // namespace

std::vector<std::uint32_t> parse_search_setting(const std::string& setting)
{
    std::vector<std::uint32_t> out;
    std::set<std::uint32_t> seen;
    // The set detects repeats while the vector keeps the order in which addresses were first
    // named.
    auto add = [&](std::uint32_t a) {
        if (seen.insert(a).second) out.push_back(a);
    };
    std::size_t pos = 0;
    // The last item leaves pos at size + 1, which ends the loop. Empty items, as in "a,,b" or
    // after a trailing comma, are skipped.
    while (pos <= setting.size()) {
        std::size_t comma = setting.find(',', pos);
        if (comma == std::string::npos) comma = setting.size();
        std::string item = trim(std::string_view(setting).substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        std::size_t slash = item.find('/');
        // Without a slash the length is npos, so substr takes the whole item.
        auto base = wire::parse_ipv4(std::string_view(item).substr(0, slash));
        if (!base) throw std::invalid_argument(fmt::format("TESSIV_SEARCH: \"{}\" is not an IPv4 address", item));
        if (slash == std::string::npos) {
            add(*base);
            continue;
        }
        std::string bits = item.substr(slash + 1);
        // The length and digit checks come first because std::stoi throws its own exceptions on
        // text it cannot convert.
        if (bits.empty() || bits.size() > 2 ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoi(bits) > 32)
            throw std::invalid_argument(fmt::format("TESSIV_SEARCH: \"{}\" has a bad prefix length", item));
        const int n = std::stoi(bits);
        // Needs 64 bits: a /0 holds 2^32 addresses, which would not fit in 32.
        const std::uint64_t count = 1ull << (32 - n);
        if (count > kMaxSearchAddresses)
            throw std::invalid_argument(
                fmt::format("TESSIV_SEARCH: range {} holds more than {} addresses", item, kMaxSearchAddresses));
        // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0.
        const std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
        const std::uint32_t network = *base & mask;
        // A /32 adds its one address and a /31 both of its two. Larger ranges skip the first and
        // last: a /30 whose base ends in .5 is masked to .4, counts 4, and adds .5 and .6.
        if (count <= 2) {
            for (std::uint64_t i = 0; i < count; ++i) add(network + static_cast<std::uint32_t>(i));
        } else {
            for (std::uint64_t i = 1; i + 1 < count; ++i) add(network + static_cast<std::uint32_t>(i));
        }
        if (out.size() > kMaxSearchAddresses)
            throw std::invalid_argument(fmt::format("TESSIV_SEARCH names more than {} addresses", kMaxSearchAddresses));
    }
    return out;
}

std::vector<std::uint32_t> search_addresses()
{
    const char* env = std::getenv("TESSIV_SEARCH");
    // Unset and empty both mean loopback. A setting of only commas or blanks is parsed instead and
    // gives an empty list, so that search sends no queries and sees USB instruments only.
    if (!env || !*env) return {0x7F000001};
    return parse_search_setting(env);
}

} // namespace linklib

// Owned jointly by the TessivSearch and its thread, so it outlives the search object when that is
// destroyed inside a callback.
struct TessivSearch::State {
    std::function<void()> on_error;
    // Held for the whole of each callback, which makes set_callback on another thread wait for it
    // to return. Recursive so that the callback itself may call set_callback.
    std::recursive_mutex callback_mutex;
    // Shared: a callback may replace itself while it runs.
    std::shared_ptr<const std::function<void(const TessivDevice&)>> callback;

    std::mutex mutex; // thread, running
    std::thread thread;
    // Atomic because the search thread and searching() read it without taking the mutex.
    std::atomic<bool> running{false};
    // Signalled by stop(): the search thread ends at once, not at the end
    // of its current wait for answers.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~State()
    {
        if (wake >= 0) ::close(wake);
    }
    // The event stays readable until it is read, so a signal sent before the thread reaches poll
    // is not lost.
    void signal()
    {
        const std::uint64_t one = 1;
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    }
    // Reading resets the counter to zero; the descriptor is non-blocking, so this returns at once
    // when nothing was signalled.
    void clear_signal()
    {
        std::uint64_t value;
        if (wake >= 0) (void)!::read(wake, &value, sizeof value);
    }

    void run();
    // Call only from a catch block: the handler may rethrow the current exception.
    void report_error()
    {
        if (on_error) on_error();
    }
};

void TessivSearch::State::run()
{
    try {
        const auto targets = linklib::search_addresses();
        const std::set<std::uint32_t> wanted(targets.begin(), targets.end());
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(fmt::format("Search: cannot create a socket: {}", std::strerror(errno)));
        // Closes the socket however the block is left, including by an exception.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        const auto query = wire::encode(wire::DiscoveryQuery{});
        std::vector<std::uint8_t> buf(2048);
        while (running) {
            for (const auto& device : linklib::usb_devices()) {
                std::lock_guard lock(callback_mutex);
                // The local copy keeps the function alive if the callback replaces or clears
                // itself while running.
                if (auto cb = callback) {
                    try {
                        (*cb)(device);
                    } catch (...) {
                        // An exception from the callback is reported and the search carries on;
                        // only failures outside callbacks end it.
                        report_error();
                    }
                }
            }
            for (std::uint32_t a : targets) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(wire::kDiscoveryPort);
                to.sin_addr.s_addr = htonl(a);
                // An unreachable address is simply not an instrument.
                (void)::sendto(fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                               sizeof to);
            }
            const auto end = std::chrono::steady_clock::now() + linklib::kRound;
            while (running) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                // The cast truncates, so less than a whole millisecond left ends the round.
                if (left.count() <= 0) break;
                pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
                // Waits at most 100 ms at a time, so stop() is noticed through the running flag
                // even if the eventfd could not be created.
                int rc = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 100)));
                if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                // Converted to host order, the order in which the wanted addresses are held.
                const std::uint32_t source = ntohl(from.sin_addr.s_addr);
                // Only instruments we asked, answering from their discovery port.
                if (ntohs(from.sin_port) != wire::kDiscoveryPort || !wanted.count(source)) continue;
                auto answer = wire::decode_answer(std::span(buf.data(), static_cast<std::size_t>(n)));
                if (!answer) continue;
                linklib::EthernetDevice device(source, *answer);
                std::lock_guard lock(callback_mutex);
                if (auto cb = callback) {
                    try {
                        (*cb)(device);
                    } catch (...) {
                        report_error();
                    }
                }
            }
        }
    } catch (...) {
        // Cleared before reporting, so searching() is already false when the error handler runs.
        running = false;
        report_error();
    }
}

TessivSearch::TessivSearch(std::function<void()> onError) : state_(std::make_shared<State>())
{
    state_->on_error = std::move(onError);
}

TessivSearch::~TessivSearch() { stop(); }

void TessivSearch::set_callback(std::function<void(const TessivDevice&)> callback)
{
    // Taking this lock is what guarantees that no earlier callback is still running on return.
    std::lock_guard lock(state_->callback_mutex);
    state_->callback =
        callback ? std::make_shared<const std::function<void(const TessivDevice&)>>(std::move(callback)) : nullptr;
}

void TessivSearch::start()
{
    std::lock_guard lock(state_->mutex);
    // A joinable thread with running false has ended, or is ending, after a failure; it must be
    // joined before a new thread can be assigned over it.
    if (state_->thread.joinable()) {
        if (state_->running) return;
        state_->thread.join(); // ended on an error
    }
    state_->running = true;
    // stop() signals even when no thread exists. A leftover signal would make every poll of the
    // new thread return immediately. Both this and the flag must be set before the thread starts.
    state_->clear_signal();
    auto s = state_;
    state_->thread = std::thread([s] { s->run(); });
}

void TessivSearch::stop()
{
    std::lock_guard lock(state_->mutex);
    // Cleared before the signal, so the woken thread finds it false and leaves both loops.
    state_->running = false;
    state_->signal();
    if (state_->thread.joinable()) {
        // A callback may stop its own search, but a thread cannot join itself. Detached, it
        // finishes using its own reference to the state.
        if (state_->thread.get_id() == std::this_thread::get_id())
            state_->thread.detach();
        else
            state_->thread.join();
    }
}

bool TessivSearch::searching() const { return state_->running; }

namespace linklib {

Collected collect_instruments(std::chrono::steady_clock::duration limit,
                              const std::function<bool(const std::map<std::string, FoundInstrument>&,
                                                       std::chrono::steady_clock::duration)>& enough)
{
    using Clock = std::chrono::steady_clock;
    (void)search_addresses(); // a bad setting fails here, in its own words
    // These are declared before the search because its callbacks hold references to them: the
    // search is destroyed first, stopping its thread, even if the predicate throws.
    std::mutex mutex;
    std::condition_variable answered;
    Collected out;
    TessivSearch search([&] {
        try {
            // Rethrows the exception being handled by the search to get at its text.
            throw;
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            out.error = e.what();
        }
    });
    search.set_callback([&](const TessivDevice& d) {
        std::lock_guard lock(mutex);
        // Keyed by address, so a repeated answer in a later round overwrites the entry instead of
        // adding one.
        FoundInstrument& f = out.found[d.address()];
        f.address = d.address();
        f.serial = d.serial();
        f.model = d.model();
        f.friendlyName = d.friendlyName();
        f.applicationRunning = d.applicationRunning();
        // The device passed in is valid only during this call, so a clone is kept.
        f.device = std::shared_ptr<const TessivDevice>(d.clone());
        answered.notify_all();
    });
    search.start();
    const auto start = Clock::now();
    {
        // The predicate runs on the calling thread with the mutex held, so the map cannot change
        // under it. Without a predicate the wait lasts for the full limit.
        std::unique_lock lock(mutex);
        // The predicate is asked only on answers: a quiet deadline ends the
        // wait through wait_until itself.
        answered.wait_until(lock, start + limit, [&] { return enough && enough(out.found, Clock::now() - start); });
    }
    // The mutex must be free here: this waits for a running callback, which itself needs the mutex
    // to finish.
    search.set_callback({});
    search.stop();
    std::lock_guard lock(mutex);
    return out;
}

} // namespace linklib

#pragma once
// The PC transport library: finding instruments and carrying commands and
// data to them. Both PC programs use exactly these types.
//
// Threads: search results, asynchronous replies and data messages arrive on
// library threads; callers lock or post to their GUI thread themselves.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace linklib {
class Link;
class LinkHandle;
} // namespace linklib

// The instrument rejected a command (reply code 0x7F or 0x7E) or answered
// with a reply that does not belong to the request.
class CmdInvalidResponse : public std::runtime_error {
public:
    CmdInvalidResponse(const std::string& what, std::uint8_t command, std::uint8_t reply_code)
        : std::runtime_error(what), command_(command), reply_code_(reply_code)
    {}
    std::uint8_t command() const { return command_; }
    std::uint8_t replyCode() const { return reply_code_; }

private:
    std::uint8_t command_;
    std::uint8_t reply_code_;
};

// A cheap copyable handle on one shared connection to an instrument. All
// copies drive the same instrument; the connection ends with the last copy.
//
// A default-constructed handle drives nothing: every command fails.
class TessivTransport {
public:
    using ReplyFn = std::function<void(const std::vector<std::uint8_t>&)>;
    using ErrorFn = std::function<void(std::exception_ptr)>;
    using DataFn = std::function<void(std::vector<std::uint8_t>)>;

    TessivTransport();
    explicit TessivTransport(std::shared_ptr<linklib::LinkHandle> link);
    TessivTransport(const TessivTransport&);
    TessivTransport(TessivTransport&&) noexcept;
    TessivTransport& operator=(const TessivTransport&);
    TessivTransport& operator=(TessivTransport&&) noexcept;
    virtual ~TessivTransport();

    // Reply timeout, in seconds, of the next command sent through this handle
    // only. Without it each command has its own default (10 s; 60 s for
    // starting an application).
    void setNextCommandTimeout(unsigned seconds);

    // Receiver of the data channel's messages, one whole message per call, on
    // a library thread: the header word and the payload; with `withTrailer`
    // the trailer word as well. An empty function stops delivery; once this
    // returns no call of an earlier receiver is still running (unless called
    // from inside that receiver). Without a receiver, messages are dropped
    // over Ethernet; over USB they wait in the instrument until there is one.
    void setDataCallback(DataFn callback, bool withTrailer);
    // Hands back a message's vector that the receiver is done with: a later
    // message is read into its memory instead of new memory that must be
    // allocated and cleared. Optional; any thread.
    void recycleData(std::vector<std::uint8_t> message);

    // 0 USB, 1 Ethernet; -1 for a handle that drives nothing.
    int transportType() const;
    // Whether the connection has failed (then every command fails at once).
    bool broken() const;
    // The instrument's address as text: "127.0.0.2", or "usb:00001a2b" for
    // the USB instrument of serial 1A2B; empty if none.
    std::string address() const;

protected:
    // Sends one command and waits for its reply: the 4-byte reply header
    // (code, tag, u16 length) and the reply payload. Throws
    // CmdInvalidResponse when the instrument rejects the command or answers
    // malformed, std::runtime_error on a transport failure or timeout.
    std::vector<std::uint8_t> _command(std::uint8_t command, std::vector<std::uint8_t> payload);

    // Sends one command and returns at once (the tag used, 0 if the command
    // could not be sent). Later exactly one of the callbacks runs, on a
    // library thread.
    std::uint8_t _asyncCommand(std::uint8_t command, std::vector<std::uint8_t> payload, ReplyFn onReply,
                               ErrorFn onError);

private:
    unsigned take_timeout(std::uint8_t command);

    std::shared_ptr<linklib::LinkHandle> link_;
    unsigned next_timeout_ = 0;
};

// One instrument found by the search; valid only during the callback unless
// cloned.
class TessivDevice {
public:
    virtual ~TessivDevice() = default;
    virtual int transportType() const = 0; // 0 USB, 1 Ethernet
    virtual std::unique_ptr<TessivDevice> clone() const = 0;
    // The same attachment of the same instrument: same transport and serial
    // (and address or port). An instrument on USB and on Ethernet at once is
    // two devices.
    virtual bool sameDevice(const TessivDevice& other) const = 0;
    // Opens (or shares) the instrument's connection. Throws
    // std::runtime_error when the instrument cannot be opened.
    virtual TessivTransport getTransport() const = 0;

    // What the instrument said about itself when it answered the search.
    virtual std::uint32_t serial() const = 0;
    virtual std::string model() const = 0;
    virtual std::string friendlyName() const = 0;
    virtual bool applicationRunning() const = 0;
    // As TessivTransport::address: "127.0.0.2" or "usb:00001a2b".
    virtual std::string address() const = 0;
};

// Finds Ethernet instruments by sending discovery queries to the addresses
// named by TESSIV_SEARCH (comma-separated IPv4 addresses or a.b.c.d/n ranges;
// default 127.0.0.1); it never sends anywhere else. Finds USB instruments as
// the ports of emulated instruments plugged into this PC
// (${XDG_RUNTIME_DIR:-/tmp/tessiv-$UID}/tessiv/usb, see usb_port.hpp), held
// or not.
class TessivSearch {
public:
    // `onError` is called inside the library's own catch handler (so that it
    // can rethrow or inspect std::current_exception()).
    explicit TessivSearch(std::function<void()> onError);
    ~TessivSearch();
    TessivSearch(const TessivSearch&) = delete;
    TessivSearch& operator=(const TessivSearch&) = delete;

    // Called on the search thread for every instrument present, again at
    // every round (twice a second) while it answers. An empty function
    // clears it; once set_callback returns, no earlier callback is running
    // (unless called from inside it).
    void set_callback(std::function<void(const TessivDevice&)> callback);
    void start();
    void stop();
    bool searching() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

namespace linklib {

// Addresses a search setting names, in order, without duplicates. Throws
// std::invalid_argument naming the bad item. Ranges are limited to 4096
// addresses; a /n below /31 leaves out its network and broadcast addresses.
std::vector<std::uint32_t> parse_search_setting(const std::string& setting);

// The addresses of $TESSIV_SEARCH (default 127.0.0.1).
std::vector<std::uint32_t> search_addresses();

// One instrument a collecting search saw, as it last answered.
struct FoundInstrument {
    std::string address; // as TessivDevice::address
    std::uint32_t serial = 0;
    std::string model;
    std::string friendlyName;
    bool applicationRunning = false;
    std::shared_ptr<const TessivDevice> device; // for getTransport
};

struct Collected {
    std::map<std::string, FoundInstrument> found; // by address
    std::string error;                            // the search's last failure, if any
};

// Runs a search and collects the instruments that answer, until `enough`
// (asked at every answer, with what is found so far and the time since the
// start) says so or `limit` has passed. A bad $TESSIV_SEARCH throws
// std::invalid_argument before anything is sent.
Collected collect_instruments(std::chrono::steady_clock::duration limit,
                              const std::function<bool(const std::map<std::string, FoundInstrument>&,
                                                       std::chrono::steady_clock::duration)>& enough = {});

// Opens (or shares) the connection to the instrument at a dotted IPv4
// address, or to the USB instrument "usb:<serial as 8 lower-case hex
// digits>", as TessivDevice::getTransport does. Throws std::runtime_error.
TessivTransport connect(const std::string& address);

} // namespace linklib

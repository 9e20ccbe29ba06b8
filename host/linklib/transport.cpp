/*
 * Gives callers a copyable handle on a shared instrument link, and makes such handles from text
 * addresses. connect() turns an address into an endpoint and wraps the link for it in a
 * TessivTransport. Commands then go through that link, either waiting for the reply or reporting
 * it through callbacks. Copies share one link; a default-constructed transport has none, and the
 * methods test for that before they touch it.
 */
#include <stdexcept>

#include <fmt/format.h>

#include "link.hpp"
#include "linklib.hpp"
#include "usb_port.hpp"
#include "wire.hpp"

TessivTransport::TessivTransport() = default;
TessivTransport::TessivTransport(std::shared_ptr<linklib::LinkHandle> link) : link_(std::move(link)) {}
TessivTransport::TessivTransport(const TessivTransport&) = default;
TessivTransport::TessivTransport(TessivTransport&&) noexcept = default;
TessivTransport& TessivTransport::operator=(const TessivTransport&) = default;
TessivTransport& TessivTransport::operator=(TessivTransport&&) noexcept = default;
TessivTransport::~TessivTransport() = default;

// Zero is the same as setting nothing: take_timeout() reads it as the command's default.
void TessivTransport::setNextCommandTimeout(unsigned seconds) { next_timeout_ = seconds; }

// Uses up the one-shot timeout: after setNextCommandTimeout(5) the next command gets 5 seconds,
// the one after it the default for its code.
unsigned TessivTransport::take_timeout(std::uint8_t command)
{
    unsigned t = next_timeout_ ? next_timeout_ : linklib::Link::default_timeout(command);
    next_timeout_ = 0;
    return t;
}

void TessivTransport::setDataCallback(DataFn callback, bool withTrailer)
{
    // Without a link the callback is dropped, not kept for later.
    if (link_) link_->link().set_data_callback(std::move(callback), withTrailer);
}

void TessivTransport::recycleData(std::vector<std::uint8_t> message)
{
    if (link_) link_->link().recycle_data(std::move(message));
}

int TessivTransport::transportType() const { return link_ ? link_->link().transport() : -1; }

bool TessivTransport::broken() const { return !link_ || link_->link().broken(); }

std::string TessivTransport::address() const { return link_ ? link_->link().address_text() : std::string(); }

std::vector<std::uint8_t> TessivTransport::_command(std::uint8_t command, std::vector<std::uint8_t> payload)
{
    // Thrown before take_timeout() runs, so a pending timeout is still there for the next command.
    if (!link_) throw std::runtime_error("No instrument is connected");
    return link_->link().call(command, std::move(payload), take_timeout(command));
}

std::uint8_t TessivTransport::_asyncCommand(std::uint8_t command, std::vector<std::uint8_t> payload, ReplyFn onReply,
                                            ErrorFn onError)
{
    if (!link_) {
        // Still exactly one callback, as for any failed command.
        if (onError) onError(std::make_exception_ptr(std::runtime_error("No instrument is connected")));
        // By now onError has already run, on the caller's own thread and not on a callback thread.
        return 0;
    }
    // The completion runs on the reader; the caller's callbacks on the
    // link's callback thread. The link outlives both (its threads hold it).
    linklib::Link* link = &link_->link();
    return link->submit(
        command, std::move(payload), take_timeout(command),
        [link, onReply = std::move(onReply), onError = std::move(onError)](std::vector<std::uint8_t> r,
                                                                           std::exception_ptr error) mutable {
            // The error alone decides which callback runs; an empty one is skipped. Posting keeps
            // the caller's code off the reader, which has further replies to take in.
            link->post([onReply = std::move(onReply), onError = std::move(onError), r = std::move(r), error]() {
                if (error) {
                    if (onError) onError(error);
                } else if (onReply) {
                    onReply(r);
                }
            });
        });
}

namespace linklib {

TessivTransport connect(const std::string& address)
{
    if (address.starts_with("usb:")) {
        // "usb:00001a2b" leaves "00001a2b", which parses to 0x1a2b; port_name() turns that back
        // into the directory's name.
        auto serial = usbport::parse_port_name(std::string_view(address).substr(4));
        if (!serial) throw std::runtime_error("Not a USB instrument name: " + address);
        const auto port = usbport::ports_root() / usbport::port_name(*serial);
        // Also false when the directory does not exist, hence the wording of the error.
        if (!usbport::private_dirs(port))
            throw std::runtime_error(fmt::format("Cannot open instrument {}: no such USB instrument", address));
        return TessivTransport(shared_link(Endpoint::usb(port, *serial)));
    }
    auto a = wire::parse_ipv4(address);
    if (!a) throw std::runtime_error("Not an IPv4 address: " + address);
    return TessivTransport(shared_link(Endpoint::ethernet(*a)));
}

} // namespace linklib

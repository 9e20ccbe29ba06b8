// A second PC program for the USB tests, in a process of its own (a port
// takes one holder):
//   tessiv-usb-probe open ADDRESS   opens the instrument through linklib and
//                                   asks its features; prints "application N"
//                                   or the error's text
//   tessiv-usb-probe hold ADDRESS   opens it, prints "held" and holds it until
//                                   its standard input ends
//   tessiv-usb-probe raw SOCKET     connects to a port's socket and prints the
//                                   port's answer byte as a character, or
//                                   "closed"
// Exits 0 when the open (or the connection) worked, 1 otherwise.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "linklib/linklib.hpp"
#include "linklib/usb_port.hpp"
#include "linklib/wire.hpp"

namespace {

// Just enough of a command client.
class Client : public TessivTransport {
public:
    explicit Client(TessivTransport t) : TessivTransport(std::move(t)) {}
    std::uint32_t application()
    {
        const auto reply = _command(0xC0, {});
        if (reply.size() < 8) throw std::runtime_error("Unexpected end of buffer");
        return wire::get_u32(reply.data() + 4);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    if (mode == "open" || mode == "hold") {
        try {
            Client c(linklib::connect(argv[2]));
            const std::uint32_t application = c.application();
            if (mode == "open") {
                std::printf("application %u\n", application);
                return 0;
            }
            std::printf("held\n");
            std::fflush(stdout);
            char sink[64];
            while (::read(0, sink, sizeof sink) > 0) {
            }
            return 0;
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
            return 1;
        }
    }
    if (mode == "raw") {
        const int fd = usbport::connect_socket(argv[2]);
        if (fd < 0) {
            std::printf("cannot connect\n");
            return 1;
        }
        pollfd p{fd, POLLIN, 0};
        char answer = 0;
        const bool got = ::poll(&p, 1, 5000) > 0 && ::recv(fd, &answer, 1, 0) == 1;
        std::printf("%s\n", got ? std::string(1, answer).c_str() : "closed");
        ::close(fd);
        return got ? 0 : 1;
    }
    return 2;
}

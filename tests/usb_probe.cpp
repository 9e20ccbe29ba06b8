// A second PC program for the USB tests, in a process of its own:
//   tessiv-usb-probe open ADDRESS   opens the instrument through linklib and
//                                   asks its features; prints "application N"
//                                   or the error's text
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

#include "linklib.hpp"
#include "linklib/usb_port.hpp"
#include "tessiv_interface.hpp"

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    if (mode == "open") {
        try {
            TessivInterface c(linklib::connect(argv[2]));
            std::printf("application %u\n", c.features().application);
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

// A tiny stand-in for the device program, started by the launcher exactly
// as Tessiv30App is: `Tessiv30App -TAG` with TESSIV_ROOT and TESSIV_ADDRESS.
// It announces itself on the launcher's native socket, serves a data
// connection on TESSIV_ADDRESS:59362 and answers a few commands:
//   0xC0  features with application number 22
//   0x01  replies, then sends one data message (type 0xC3, attenuation 9)
//   0xFE, 0xFF  end with the restart status 10 (no reply, as over the network)
//   0x7D  marks the instrument powered off, then ends with status 10
//   0x42  ends with status 3 (the instrument stays with the launcher)
//   other codes: 0x7F
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "linklib/wire.hpp"

namespace {

int native_connect(const std::string& path)
{
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void send_all(int fd, const std::vector<std::uint8_t>& b)
{
    std::size_t at = 0;
    while (fd >= 0 && at < b.size()) {
        ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += static_cast<std::size_t>(n);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* root = std::getenv("TESSIV_ROOT");
    const char* address = std::getenv("TESSIV_ADDRESS");
    if (argc < 2 || !root || !address)
        return 2;
    const int tid = std::atoi(argv[1]);
    if (tid >= 0 || tid < -255)
        return 3;
    const auto tag = static_cast<std::uint8_t>(-tid);

    int data_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(data_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(wire::kDataPort);
    sa.sin_addr.s_addr = htonl(*wire::parse_ipv4(address));
    if (::bind(data_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(data_listen, 4) != 0)
        return 4;

    const std::string sock = std::string(root) + "/home/root/native_socket";
    int ctrl = native_connect(sock);
    if (ctrl < 0)
        return 5;
    send_all(ctrl, wire::encode_frame(wire::kLaunchAck, tag, std::vector<std::uint8_t>{0x01}));

    int data = -1;
    wire::FrameParser parser;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        if (data < 0)
            data = ::accept4(data_listen, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd p{ctrl, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = ::recv(ctrl, buf.data(), buf.size(), 0);
        if (n <= 0) {
            // The host went away: wait for the launcher's next relay.
            ::close(ctrl);
            ctrl = native_connect(sock);
            if (ctrl < 0)
                return 6;
            parser.clear();
            continue;
        }
        parser.append(buf.data(), static_cast<std::size_t>(n));
        while (auto f = parser.next()) {
            std::vector<std::uint8_t> payload;
            switch (f->code) {
            case 0xC0: {
                for (std::uint32_t w : {22u, 0x01040062u, 0u, 0u, 0u})
                    wire::put_u32(payload, w);
                const std::string text = "Linux fake : StreamCask V1.30";
                payload.insert(payload.end(), text.begin(), text.end());
                payload.push_back(0);
                send_all(ctrl, wire::encode_frame(0xC0, f->tag, payload));
                break;
            }
            case 0x01: {
                send_all(ctrl, wire::encode_frame(0x01, f->tag, payload));
                std::vector<std::uint8_t> msg;
                wire::put_u32(msg, 0xC3000001);
                wire::put_u32(msg, 9);
                wire::put_u32(msg, wire::kDataTrailer);
                send_all(data, msg);
                break;
            }
            case 0x7D: {
                std::ofstream(std::string(root) + "/powered_off") << "1\n";
                return 10;
            }
            case 0xFE:
            case 0xFF: return 10;
            case 0x42: return 3;
            default: send_all(ctrl, wire::encode_frame(wire::kCommandFailed, f->tag, payload));
            }
        }
    }
}

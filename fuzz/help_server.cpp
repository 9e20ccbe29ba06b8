// Fuzz target: the plug-in's help server, as a browser on this PC (or any
// local program) talks to it.
//
// One server runs for the whole process on 127.0.0.1, serving the test
// resources of the help server's own tests. Each input is sent as the raw
// bytes of one connection; the answer is read until the server closes or is
// quiet for a moment. Besides crashes and
// sanitizer reports: a 200 answer must carry one of the documents, never
// anything from outside the documentation folder (the resource tree also
// holds StreamCask.qml beside it, which must never be served).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "plugin/core/help_server.hpp"

namespace {

StreamCask::HelpServer& server()
{
    // Qt's resource and locale data are made first, so that they are
    // destroyed after the server (whose threads use them) at exit.
    static StreamCask::HelpServer& s = *[] {
        (void)QFileInfo(QStringLiteral(":/StreamCask")).isDir();
        static StreamCask::HelpServer server;
        return &server;
    }();
    return s;
}

std::string resource(const char* path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        std::abort();
    const QByteArray b = f.readAll();
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

const std::string& outside()
{
    static const std::string text = resource(":/StreamCask/StreamCask.qml");
    return text;
}

// Whether `answer` holds a whole response (headers and Content-Length body).
bool complete(const std::string& answer)
{
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    const std::size_t at = answer.find("Content-Length: ");
    if (at == std::string::npos || at > end)
        return true;
    const std::size_t length = std::strtoull(answer.c_str() + at + 16, nullptr, 10);
    return answer.size() >= end + 4 + length;
}

std::string exchange(const std::uint8_t* data, std::size_t size)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        std::size_t at = 0;
        while (at < size) {
            const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        // The server drops a connection whose sending side is shut before
        // it answers: keep it open and read until the server is quiet. Bytes
        // without the end of a request header get no answer: not waited for.
        const std::string_view sent(reinterpret_cast<const char*>(data), size);
        const bool whole =
            sent.find("\r\n\r\n") != std::string_view::npos || sent.find("\n\n") != std::string_view::npos;
        char buf[16384];
        pollfd p{fd, POLLIN, 0};
        while (whole && !complete(answer) && ::poll(&p, 1, answer.empty() ? 20 : 5) > 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    server();
    outside();
    // The harness itself: the guide is served.
    const std::string get = "GET /docs/streamcask.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (exchange(reinterpret_cast<const std::uint8_t*>(get.data()), get.size()).rfind("HTTP/1.1 200", 0) != 0) {
        std::fprintf(stderr, "help server fuzz: the guide is not served\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 65536)
        return -1;
    const std::string answer = exchange(data, size);
    if (!outside().empty() && answer.find(outside()) != std::string::npos) {
        std::fprintf(stderr, "help server fuzz: served a resource outside the documentation\n");
        std::abort();
    }
    return 0;
}

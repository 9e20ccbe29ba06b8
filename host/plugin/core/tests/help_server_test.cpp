/*
 * Starts a real HelpServer in the test process and talks to it over plain TCP sockets, so the
 * answers are checked as bytes on the wire. Most tests get a fresh server from the fixture, ask it
 * for its port, send a handwritten request and compare the answer with the Qt resource behind the
 * document. get parses one answer into a Response, while the range and error tests read the raw
 * stream, because they need an extra header or two requests on one connection. The last socket
 * tests keep connections busy from threads or with endless headers, to show that the server cuts
 * such clients and can still stop.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "plugin/core/help_server.hpp"

namespace {

using StreamCask::HelpServer;

struct Response {
    // Stays 0 when no complete HTTP/1.1 answer arrived, so a failed connection can't be mistaken
    // for a real status.
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Returns a connected descriptor that the caller must close, or -1 with errno telling why connect
// failed.
int connect_to(const char* address, std::uint16_t port, int seconds = 30)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // close may change errno, and ListensOnlyOnLoopbackOne reads it after this function
        // returns, so the value from connect is saved and put back.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // The limit holds for each recv call, not for the whole answer: a server that keeps sending
    // may take longer, while a silent one makes recv fail after this many seconds.
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One request with the target exactly as given (no client-side encoding).
Response get(std::uint16_t port, const std::string& target, const std::string& method = "GET", int seconds = 30)
{
    const int fd = connect_to("127.0.0.1", port, seconds);
    if (fd < 0) return {};
    // Connection: close makes the server end the connection after its answer. The read loop below
    // relies on that, since it stops at the end of the stream and not at Content-Length.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    // Ends at 0 when the server has closed, and at -1 on a timeout or reset; what arrived before
    // that is kept and parsed.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);

    Response r;
    const auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    r.status = std::stoi(raw.substr(9, 3));
    // Header lines run from after the status line to the blank line. For "HTTP/1.1 200 OK\r\nA:
    // b\r\n\r\nxy", line starts at 17 and end is 21; the one header's line break is found at 21,
    // line becomes 23 and the loop stops. The body starts at 25.
    std::size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const auto next = raw.find("\r\n", line);
        const std::string h = raw.substr(line, next - line);
        const auto colon = h.find(':');
        // Skips the colon and the one space after it. Names keep the case the server sent, so
        // lookups must match it exactly, and a repeated header leaves its last value.
        r.headers[h.substr(0, colon)] = h.substr(colon + 2);
        line = next + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// Reads the expected bytes through Qt's resource system (paths starting with ":/"). A resource
// that can't be opened marks the test as failed but doesn't stop it; the result is then empty.
std::string resource(const char* path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    return f.readAll().toStdString();
}

// googletest builds a new fixture for each test and each parameter, so every case has its own
// server, which is destroyed when the case ends.
class HelpServerTest : public ::testing::Test {
protected:
    HelpServer server;
};

struct Served {
    const char* target;
    const char* resource;
    const char* type;
};

class ServedTest : public HelpServerTest, public ::testing::WithParamInterface<Served> {};

TEST_P(ServedTest, WholeResourceWithLengthAndType)
{
    // Not const, because operator[] on the header map inserts an empty string for a missing
    // header; the comparison then fails with a readable message.
    Response r = get(server.port(), GetParam().target);
    const std::string want = resource(GetParam().resource);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["Content-Type"], GetParam().type);
    EXPECT_EQ(r.headers["Content-Length"], std::to_string(want.size()));
    EXPECT_EQ(r.body, want);
}

// The rows cover a file directly in the folder, one in a subfolder, a name without an extension
// and an escaped name. %31 is the character 1, so the last row must give the same bytes as the
// first.
INSTANTIATE_TEST_SUITE_P(
    Docs, ServedTest,
    ::testing::Values(Served{"/docs/gui1.svg", ":/StreamCask/documentation/gui1.svg", "image/svg+xml"},
                      Served{"/docs/streamcask.html", ":/StreamCask/documentation/streamcask.html", "text/html"},
                      Served{"/docs/sub/style.css", ":/StreamCask/documentation/sub/style.css", "text/css"},
                      Served{"/docs/LICENSE", ":/StreamCask/documentation/LICENSE", "application/octet-stream"},
                      // Percent escapes of ordinary characters are fine.
                      Served{"/docs/gui%31.svg", ":/StreamCask/documentation/gui1.svg", "image/svg+xml"}));

struct Refused {
    const char* target;
    int status;
};

class RefusedTest : public HelpServerTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedTest, Status)
{
    const Response r = get(server.port(), GetParam().target);
    EXPECT_EQ(r.status, GetParam().status) << GetParam().target;
    EXPECT_TRUE(r.body.empty());
}

// The 400 rows hold whether a character is written plainly or escaped: %2e is a dot, %2f a slash,
// %5c a backslash and %00 a zero byte. "/docs/%2e%2e/StreamCask.qml" therefore counts as
// "/docs/../StreamCask.qml". In "/docs//StreamCask/StreamCask.qml" the rest after "/docs/" starts
// with a slash itself. The 404 rows also fix that names are case-sensitive and that a folder has
// no listing.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedTest,
    ::testing::Values(
        // Ways out of the documentation folder: 400, also where the target exists.
        Refused{"/docs/../StreamCask.qml", 400}, Refused{"/docs/sub/../../StreamCask.qml", 400},
        Refused{"/docs/%2e%2e/StreamCask.qml", 400}, Refused{"/docs/%2E%2E/StreamCask.qml", 400},
        Refused{"/docs/.%2e/StreamCask.qml", 400}, Refused{"/docs/%2e./x", 400}, Refused{"/docs/..", 400},
        Refused{"/docs//StreamCask/StreamCask.qml", 400}, Refused{"/docs/%2fStreamCask%2fStreamCask.qml", 400},
        Refused{"/docs/%5c..%5cStreamCask.qml", 400}, Refused{"/docs/gui1.svg%00.html", 400}, Refused{"/docs/%00", 400},
        // Not there: 404.
        Refused{"/docs/missing.html", 404}, Refused{"/docs/GUI1.svg", 404}, Refused{"/docs/", 404},
        Refused{"/docs/sub", 404}, Refused{"/docs", 404}, Refused{"/", 404}, Refused{"/gui1.svg", 404},
        Refused{"/xdocs/gui1.svg", 404}, Refused{"/StreamCask/documentation/gui1.svg", 404}));

TEST_F(HelpServerTest, OtherMethodsAreNotServed)
{
    // Only 200 is ruled out; the test leaves open which error the server picks, and status 0 from
    // a connection closed without an answer passes as well.
    EXPECT_NE(get(server.port(), "/docs/gui1.svg", "POST").status, 200);
    EXPECT_NE(get(server.port(), "/docs/gui1.svg", "DELETE").status, 200);
}

TEST_F(HelpServerTest, ListensOnlyOnLoopbackOne)
{
    ASSERT_NE(server.port(), 0);
    const int fd = connect_to("127.0.0.1", server.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // Another loopback address of this machine reaches the same interface,
    // but the server is not bound to it.
    EXPECT_LT(connect_to("127.0.0.2", server.port()), 0);
    // Must directly follow the failed connect_to, before another call can change errno. A refusal
    // shows that the address was reached and nothing listens there, unlike a timeout or an
    // unreachable network.
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(HelpServerTest, DocsUrl)
{
    EXPECT_EQ(server.docsUrl(), "http://127.0.0.1:" + std::to_string(server.port()) + "/docs/streamcask.html");
    EXPECT_EQ(get(server.port(), "/docs/streamcask.html").status, 200);
    // The object from browserError lives until the end of the full expression, so the pointer from
    // what() is still valid during the comparison.
    EXPECT_STREQ(StreamCask::browserError(server.docsUrl()).what(),
                 ("Cannot open browser. You can open the documents manually at: " + server.docsUrl()).c_str());
}

TEST(HelpServer, StartsAndStopsRepeatedly)
{
    // Rounds 1 and 3 serve a request before the server is destroyed; rounds 0, 2 and 4 destroy it
    // without it having seen a client.
    for (int i = 0; i < 5; ++i) {
        HelpServer s;
        if (i % 2) {
            EXPECT_EQ(get(s.port(), "/docs/gui1.svg").status, 200);
        }
    }
}

// Everything the server sends on one connection until it closes it (or 30
// seconds pass without a byte).
std::string readToEnd(int fd)
{
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    return raw;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice
    // in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A Range header is ignored: the whole document with 200 (never a part of
// it with 200).
class RangeTest : public HelpServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RangeTest, WholeDocumentWith200)
{
    const int fd = connect_to("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    // Written by hand because get has no way to add a header.
    const std::string request = std::string("GET /docs/streamcask.html HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: ") +
                                GetParam() + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string raw = readToEnd(fd);
    ::close(fd);
    const std::string want = resource(":/StreamCask/documentation/streamcask.html");
    ASSERT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
    // This and the next check search the whole answer, body included, so the document itself must
    // not contain these words.
    EXPECT_EQ(raw.find("Content-Range"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("multipart/byteranges"), std::string::npos) << raw;
    // The line break belongs to the searched text; without it a length of 123 would also match
    // 1234.
    EXPECT_NE(raw.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), want);
}

// One range, two ranges, the last five bytes, everything from byte 5, and the first byte together
// with the last. Lists of ranges are the ones a server honouring them would answer as
// multipart/byteranges.
INSTANTIATE_TEST_SUITE_P(Ranges, RangeTest,
                         ::testing::Values("bytes=0-9", "bytes=0-9,20-29", "bytes=-5", "bytes=5-", "bytes=0-0,-1"));

// An error answer ends its connection: a request sent after it on the same
// connection gets no answer.
struct ErrorCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in the list.
    const char* name;
    std::string target;
    int status;
};
// googletest finds this by argument-dependent lookup and prints the short name, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorEndsConnection : public HelpServerTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorEndsConnection, NextRequestIsNotAnswered)
{
    const int fd = connect_to("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    // Both requests go out in one send and neither asks for a close. HTTP/1.1 keeps connections
    // open by default, so the second would be answered if the server didn't end the connection
    // itself.
    const std::string request = "GET " + GetParam().target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                                "GET /docs/gui1.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string raw = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(raw.rfind("HTTP/1.1 " + std::to_string(GetParam().status), 0), 0u) << raw.substr(0, 200);
    // Counts status lines: a second one would mean that the request for gui1.svg was answered too.
    EXPECT_EQ(count(raw, "HTTP/1.1 "), 1u) << raw.substr(0, 400);
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw.substr(0, 400);
}

// The first target is 9006 characters long, "/docs/" plus 9000 letters. The lambda names the
// cases, so one can be picked with a filter ending in "/missing".
INSTANTIATE_TEST_SUITE_P(Errors, ErrorEndsConnection,
                         ::testing::Values(ErrorCase{"uri_too_long", "/docs/" + std::string(9000, 'a'), 414},
                                           ErrorCase{"missing", "/docs/missing.html", 404},
                                           ErrorCase{"outside", "/docs/../StreamCask.qml", 400}),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients that send their request one header line at a time and never end
// it, more than there are workers: as long as they drip.
class Drips {
public:
    Drips(std::uint16_t port, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const int fd = connect_to("127.0.0.1", port);
            // A failed connection is left out, so size() can be below n; the tests assert the size
            // before they rely on the number of clients.
            if (fd < 0) continue;
            fds_.push_back(fd);
            // fd is captured by value because fds_ may reallocate while earlier threads already
            // run. The threads also use stop_ through this, so the object must stay in place until
            // they are joined.
            threads_.emplace_back([this, fd, i] {
                std::string line = "GET /docs/gui1.svg HTTP/1.1\r\n";
                for (int k = 0; !stop_; ++k) {
                    // After the server closes, one more send can still succeed before the reset
                    // arrives; a later one fails. MSG_NOSIGNAL turns that into an error return,
                    // where SIGPIPE would end the test process.
                    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return; // cut by the server
                    // Client 3 sends "X-Drip-3: 0", then "X-Drip-3: 1" and so on, but never the
                    // blank line that would complete the request.
                    line = "X-Drip-" + std::to_string(i) + ": " + std::to_string(k) + "\r\n";
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
        }
    }
    ~Drips()
    {
        // The order matters: the threads see the flag after at most about one sleep, and the
        // descriptors are closed only once no thread can send. Closed earlier, a number could be
        // reused for another socket while a thread still writes to it.
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }
    // The descriptors stay open until the destructor, even for clients the server has cut, so a
    // test can still read from them.
    const std::vector<int>& fds() const { return fds_; }

private:
    // Written by the destroying thread and read by all the client threads, hence atomic.
    std::atomic<bool> stop_{false};
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

TEST_F(HelpServerTest, SlowClientsDoNotHoldTheServer)
{
    // Twice the number of workers, so that a second full round of slow clients is waiting when the
    // first one is cut.
    Drips drips(server.port(), 2 * HelpServer::kWorkers);
    ASSERT_EQ(drips.size(), 2 * HelpServer::kWorkers);
    // Answered once the slow clients' time is up (here twice kRequestLimit
    // and a little; get waits up to 120 s for each byte).
    const Response r = get(server.port(), "/docs/gui1.svg", "GET", 120);
    EXPECT_EQ(r.status, 200);
}

// A client that sends header lines as fast as it can and never ends its
// request is cut once it has sent more than a request may hold.
TEST_F(HelpServerTest, EndlessHeadersAreCut)
{
    const int fd = connect_to("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    std::string lines = "GET /docs/gui1.svg HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) lines += "X-Endless: " + std::to_string(i) + "\r\n";
    std::size_t sent = 0;
    // sent counts what the kernel accepted, not what the server read, so the bound of 64 MiB lies
    // far above what socket buffers hold. The loop normally ends early, when send fails on the
    // connection the server has closed.
    while (sent < (64u << 20)) {
        const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_LT(sent, 64u << 20) << "the server read on";
}

TEST(HelpServer, StoppingDoesNotWaitForClients)
{
    // Held by pointer so that the server can be destroyed in the middle of the test, while the
    // clients are still connected.
    auto server = std::make_unique<HelpServer>();
    // One worker left free: once it has answered a request that came after
    // the slow clients, each of them is held by a worker.
    Drips drips(server->port(), HelpServer::kWorkers - 1);
    ASSERT_EQ(drips.size(), HelpServer::kWorkers - 1);
    EXPECT_EQ(get(server->port(), "/docs/gui1.svg").status, 200);
    // The future of std::async waits for its task when destroyed, and it is declared after drips.
    // The clients therefore go on dripping until the server has stopped, even if the wait below
    // times out.
    auto stopped = std::async(std::launch::async, [&] { server.reset(); });
    // While the clients go on dripping.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Every client's connection is closed.
    for (int fd : drips.fds()) {
        char c;
        // 0 is an orderly close and -1 an error such as a reset; a received byte would mean that
        // the server answered an unfinished request.
        EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    }
}

TEST(HelpServer, ContentTypes)
{
    // The part after the last dot decides, or the whole name if it has no dot: "a.b.png" and "png"
    // are both image/png, while "a.png.gz" goes by gz. Case counts, so "a.SVG" is not an SVG, and
    // an unknown or empty ending falls back to application/octet-stream.
    const std::pair<const char*, const char*> table[] = {{"a.htm", "text/html"},
                                                         {"a.html", "text/html"},
                                                         {"a.php", "text/html"},
                                                         {"a.css", "text/css"},
                                                         {"a.txt", "text/plain"},
                                                         {"a.js", "application/javascript"},
                                                         {"a.json", "application/json"},
                                                         {"a.xml", "application/xml"},
                                                         {"a.swf", "application/x-shockwave-flash"},
                                                         {"a.flv", "video/x-flv"},
                                                         {"a.png", "image/png"},
                                                         {"a.jpe", "image/jpeg"},
                                                         {"a.jpeg", "image/jpeg"},
                                                         {"a.jpg", "image/jpeg"},
                                                         {"a.gif", "image/gif"},
                                                         {"a.bmp", "image/bmp"},
                                                         {"a.ico", "image/vnd.microsoft.icon"},
                                                         {"a.tiff", "image/tiff"},
                                                         {"a.tif", "image/tiff"},
                                                         {"a.svg", "image/svg+xml"},
                                                         {"a.svgz", "image/svg+xml"},
                                                         {"a.SVG", "application/octet-stream"},
                                                         {"a.zip", "application/octet-stream"},
                                                         {"a.b.png", "image/png"},
                                                         {"png", "image/png"},
                                                         {"a.png.gz", "application/octet-stream"},
                                                         {"a.", "application/octet-stream"}};
    for (const auto& [path, type] : table) EXPECT_STREQ(HelpServer::contentType(path), type) << path;
}

} // namespace

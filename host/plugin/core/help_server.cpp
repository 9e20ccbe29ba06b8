#include "help_server.hpp"

#include <httplib.h>

#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace StreamCask {

namespace {

using Clock = std::chrono::steady_clock;

// Set by the error handler while a request is answered with an error: the
// connection closes after that answer.
thread_local bool closeAfterAnswer = false;

// One connection's socket, read through a buffer. Each request may keep
// the server waiting on its client for kRequestLimit in all (every wait for
// its bytes or for room to send counts, each wait at most kReadTimeout) and
// may bring kMaxRequestBytes: a client that sends slowly runs out of time, one
// that sends fast and never ends its request runs out of bytes. Time spent
// queued for a worker, or working, does not count.
class BudgetStream : public httplib::Stream {
public:
    explicit BudgetStream(int fd) : fd_(fd) {}
    void startRequest()
    {
        waited_ = Clock::duration::zero();
        received_ = 0;
    }
    bool buffered() const { return at_ < end_; }

    bool is_readable() const override { return buffered() || wait(POLLIN, HelpServer::kReadTimeout); }
    bool is_writable() const override { return wait(POLLOUT, HelpServer::kReadTimeout); }
    ssize_t read(char* ptr, size_t size) override
    {
        if (!buffered()) {
            if (received_ >= HelpServer::kMaxRequestBytes || !wait(POLLIN, HelpServer::kReadTimeout)) return -1;
            ssize_t n;
            do {
                n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            at_ = 0;
            end_ = static_cast<std::size_t>(n);
            received_ += end_;
        }
        const std::size_t n = std::min(size, end_ - at_);
        std::memcpy(ptr, buffer_ + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        if (!wait(POLLOUT, HelpServer::kReadTimeout)) return -1;
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

    // Waits until the socket is ready for `events`, at most `limit` and not
    // past what is left of the request's time; the wait is charged to it.
    bool wait(short events, std::chrono::milliseconds limit) const
    {
        const auto left = std::min<Clock::duration>(limit, HelpServer::kRequestLimit - waited_);
        if (left <= Clock::duration::zero()) return false;
        const auto start = Clock::now();
        const auto until = start + left;
        int r;
        for (;;) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd_, events, 0};
            r = ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0)));
            if (r >= 0 || errno != EINTR) break;
        }
        waited_ += Clock::now() - start;
        return r > 0;
    }
    // The idle wait between requests, not charged to any request.
    bool waitForRequest(std::chrono::milliseconds limit) const
    {
        if (buffered()) return true;
        pollfd p{fd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }

private:
    template <typename F> void address(F query, std::string& ip, int& port) const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ip.clear();
        port = 0;
        if (query(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(a.sin_port);
    }

    int fd_;
    mutable Clock::duration waited_{};
    std::size_t received_ = 0;
    char buffer_[4096];
    std::size_t at_ = 0, end_ = 0;
};

// The library's server with its connections run here: every connection is
// known, so that stopping can end them all at once, and each request is
// read and answered through a BudgetStream.
class BoundedServer : public httplib::Server {
public:
    BoundedServer()
    {
        new_task_queue = [] { return new httplib::ThreadPool(HelpServer::kWorkers); };
    }

    // Ends every connection now and refuses those still to come; the
    // workers then finish at once.
    void endConnections()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(sock);
                return false;
            }
            open_.insert(sock);
        }
        BudgetStream stream(sock);
        bool ok = false;
        for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
            // The first request must begin within the read timeout, the
            // next ones within the keep-alive timeout.
            const bool first = left == keep_alive_max_count_;
            if (!stream.waitForRequest(first ? HelpServer::kReadTimeout : HelpServer::kKeepAlive)) break;
            stream.startRequest();
            closeAfterAnswer = false;
            bool closed = false;
            ok = process_request(stream, left == 1, closed, nullptr);
            if (!ok || closed || closeAfterAnswer) break;
        }
        {
            std::lock_guard lock(mutex_);
            open_.erase(sock);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    std::mutex mutex_;
    std::set<int> open_;
    bool stopping_ = false;
};

} // namespace

struct HelpServer::Impl {
    BoundedServer server;
    std::thread thread;
    std::future<void> finished;
};

namespace {

struct ContentType {
    std::string_view extension;
    const char* type;
};

constexpr ContentType kContentTypes[] = {
    {"htm", "text/html"},
    {"html", "text/html"},
    {"php", "text/html"},
    {"css", "text/css"},
    {"txt", "text/plain"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"swf", "application/x-shockwave-flash"},
    {"flv", "video/x-flv"},
    {"png", "image/png"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"tiff", "image/tiff"},
    {"tif", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
};

} // namespace

const char* HelpServer::contentType(std::string_view path)
{
    const auto dot = path.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    for (const ContentType& c : kContentTypes)
        if (c.extension == extension) return c.type;
    return "application/octet-stream";
}

bool HelpServer::safeName(std::string_view name)
{
    // The library has already decoded percent escapes, so "%2e%2e" and
    // "%00" arrive here as ".." and a NUL.
    if (name.find("..") != std::string_view::npos) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.find('\\') != std::string_view::npos) return false;
    if (!name.empty() && name.front() == '/') return false;
    return true;
}

HelpServer::HelpServer(QString resourceRoot) : impl_(std::make_unique<Impl>())
{
    BoundedServer& server = impl_->server;
    // An error answer ends its connection.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        closeAfterAnswer = true;
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Unhandled;
    }));
    // Range requests get the whole document with 200: the library would cut
    // the body to the range but keep the handler's status. (The request is
    // the library's own object, not a constant one; only its parsed ranges
    // are dropped.)
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("^/docs/(.*)", [root = std::move(resourceRoot)](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        if (!safeName(name)) {
            res.status = 400;
            return;
        }
        const QString path = root + QString::fromUtf8(name.data(), static_cast<int>(name.size()));
        QFile file(path);
        // A folder of the resources opens as an empty file; it is no document.
        if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
            res.status = 404;
            return;
        }
        const QByteArray bytes = file.readAll();
        res.status = 200;
        // Content-Length is set by the library from the body.
        res.set_content(bytes.constData(), static_cast<std::size_t>(bytes.size()), contentType(name));
    });
    // Every other path: 404 (the library's answer for unrouted requests).
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw ExceptionFormat("Cannot start help server ({})", errno);
    port_ = static_cast<std::uint16_t>(port);

    std::promise<void> done;
    impl_->finished = done.get_future();
    impl_->thread = std::thread([this, done = std::move(done)]() mutable {
        impl_->server.listen_after_bind();
        done.set_value();
    });
}

HelpServer::~HelpServer()
{
    // No client is waited for: every connection ends now. stop() does
    // nothing until the accept loop runs, so repeat it.
    impl_->server.endConnections();
    do {
        impl_->server.stop();
    } while (impl_->finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    impl_->thread.join();
}

std::string HelpServer::docsUrl() const { return fmt::format("http://127.0.0.1:{}/docs/streamcask.html", port_); }

ExceptionFormat browserError(const std::string& url)
{
    return ExceptionFormat("Cannot open browser. You can open the documents manually at: {}", url);
}

} // namespace StreamCask

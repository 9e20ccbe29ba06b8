#include "help_server.hpp"

#include <httplib.h>

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <future>
#include <thread>

namespace StreamCask {

struct HelpServer::Impl {
    httplib::Server server;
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
    httplib::Server& server = impl_->server;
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
    // stop() does nothing until the accept loop runs, so repeat it.
    do {
        impl_->server.stop();
    } while (impl_->finished.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
    impl_->thread.join();
}

std::string HelpServer::docsUrl() const { return fmt::format("http://127.0.0.1:{}/docs/streamcask.html", port_); }

ExceptionFormat browserError(const std::string& url)
{
    return ExceptionFormat("Cannot open browser. You can open the documents manually at: {}", url);
}

} // namespace StreamCask

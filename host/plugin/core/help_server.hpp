#pragma once
// The local documentation server: HTTP/1.1 on 127.0.0.1, a port the system
// chooses, serving the user guide from the Qt resources under
// ":/StreamCask/documentation/" at "/docs/<name>". Requests whose name could
// leave that folder (a "..", a leading slash or backslash, a NUL byte, also
// when percent-encoded) get 400; names that are not there and every other
// path get 404.
//
// Any local program can connect. A client that sends its request slowly
// holds a worker for about kRequestLimit at most; an error answer (400, 404,
// 414, ...) ends its connection; a Range header is ignored (the whole
// document, 200). Stopping ends every connection at once and never waits on
// a client.
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zellib/exception_format.hpp"

namespace StreamCask {

class HelpServer {
public:
    // Connections served at once; more wait for a free worker.
    static constexpr std::size_t kWorkers = 8;
    // Longest wait for a client's next bytes, or for room to send it more.
    static constexpr std::chrono::milliseconds kReadTimeout{2000};
    // Longest wait for the next request on a kept-alive connection.
    static constexpr std::chrono::milliseconds kKeepAlive{2000};
    // How long one request may keep the server waiting on its client, all
    // waits together (for its bytes, or for room to send it the answer), and
    // how many bytes it may bring: a client that sends slowly, or fast
    // without end, loses its connection. Time queued for a worker does not
    // count.
    static constexpr std::chrono::milliseconds kRequestLimit{5000};
    static constexpr std::size_t kMaxRequestBytes = 64 * 1024;

    // Binds and starts serving on a background thread; port() is known when
    // the constructor returns. Fails with "Cannot start help server ({})".
    explicit HelpServer(QString resourceRoot = QStringLiteral(":/StreamCask/documentation/"));
    // Ends every connection, stops the server and waits for its thread
    // (and for a worker still copying a document, never for a client).
    ~HelpServer();
    HelpServer(const HelpServer&) = delete;
    HelpServer& operator=(const HelpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // http://127.0.0.1:<port>/docs/streamcask.html
    std::string docsUrl() const;

    // The Content-Type for a path, chosen by the text after its last ".".
    static const char* contentType(std::string_view path);
    // Whether a (decoded) name under /docs/ stays inside the folder.
    static bool safeName(std::string_view name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// "Cannot open browser. You can open the documents manually at: {}".
ExceptionFormat browserError(const std::string& url);

} // namespace StreamCask

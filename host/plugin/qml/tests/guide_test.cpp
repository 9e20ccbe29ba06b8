// The user guide as the help server serves it from the built resource file:
// every picture and link of the page is there with its content type, the
// pictures the guide must have are real screenshots, and streamcask.zip
// holds the same page and pictures.
#include <QRegularExpression>
#include <QResource>
#include <QtTest>

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "plugin/core/help_server.hpp"

namespace {

// One parsed HTTP response. Status 0 means that no complete header block arrived. Header names
// keep the server's spelling, and a repeated header keeps its last value.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Makes one request on its own loopback connection and reads until the server closes it. The call
// blocks the test's thread, so the server has to answer without that thread's event loop.
Answer get(std::uint16_t port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7F000001);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // "Connection: close" is what ends the receive loop below; on a connection kept open, recv
        // would go on waiting after the body.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    Answer out;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    out.body = raw.substr(end + 4);
    std::size_t line = raw.find("\r\n");
    // The code follows the nine characters of "HTTP/1.1 ".
    out.status = std::stoi(raw.substr(9, 3));
    // line sits on the CRLF before a header, next on the one after it. In "HTTP/1.1 200 OK", CRLF,
    // "A: b", line is 15 and next 21, so the header is the 4 characters from 17. The last header's
    // CRLF is also the start of the blank line, so line then equals end and the loop stops.
    while (line < end) {
        const std::size_t next = raw.find("\r\n", line + 2);
        const std::string header = raw.substr(line + 2, next - line - 2);
        const auto colon = header.find(": ");
        if (colon != std::string::npos) out.headers[header.substr(0, colon)] = header.substr(colon + 2);
        line = next;
    }
    return out;
}

// name -> content of every file in a zip archive held in memory.
std::map<std::string, std::string> unzip(const std::string& zip)
{
    // Stays empty when the data cannot be opened as a zip, so a caller's look-up of an expected
    // name fails.
    std::map<std::string, std::string> files;
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) return files;
    archive_entry* entry = nullptr;
    // The entry belongs to the reader and changes with each header, so its name is copied into the
    // map before the next step.
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        std::string content;
        char buf[65536];
        for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;)
            content.append(buf, static_cast<std::size_t>(n));
        files[archive_entry_pathname(entry)] = content;
    }
    return files;
}

} // namespace

// Fetches the guide over HTTP from one server shared by all the tests. initTestCase, which Qt Test
// runs first, starts that server and keeps the page; when it fails, the other tests do not run.
class GuideTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StreamCask::HelpServer> server_;
    // The page's bytes exactly as served, which the zip's copy has to equal.
    std::string page_;

    std::uint16_t port() const { return server_->port(); }

private slots:
    void initTestCase()
    {
        // The server's answers come from this resource file, so it is registered before the first
        // request.
        QVERIFY(QResource::registerResource(QStringLiteral(STREAMCASK_RCC)));
        server_ = std::make_unique<StreamCask::HelpServer>();
        const Answer a = get(port(), "/docs/streamcask.html");
        QCOMPARE(a.status, 200);
        QCOMPARE(a.headers.at("Content-Type"), std::string("text/html"));
        page_ = a.body;
        QVERIFY(page_.find("<h1>StreamCask</h1>") != std::string::npos);
    }

    // Every local picture and link of the page is served, with the type its
    // name calls for, and every in-page link has its target.
    void everythingThePageUsesIsServed()
    {
        const QString page = QString::fromStdString(page_);
        // Sees double-quoted attributes only.
        QRegularExpression ref(QStringLiteral("(?:src|href)=\"([^\"]+)\""));
        int local = 0;
        for (auto it = ref.globalMatch(page); it.hasNext();) {
            const QString target = it.next().captured(1);
            // A link to "#setup" needs an element with id="setup" on this same page.
            if (target.startsWith('#')) {
                QVERIFY2(page.contains(QStringLiteral("id=\"%1\"").arg(target.mid(1))), qPrintable(target));
                continue;
            }
            // A colon marks a scheme such as "https:", and the guide has to work without leaving
            // its own server.
            QVERIFY2(!target.contains(':'), qPrintable(target + " leaves the guide"));
            const Answer a = get(port(), "/docs/" + target.toStdString());
            QVERIFY2(a.status == 200, qPrintable(target));
            QVERIFY2(!a.body.empty(), qPrintable(target));
            // Compares with the server's own type table; theGuidesPicturesAreThere checks the SVG
            // type against a literal.
            QCOMPARE(a.headers.at("Content-Type"),
                     std::string(StreamCask::HelpServer::contentType(target.toStdString())));
            // A body cut short on the way would show up here.
            QCOMPARE(a.headers.at("Content-Length"), std::to_string(a.body.size()));
            ++local;
        }
        // Keeps the test from passing when the pattern finds next to nothing. Each reference
        // counts, repeats too, but in-page links do not.
        QVERIFY(local > 10);
    }

    void theGuidesPicturesAreThere_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"file.svg", "newfile.svg", "uploadfile.svg", "play.svg", "upload.svg",
                                 "downloadfile.svg", "download.svg", "ban.svg", "circle.svg", "gui1.svg", "gui2.svg"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void theGuidesPicturesAreThere()
    {
        QFETCH(QString, name);
        const Answer a = get(port(), "/docs/" + name.toStdString());
        QCOMPARE(a.status, 200);
        QCOMPARE(a.headers.at("Content-Type"), std::string("image/svg+xml"));
        // The file has to begin with the svg element itself, with no XML declaration before it.
        QVERIFY(a.body.rfind("<svg", 0) == 0);
        QVERIFY2(page_.find("src=\"" + name.toStdString() + "\"") != std::string::npos, "the page shows it");
    }

    // gui1 and gui2 are screenshots of the whole page (1200 x 700), the
    // dialogs' pictures screenshots of the dialogs.
    void screenshotsAreEmbeddedPictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("minWidth");
        QTest::newRow("gui1") << "gui1.svg" << 1200;
        QTest::newRow("gui2") << "gui2.svg" << 1200;
        QTest::newRow("newfile") << "newfile.svg" << 200;
        QTest::newRow("uploadfile") << "uploadfile.svg" << 200;
        QTest::newRow("downloadfile") << "downloadfile.svg" << 200;
    }
    void screenshotsAreEmbeddedPictures()
    {
        QFETCH(QString, name);
        QFETCH(int, minWidth);
        const QString svg = QString::fromStdString(get(port(), "/docs/" + name.toStdString()).body);
        // Takes the first width in the file, in bare digits: "1200px" would not match.
        const auto width = QRegularExpression(QStringLiteral("width=\"(\\d+)\"")).match(svg);
        QVERIFY(width.hasMatch());
        QVERIFY(width.captured(1).toInt() >= minWidth);
        const auto data = QRegularExpression(QStringLiteral("data:image/png;base64,([A-Za-z0-9+/=]+)")).match(svg);
        QVERIFY(data.hasMatch());
        const QByteArray png = QByteArray::fromBase64(data.captured(1).toLatin1());
        // The eight-byte PNG signature, checked on the decoded bytes before the full decode below.
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        QImage image;
        QVERIFY(image.loadFromData(png, "PNG"));
        // Pixel width and declared width agree, so the screenshot is not stored at another scale.
        QCOMPARE(image.width(), width.captured(1).toInt());
    }

    void theZipHoldsTheGuide()
    {
        const Answer a = get(port(), "/docs/streamcask.zip");
        QCOMPARE(a.status, 200);
        QCOMPARE(a.headers.at("Content-Type"), std::string("application/octet-stream"));
        const auto files = unzip(a.body);
        QVERIFY(files.count("streamcask.html"));
        QVERIFY(files.at("streamcask.html") == page_);
        // Goes from the zip to the server: each entry must equal what is served under its name.
        // The list below covers the other direction for the pictures.
        for (const auto& [name, content] : files) {
            const Answer served = get(port(), "/docs/" + name);
            QVERIFY2(served.body == content, name.c_str());
        }
        // The same eleven names as in theGuidesPicturesAreThere_data; a new picture belongs in
        // both lists.
        for (const char* name : {"gui1.svg", "gui2.svg", "newfile.svg", "uploadfile.svg", "downloadfile.svg",
                                 "file.svg", "play.svg", "upload.svg", "download.svg", "ban.svg", "circle.svg"})
            QVERIFY2(files.count(name), name);
    }

    void cleanupTestCase() { server_.reset(); }
};

// A QCoreApplication is enough, as QImage decodes without a display.
QTEST_GUILESS_MAIN(GuideTest)
#include "guide_test.moc"

/*
 * Connects one command to an instrument and keeps the device program running for as long as the
 * command needs it. The constructor finds the instrument and opens a client, and starts the
 * program from its archive when none runs. Pushed messages enter through onData(), which sends
 * file data to the download worker and the rest to Events, where the main thread waits for them
 * under a mutex. When a command needs data and no status arrives from a program found running,
 * that program is ended and opened afresh.
 */
#include "session.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <thread>

#include "zellib/exception_format.hpp"

namespace StreamCask::cli {

// ---- Events ----------------------------------------------------------------------

void Events::record(const DataMessage& m)
{
    using Kind = DataMessage::Kind;
    {
        std::lock_guard lock(mutex_);
        switch (m.kind) {
        case Kind::RecordingEnded: ++state_.recordingEnds; break;
        case Kind::PlaybackEnded: ++state_.playbackEnds; break;
        case Kind::Progress:
            state_.status = m.status;
            ++state_.statuses;
            break;
        case Kind::Samples:
            state_.samples.assign(m.payload.begin(), m.payload.end());
            ++state_.samplesSeen;
            break;
        case Kind::Agc: state_.agcAtten = m.atten; break;
        // Other kinds change nothing in the state, so they return without waking the waiters.
        default: return;
        }
    }
    changed_.notify_all();
}

Events::State Events::snapshot() const
{
    // Returns a copy made under the lock, so the caller can read it while the transport thread
    // records further messages.
    std::lock_guard lock(mutex_);
    return state_;
}

// ---- Session ---------------------------------------------------------------------

namespace {

using namespace std::chrono_literals;

// How long the instrument's launcher may take to come back after the device
// program ended (the instrument restarts).
constexpr auto kRebootLimit = 60s;

} // namespace

Session::Session(const SessionOptions& options)
    : instrument_(findInstrument(options.instrument)), zelapp_(options.zelapp), keep_(options.keep)
{
    open();
    // activity() doubles as the test of the data channel: a program found running that sends no
    // status within a second is taken as silent. One started by open() skips the test and its
    // wait.
    if (options.needsData && !started_ && !activity().known) {
        std::fprintf(stderr, "streamcask: the device program left running sends its data to the first host only; "
                             "starting it afresh (start-up receive and transmit settings; a recording or playback "
                             "still running ends)\n");
        endProgram();
        open();
        restarted_ = true;
    }
}

// Also runs a second time after endProgram(), so it sets started_ anew. It cleans up after itself
// on failure, because the destructor does not run when the constructor throws.
void Session::open()
{
    client_ = std::make_unique<Client>(instrument_.device->getTransport());
    download_ = std::make_unique<DownloadStream>(*client_, downloadCancel_);
    // Before the device program runs: nothing it pushes is missed.
    client_->setDataCallback([this](std::vector<std::uint8_t> message) { onData(std::move(message)); }, false);
    started_ = false;
    try {
        const TessivInterface::Features f = client_->features();
        if (f.application == 0) {
            client_->startDeviceProgram([this](const std::string& name) { return readArchive(name); });
            started_ = true;
        } else if (f.application != kApplication) {
            throw ExceptionFormat("The instrument runs another application (number {}); end it first", f.application);
        }
        client_->clearErrors();
        disk_ = client_->diskInfo();
        // Progress of recordings and playbacks every 300 ms, as the plug-in asks.
        client_->setEnvMessagePeriod(3);
        if (started_) {
            // The plug-in's start-up radio settings: Monitor In at 0 dB, -20 dBm.
            client_->txSetup(-20, 0);
            client_->rxSetup(true, 0);
        }
    } catch (...) {
        // Decided before close(), which drops the client; the exit command then needs a connection
        // of its own. Errors there are swallowed so that the first failure is the one rethrown.
        const bool end = started_ && !keep_;
        close();
        if (end) {
            // A program this session started does not outlive the failure.
            try {
                Client(instrument_.device->getTransport()).exitProgram();
            } catch (...) {
            }
        }
        throw;
    }
}

// The order matters: the callback goes first because onData() uses download_, then the worker
// because it holds a reference to the client, and the client last. A second call finds no client
// and returns.
void Session::close() noexcept
{
    if (!client_) return;
    try {
        client_->setDataCallback({}, false);
    } catch (...) {
    }
    download_.reset(); // an end marker for a waiting worker, then joined
    client_.reset();
}

void Session::endProgram()
{
    client_->exitProgram();
    close();
    // The instrument restarts into its launcher: wait until it answers the
    // search again with no application running.
    InstrumentChoice here;
    // Searches by address alone, whatever choice the user first made, so that the same instrument
    // is found again.
    here.address = instrument_.address;
    const auto deadline = std::chrono::steady_clock::now() + kRebootLimit;
    for (;;) {
        try {
            FoundInstrument f = findInstrument(here);
            if (!f.applicationRunning) {
                instrument_ = std::move(f);
                // An instrument that still reports a running application has not restarted yet and
                // is polled again, as is one whose search throws. The deadline is checked after a
                // search, so at least one is made.
                return;
            }
        } catch (const ExceptionFormat&) {
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw ExceptionFormat("The instrument at {} did not come back after its device program ended",
                                  instrument_.address);
        std::this_thread::sleep_for(200ms);
    }
}

Session::~Session()
{
    if (client_ && !keep_) client_->exitProgram();
    close();
}

Session::Activity Session::activity()
{
    // Only a status newer than this call counts: with 7 seen so far, the wait ends at the 8th. On
    // a timeout known is false, and it forces the other two to false, whatever an older status
    // said.
    const std::uint64_t seen = events_.snapshot().statuses;
    const Events::State s = events_.waitFor(1000ms, [&](const Events::State& st) { return st.statuses > seen; });
    Activity a;
    a.known = s.statuses > seen;
    a.recording = a.known && s.status.rx_total != 0;
    a.playing = a.known && s.status.tx_total != 0;
    return a;
}

void Session::checkConnection() const
{
    if (client_->broken()) throw ExceptionFormat("The connection to the instrument was lost");
}

void Session::onData(std::vector<std::uint8_t> message)
{
    const DataMessage m = parseDataMessage(message);
    using Kind = DataMessage::Kind;
    switch (m.kind) {
    case Kind::FileData:
    case Kind::FileDataLast:
    case Kind::FileReadEnd: download_->deliver(m, std::move(message)); break;
    case Kind::Malformed:
        // The size is read here, before the message may be moved to the download worker.
        dropped_.drop(m, message.size());
        if (m.endsStream()) download_->deliver(m, std::move(message)); // a download must not wait for it
        break;
    default: events_.record(m); break;
    }
}

std::vector<std::uint8_t> Session::readArchive(const std::string& name) const
{
    // An archive given in the options is used whatever name the instrument asks for.
    QString path = QString::fromStdString(zelapp_);
    if (path.isEmpty()) {
        // Beside the command (a build tree), else where an installation keeps it.
        const QDir programDir(QCoreApplication::applicationDirPath());
        path = programDir.filePath(QString::fromStdString(name));
        const QString installed = QDir(programDir.filePath(QStringLiteral(STREAMCASK_ARCHIVE_DIR_FROM_BIN)))
                                      .filePath(QString::fromStdString(name));
        // When neither place has the file, path stays the one beside the command, and the error
        // below names that.
        if (!QFileInfo::exists(path) && QFileInfo::exists(installed)) path = installed;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw ExceptionFormat("Requested non existent file ({}: {})", path.toStdString(),
                              f.errorString().toStdString());
    const QByteArray bytes = f.readAll();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

} // namespace StreamCask::cli

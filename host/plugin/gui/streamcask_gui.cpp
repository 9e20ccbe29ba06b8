/*
 * Runs the plug-in's controller: it starts the device program, loads the QML page and turns the
 * page's calls into instrument commands. These commands go through interface_, and wrappers report
 * failures to the user. Messages from the device enter at onData, which hands file data to the
 * download, samples to a plot task, and state to queued signals that end in the setters. Uploads
 * and downloads share transferActive_, so a new transfer is ignored while one runs. Construction
 * follows a fixed order, and teardown serves both the destructor and a failed start.
 */
#include "streamcask_gui.hpp"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

#include <chrono>
#include <cmath>
#include <limits>

#include "lazy_file_list.hpp"
#include "plugin/core/download.hpp"
#include "plugin/core/file_writer.hpp"
#include "plugin/core/help_server.hpp"
#include "plugin/core/output_file.hpp"
#include "plugin/core/plot_data.hpp"
#include "plugin/core/recording_file.hpp"
#include "plugin/core/transfer_plan.hpp"
#include "plugin/core/upload.hpp"
#include "resource_registration.hpp"
#include "zellib/exception_format.hpp"
#include "zelqml/handler_application.hpp"

namespace StreamCask {

namespace {

// The page is looked up inside the resource file named below, so that file has to be registered
// before the page is loaded.
constexpr const char* kPage = "qrc:///StreamCask/StreamCask.qml";
constexpr const char* kResourceFile = "streamcask.rcc";

// Taken from the steady clock, so a change of the system time during a transfer does not distort
// the measured duration.
std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A QML number as an unsigned 64-bit value: negative and NaN become 0,
// values past the range the largest one.
std::uint64_t toU64(double v)
{
    // Written as a negation because every comparison with NaN is false, so NaN takes this branch
    // too.
    if (!(v > 0)) return 0;
    // The constant is 2^64, the first double past the range; converting it or anything larger
    // would be undefined. So 1e20 gives the maximum, while 2.9 is truncated to 2.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Packs the port into bit 7 and the attenuation into the low six bits, so each pair has its own
// key: monitor input at 10 gives 0x8A, the other port at 10 gives 0x0A.
std::uint8_t calibrationKey(bool monitorIn, std::uint8_t atten)
{
    return static_cast<std::uint8_t>((monitorIn ? 0x80 : 0) | (atten & 0x3F));
}

// Runs a user action called from QML. A failure must not unwind through the
// QML engine (that would end the program): it is shown to the user instead.
template <typename F> void reported(F&& action)
{
    try {
        action();
    } catch (const std::exception&) {
        HandlerApplication::reportException();
    }
}

// The same for actions with a result: the caller gets `fallback` when the action throws. The
// result type is taken from `fallback`, and the action's value converts to it.
template <typename T, typename F> T reportedOr(T fallback, F&& action)
{
    try {
        return action();
    } catch (const std::exception&) {
        HandlerApplication::reportException();
        return fallback;
    }
}

} // namespace

StreamCaskGUI::StreamCaskGUI(QQmlContext* context, TessivTransport transport, FilePackLoader& pack, QObject* parent)
    : QObject(parent), context_(context)
{
    // 1. Initial values.
    transferStart_ = steadyNs();
    try {
        // 2. The command client; the device program started through the
        // launcher.
        interface_ = std::make_unique<Interface>(std::move(transport));
        interface_->startDeviceProgram([&pack](const std::string& name) { return pack.readFile(name); });
        diskInfo_ = interface_->diskInfo();

        // 3. Help server; the resource file mapped from the pack.
        help_ = std::make_unique<HelpServer>();
        // Stays mapped until teardown has dropped registration_, because Qt reads the registered
        // bytes in place.
        resource_ = pack.mapFile(kResourceFile);

        // 4. The file list.
        fileList_ = std::make_unique<LazyFileList>(*interface_);

        // 5. Plot models, spectrum state, the download's queue.
        spectrumModel_ = std::make_unique<QmlListModel<PlotData>>();
        samplesModel_ = std::make_unique<QmlListModel<PlotData>>();
        spectrum_ = std::make_unique<Spectrum>();
        // The download is given the same cancel_ flag that the upload tasks poll.
        download_ = std::make_unique<DownloadStream>(*interface_, cancel_);

        // 6. The resources registered; values from other threads reach the
        // setters on the GUI thread.
        registration_ = std::make_unique<ResourceRegistration>(resource_.data(), resource_.size());
        // A queued connection runs the setter from the GUI thread's event loop, whichever thread
        // emits, so the plain state members need no lock. qOverload picks the setter, as the
        // getter has the same name.
        connect(this, &StreamCaskGUI::rxAttenQueued, this, qOverload<int>(&StreamCaskGUI::rxAtten),
                Qt::QueuedConnection);
        connect(this, &StreamCaskGUI::transferActiveQueued, this, qOverload<bool>(&StreamCaskGUI::transferActive),
                Qt::QueuedConnection);
        connect(this, &StreamCaskGUI::transferProgressQueued, this, qOverload<double>(&StreamCaskGUI::transferProgress),
                Qt::QueuedConnection);
        connect(this, &StreamCaskGUI::playActiveQueued, this, qOverload<bool>(&StreamCaskGUI::playActive),
                Qt::QueuedConnection);
        connect(this, &StreamCaskGUI::playProgressQueued, this, qOverload<double>(&StreamCaskGUI::playProgress),
                Qt::QueuedConnection);
        connect(this, &StreamCaskGUI::recordActiveQueued, this, qOverload<bool>(&StreamCaskGUI::recordActive),
                Qt::QueuedConnection);
        connect(this, &StreamCaskGUI::recordProgressQueued, this, qOverload<double>(&StreamCaskGUI::recordProgress),
                Qt::QueuedConnection);
        // Connected before the page is created, so a port or attenuation that the page sets while
        // loading already reaches the instrument and the live filter.
        connect(this, &StreamCaskGUI::rxAttenChanged, this, &StreamCaskGUI::updateRx);
        connect(this, &StreamCaskGUI::monitorInChanged, this, &StreamCaskGUI::updateRx);

        // 7. The page, with this object as its context.
        context_->setContextObject(this);
        // As the context object its properties resolve in the page without a prefix; the context
        // property also makes them reachable through the name streamcask.
        context_->setContextProperty(QStringLiteral("streamcask"), this);
        QQmlComponent component(context_->engine(), QUrl(QString::fromLatin1(kPage)));
        while (component.isLoading()) QCoreApplication::processEvents();
        if (!component.isReady())
            throw ExceptionFormat(ExceptionFormat::Verbatim{}, component.errorString().toStdString());
        QObject* root = component.create(context_);
        if (!root) throw ExceptionFormat(ExceptionFormat::Verbatim{}, component.errorString().toStdString());
        root_ = qobject_cast<QQuickItem*>(root);
        if (!root_) root->setParent(this); // not an item: nothing to show, gone with the controller

        // 8. One line per plot.
        auto spectrumLine = std::make_unique<PlotData>();
        // Both lines are appended before the data callback is set, because the plot tasks it
        // starts use element 0 of each model. The zero y values match the axis in length, so a
        // flat spectrum can be drawn at once.
        spectrumLine->setX(Spectrum::spectrumAxis());
        spectrumLine->setY(std::vector<float>(Spectrum::kBins, 0.0f));
        spectrumModel_->append(std::move(spectrumLine));
        auto samplesLine = std::make_unique<PlotData>();
        // Only the axis is set. PlotLine takes an axis once a y vector of the same length is
        // there, so this line stays empty until samples arrive.
        samplesLine->setX(Spectrum::samplesAxis());
        samplesModel_->append(std::move(samplesLine));

        // 9. What the device program pushes.
        interface_->setDataCallback([this](std::vector<std::uint8_t> message) { onData(std::move(message)); }, false);
        // Tells teardown that there is a callback to remove; a start that fails earlier leaves it
        // false.
        dataCallback_ = true;

        // 10. Status every 300 ms, samples every 200 ms.
        interface_->setEnvMessagePeriod(3);
        // Both periods count in steps of 100 ms.
        interface_->setSampleMessagePeriod(2);

        // 11, 12. Start-up radio settings (the page's port switch usually
        // set the port already).
        if (txPower_ != -20) {
            // Sent directly and not through setTxPower, which would only report a failed command;
            // here the exception ends the start-up.
            txPower_ = -20;
            sendTxSetup();
            emit txPowerChanged();
        }
        // The change signal runs updateRx, which sends the receive setup and loads the matching
        // live filter. If the page has already chosen this port, updateRx has run for it.
        if (!monitorIn_) {
            monitorIn_ = true;
            emit monitorInChanged();
        }
    } catch (...) {
        HandlerApplication::reportException();
        // The page goes first, while the objects its bindings refer to still exist.
        if (root_) delete root_.data();
        // The context outlives this object, so it must not keep a pointer to it. The comparisons
        // leave alone whatever someone else has set there.
        if (context_->contextObject() == this) context_->setContextObject(nullptr);
        if (context_->contextProperty(QStringLiteral("streamcask")).value<QObject*>() == this)
            context_->setContextProperty(QStringLiteral("streamcask"), nullptr);
        // A constructor that throws gets no destructor call, so the parts built so far are taken
        // down here. teardown therefore has to cope with members that are still null.
        teardown();
        throw;
    }
}

StreamCaskGUI::~StreamCaskGUI() { teardown(); }

// Order matters here: first the sources of new work stop, then running tasks are waited for, and
// only then do the objects those tasks use go away.
void StreamCaskGUI::teardown() noexcept
{
    // The help server reads the guide from the registered resource file: it
    // stops (without waiting on its clients) before that goes away.
    help_.reset();
    // With the callback gone, onData starts no more plot tasks, so the wait below covers the last
    // of them. Those tasks use spectrum_ and both plot models, which are freed further down.
    if (interface_ && dataCallback_) interface_->setDataCallback({}, false);
    dataCallback_ = false;
    plots_.wait();
    cancel_ = true; // an upload stops at its next check
    // Upload tasks capture this object and emit its signals, so none may still be running when it
    // is destroyed.
    uploads_.wait();
    // Before interface_, because the download was constructed on a reference to it.
    download_.reset();  // an end marker for a waiting worker, then joined
    interface_.reset(); // sends the exit command
    registration_.reset();
    calibrations_.clear();
    spectrum_.reset();
    spectrumModel_.reset();
    samplesModel_.reset();
    fileList_.reset();
    // Last, after registration_ has withdrawn the resource from Qt; unmapping earlier would leave
    // Qt with pointers into unmapped memory.
    resource_.unmap();
}

// Null when the page's root object is not a QQuickItem.
QQuickItem* StreamCaskGUI::rootItem() const { return root_.data(); }

QAbstractItemModel* StreamCaskGUI::fileListModel() const { return fileList_.get(); }
QAbstractItemModel* StreamCaskGUI::spectrumModel() const { return spectrumModel_.get(); }
QAbstractItemModel* StreamCaskGUI::samplesModel() const { return samplesModel_.get(); }

// ---- identity ------------------------------------------------------------------

QString StreamCaskGUI::firmware()
{
    return reportedOr(QString(), [&] { return QString::fromStdString(interface_->features().firmware); });
}

QString StreamCaskGUI::fpga()
{
    return reportedOr(QString(), [&] {
        // The top three bytes are the version parts and the lowest byte is not shown: 0x01020304
        // reads as "1.2.3".
        const std::uint32_t w = interface_->features().fpgaVersion;
        return QStringLiteral("%1.%2.%3").arg(w >> 24).arg((w >> 16) & 0xFF).arg((w >> 8) & 0xFF);
    });
}

// ---- receive settings ----------------------------------------------------------

void StreamCaskGUI::rxAtten(int x)
{
    if (x == rxAtten_) return;
    // The range is what six bits hold, the same six that calibrationKey keeps, so a clamped value
    // never shares a key with another: 80 becomes 63.
    rxAtten_ = std::clamp(x, 0, 63);
    emit rxAttenChanged();
}

void StreamCaskGUI::setMonitorIn(bool x)
{
    if (x == monitorIn_) return;
    monitorIn_ = x;
    emit monitorInChanged();
}

// Fetches a calibration from the instrument on first use and from the map afterwards. If getFir
// throws, nothing has been stored and the next call asks again. The map has no lock, so calls
// belong on the GUI thread.
const calibration& StreamCaskGUI::calibrationFor(bool monitorIn, std::uint8_t atten)
{
    const std::uint8_t key = calibrationKey(monitorIn, atten);
    auto it = calibrations_.find(key);
    if (it == calibrations_.end()) it = calibrations_.emplace(key, interface_->getFir(monitorIn, atten & 0x3F)).first;
    return it->second;
}

// Brings the instrument and the live filter in line with the current port and attenuation. If a
// command or the calibration fetch fails, the previous filter stays in use.
void StreamCaskGUI::updateRx()
{
    reported([&] {
        const auto atten = static_cast<std::uint8_t>(rxAtten_);
        interface_->rxSetup(monitorIn_, atten);
        const LiveFilter h = liveFilter(calibrationFor(monitorIn_, atten));
        // Locked only for the assignment, after the commands are done, so onData never waits on
        // this mutex for an instrument's answer.
        std::lock_guard lock(liveFirMutex_);
        liveFir_ = h;
    });
}

// Gives 0 when the calibration cannot be fetched. Like rxFir, it may send a command on the first
// call for a port and attenuation, and answers from the map later.
double StreamCaskGUI::rxOffset(bool monitor_in, uint atten)
{
    return reportedOr(0.0, [&] {
        return static_cast<double>(calibrationFor(monitor_in, static_cast<std::uint8_t>(atten)).full_scale_dbm);
    });
}

QVariantList StreamCaskGUI::rxFir(bool monitor_in, uint atten)
{
    return reportedOr(QVariantList(), [&] {
        QVariantList taps;
        for (double t : rxFirTaps(calibrationFor(monitor_in, static_cast<std::uint8_t>(atten)))) taps << t;
        return taps;
    });
}

void StreamCaskGUI::agc(bool en)
{
    reported([&] { interface_->agc(en); });
}

// ---- transmit settings ---------------------------------------------------------

void StreamCaskGUI::sendTxSetup() { interface_->txSetup(txPower_, digGain_); }

void StreamCaskGUI::setTxPower(double x)
{
    // NaN and infinities are no setting (and would pass the clamp).
    if (!std::isfinite(x) || x == txPower_) return;
    // A request of 12 is stored as 5. The command carries power and gain together, so each setter
    // also resends the other's current value.
    txPower_ = std::clamp(x, -60.0, 5.0);
    reported([&] { sendTxSetup(); });
    // Emitted even when the command failed, because the stored value has changed all the same.
    emit txPowerChanged();
}

void StreamCaskGUI::setDigGain(double x)
{
    if (!std::isfinite(x) || x == digGain_) return;
    digGain_ = std::clamp(x, -6.0, 50.0);
    reported([&] { sendTxSetup(); });
    emit digGainChanged();
}

// ---- plain state ---------------------------------------------------------------

void StreamCaskGUI::transferActive(bool x)
{
    if (x == transferActive_) return;
    transferActive_ = x;
    // The start of a transfer restarts the clock; its end logs the elapsed time in milliseconds,
    // so 2500000000 ns prints as 2500.
    if (x)
        transferStart_ = steadyNs();
    else
        qDebug() << "Transfer Time: " << (steadyNs() - transferStart_) / 1000000;
    emit transferActiveChanged();
}

// Generates the setters that only store and notify. An unchanged value emits nothing, which keeps
// a binding that writes back the same value from looping. transferActive is written out above
// because it also times the transfer.
#define STREAMCASK_PLAIN_SETTER(name, type, member)                                                                    \
    void StreamCaskGUI::name(type x)                                                                                   \
    {                                                                                                                  \
        if (x == member) return;                                                                                       \
        member = x;                                                                                                    \
        emit name##Changed();                                                                                          \
    }
STREAMCASK_PLAIN_SETTER(transferProgress, double, transferProgress_)
STREAMCASK_PLAIN_SETTER(playActive, bool, playActive_)
STREAMCASK_PLAIN_SETTER(playProgress, double, playProgress_)
STREAMCASK_PLAIN_SETTER(recordActive, bool, recordActive_)
STREAMCASK_PLAIN_SETTER(recordProgress, double, recordProgress_)
#undef STREAMCASK_PLAIN_SETTER

// ---- files ---------------------------------------------------------------------

void StreamCaskGUI::createFile(double samples, QString name)
{
    reported([&] {
        // A recording of no samples would be a file of no blocks that
        // Record still offers: refused, as the command refuses it.
        if (!(samples >= 1)) throw ExceptionFormat("A new recording needs a length of at least one sample");
        // The check above is phrased as a negation so that NaN is refused as well. toU64 then
        // drops a fraction, so 1000.7 samples count as 1000.
        const std::uint64_t blocks = recording::blocksFor(toU64(samples), diskInfo_.block_size);
        interface_->createFile(blocks, recording::emptyMetadata(), name.toStdString());
        fileList_->refresh();
        refreshDiskInfo();
    });
}

// Asks the instrument for the records instead of using fileList_, where some may not have arrived
// yet. The ids are returned as decimal text because a QML number holds whole values exactly only
// up to 2^53.
QStringList StreamCaskGUI::filesNamed(QString name)
{
    QStringList ids;
    reported([&] {
        const std::string wanted = name.toStdString();
        const auto fds = interface_->listFiles();
        for (const auto& [fd, record] : interface_->fileInfos(fds))
            if (record.name == wanted) ids.push_back(QString::number(fd));
    });
    return ids;
}

void StreamCaskGUI::refreshDiskInfo()
{
    // Creating and deleting files moves the free space the page shows (and
    // the largest recording the new-file dialog offers).
    const disk_info now = interface_->diskInfo();
    // Without a change there is no signal, so the page does not re-evaluate its bindings for
    // nothing.
    if (now == diskInfo_) return;
    diskInfo_ = now;
    emit diskInfoChanged();
}

void StreamCaskGUI::deleteFile(QmlInt64 fd)
{
    reported([&] {
        // When this throws, the two refreshes are skipped and the page keeps showing the list as
        // it was.
        interface_->deleteFile(fd.value());
        fileList_->refresh();
        refreshDiskInfo();
    });
}

void StreamCaskGUI::renameFile(QmlInt64 fd, QString name)
{
    reported([&] {
        interface_->renameFile(fd.value(), name.toStdString());
        // Only this record is asked for again; a rename leaves the set of files and the free space
        // as they were.
        fileList_->refresh(fd);
    });
}

// ---- playback and recording ----------------------------------------------------

void StreamCaskGUI::playFile(QmlInt64 fd, double start, double end)
{
    playProgress(0);
    playActive(true);
    reported([&] {
        try {
            // The command takes a start and a length: 1000 to 5000 is sent as 1000 and 4000. An
            // end before the start gives a negative difference, which toU64 turns into 0.
            interface_->txStart(fd.value(), toU64(start), toU64(end - start));
        } catch (...) {
            playActive(false); // nothing plays: no end notice will come
            // Passed on so that the surrounding wrapper shows the error; the inner block exists
            // only to reset the flag first.
            throw;
        }
    });
}

void StreamCaskGUI::playForever(QmlInt64 fd)
{
    playProgress(0);
    playActive(true);
    reported([&] {
        try {
            interface_->txStartLoop(fd.value());
        } catch (...) {
            playActive(false);
            throw;
        }
    });
}

void StreamCaskGUI::cancelPlay()
{
    // playActive is not touched here; it falls when the device's PlaybackEnded message reaches
    // onData.
    reported([&] { interface_->txCancel(); });
}

void StreamCaskGUI::recordFile(QmlInt64 fd)
{
    recordProgress(0);
    // Stays set after a successful start until onData sees RecordingEnded, also when the recording
    // is cancelled.
    recordActive(true);
    reported([&] {
        try {
            interface_->rxStart(fd.value());
        } catch (...) {
            recordActive(false); // nothing records: no end notice will come
            throw;
        }
        fileList_->refresh(fd);
    });
}

void StreamCaskGUI::cancelRecord()
{
    reported([&] { interface_->rxCancel(); });
}

// ---- transfers -----------------------------------------------------------------

void StreamCaskGUI::uploadFile(QUrl file, QString name, StreamCaskInterfaceEnums::FILE_FORMAT format)
{
    if (transferActive_) return;
    auto source = std::make_shared<QFile>(file.toLocalFile());
    if (!source->open(QIODevice::ReadOnly)) return;
    transferProgress(0);
    transferActive(true);
    // A cancel of an earlier transfer may have left the flag set, and the new upload would then
    // stop at its first check.
    cancel_ = false;
    reported([&] {
        const std::uint64_t size = static_cast<std::uint64_t>(source->size());
        const std::uint32_t blockSize = diskInfo_.block_size;
        const std::uint64_t blocks = transfer::uploadBlocks(size, blockSize);
        std::uint64_t fd = 0;
        try {
            checkUploadSize(file.fileName().toStdString(), size, format);
            // Named NAME.partial until the instrument confirms the last write.
            fd = interface_->createFile(blocks, uploadMetadata(size, format), partialName(name.toStdString()));
        } catch (...) {
            transferActive(false);
            throw;
        }
        fileList_->refresh();
        refreshDiskInfo();
        // The task has its own client on a copy of the connection.
        auto client = std::make_shared<Interface>(TessivTransport(*interface_), Interface::Worker{});
        // Must happen here, since a QObject can only be moved away by the thread it belongs to.
        source->moveToThread(nullptr); // read from the pool's thread
        // Block count, block size and name are captured by value, so the task does not read
        // members that the GUI thread may change. The shared pointers keep the file and the client
        // alive until it ends.
        uploads_.run([this, client, source, fd, blocks, blockSize, finalName = name.toStdString()] {
            try {
                runUpload(
                    *client, fd, *source, blocks, blockSize, cancel_,
                    [this](double p) { emit transferProgressQueued(p); }, finalName);
            } catch (const std::exception&) {
                HandlerApplication::reportException();
            }
            // The row shows the name the upload left.
            QMetaObject::invokeMethod(
                this, [this, fd] { fileList_->refresh(QmlInt64(fd)); }, Qt::QueuedConnection);
            // Reached after success and failure alike. It is posted after the refresh above, so
            // the row's record is asked for before the page sees the transfer as ended.
            emit transferActiveQueued(false);
        });
    });
}

void StreamCaskGUI::downloadFileAsync(QmlInt64 fd, QUrl file, StreamCask::metadata meta, double start, double stop,
                                      StreamCaskEnums::OUTPUT_FORMAT out_format)
{
    if (transferActive_) return;
    transferProgress(0);
    transferActive(true);
    reported([&] {
        try {
            const bool volts = out_format == StreamCaskEnums::SCALED;
            // Asked from the instrument rather than the lazy list, whose record for this file may
            // not have arrived.
            const std::uint64_t fileBlocks = interface_->fileInfo(fd.value()).blocks;
            const transfer::DownloadPlan plan =
                transfer::planDownload(meta.format, toU64(start), toU64(stop), volts, diskInfo_.block_size, fileBlocks);
            // The output rules of the command (OutputFile): a file is written
            // under a hidden temporary name and takes the chosen name only
            // once complete, so a cancelled or failed download leaves nothing
            // under it and an older file stays whole until then; a FIFO or a
            // device is written straight through; a folder is refused. The
            // save dialog has asked before replacing a file.
            const std::string path = file.toLocalFile().toStdString();
            auto out = std::make_shared<OutputFile>(OutputFile::open(path, true));
            // The sink takes over the descriptor, while `out` keeps charge of the file's name. For
            // volts, the filter follows the port and attenuation in the recording's metadata, not
            // the current receive settings.
            std::unique_ptr<FileWriter> sink;
            if (volts)
                sink = std::make_unique<FileWriterFIR>(out->releaseFd(), out->label(), plan.sinkTotal,
                                                       voltsFilter(calibrationFor(meta.monitor_in != 0, meta.atten)));
            else
                sink = std::make_unique<FileWriter>(out->releaseFd(), out->label(), plan.sinkTotal);
            DownloadStream::Hooks hooks;
            // The hooks report through queued signals, so they can run on the download's thread
            // without touching the page's state there.
            hooks.progress = [this](double p) { emit transferProgressQueued(p); };
            hooks.completed = [out] { out->commit(); };
            // Uncommitted, the temporary file goes with the last hook.
            hooks.ended = [this, out] {
                out->discard();
                emit transferActiveQueued(false);
            };
            hooks.failed = [] { HandlerApplication::reportException(); };
            download_->start(*interface_, fd.value(), plan, diskInfo_.block_size, std::move(sink), std::move(hooks));
        } catch (...) {
            // Covers failures up to and including the start call. Once the download runs, the
            // `ended` hook clears the flag and the `failed` hook reports the error.
            transferActive(false);
            throw;
        }
    });
}

void StreamCaskGUI::cancelTransfer()
{
    reported([&] {
        // The download gets the first chance; the flag is set only when it had nothing to cancel,
        // which leaves an upload to stop at its next check.
        if (!download_->cancel(*interface_)) cancel_ = true;
    });
}

// ---- data channel --------------------------------------------------------------

void StreamCaskGUI::onData(std::vector<std::uint8_t> message)
{
    // Runs wherever the data callback is called, so it leaves the page's properties alone: state
    // changes go out as queued signals and the heavier work goes to the download or a plot task.
    const DataMessage m = parseDataMessage(message);
    using Kind = DataMessage::Kind;
    switch (m.kind) {
    case Kind::FileData:
    case Kind::FileDataLast:
    case Kind::FileReadEnd: download_->deliver(m, std::move(message)); break;
    case Kind::PlaybackEnded: emit playActiveQueued(false); break;
    case Kind::RecordingEnded: emit recordActiveQueued(false); break;
    // A total of 0 means there is no ratio to form, and that side's progress stays as it is.
    // Otherwise position 250 of 1000 gives 0.25; playback and recording are handled independently.
    case Kind::Progress:
        if (m.status.tx_total != 0)
            emit playProgressQueued(static_cast<double>(m.status.tx_position) / static_cast<double>(m.status.tx_total));
        if (m.status.rx_total != 0)
            emit recordProgressQueued(static_cast<double>(m.status.rx_position) /
                                      static_cast<double>(m.status.rx_total));
        break;
    case Kind::Samples: {
        LiveFilter h;
        {
            // A copy is taken so that the task works with one consistent filter even if updateRx
            // replaces it meanwhile.
            std::lock_guard lock(liveFirMutex_);
            h = liveFir_;
        }
        plots_.run([this, message = std::move(message), h] {
            // Parsed again from the buffer the task owns, so that nothing in the task depends on
            // `m`, which ends with this call.
            const DataMessage again = parseDataMessage(message);
            spectrum_->process(again.payload, h, *spectrumModel_->at(0), *samplesModel_->at(0));
        });
        break;
    }
    // The attenuation chosen by the device takes the same path as one set by the user: rxAtten
    // stores it and its change signal runs updateRx, which loads the matching filter.
    case Kind::Agc: emit rxAttenQueued(m.atten); break;
    case Kind::Malformed:
        // Has to come before the delivery below, which moves the message away and with it the size
        // needed here.
        dropped_.drop(m, message.size());
        if (m.endsStream()) download_->deliver(m, std::move(message)); // a download must not wait for it
        break;
    case Kind::Ignored: break;
    }
}

// ---- documentation and paths ---------------------------------------------------

void StreamCaskGUI::showDocs()
{
    reported([&] {
        const std::string url = help_->docsUrl();
        // openUrl returns false when no browser could be started; the exception turns that into a
        // message that includes the address.
        if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) throw browserError(url);
    });
}

QString StreamCaskGUI::docsUrl() const { return QString::fromStdString(help_->docsUrl()); }

QString StreamCaskGUI::url2path(QUrl u) const { return QDir::toNativeSeparators(u.toLocalFile()); }

} // namespace StreamCask

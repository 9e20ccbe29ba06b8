/*
 * Backs a QML page with a file list, disk figures, plot lines and activity flags that a test sets
 * by hand, and logs the page's commands in place of carrying them out. The list model keeps
 * descriptors and records in two vectors that grow and shrink together, a row being an index into
 * both. The controller's constructor puts one line into each plot model, which showSignal later
 * refills. prepareApplication has to run before a page is loaded; prepareEngine then gives the
 * page its controller.
 */
#include "fake_controller.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QResource>

#include <cmath>

#include "loader/qml/zelloader_resources.hpp"
#include "plugin/core/spectrum.hpp"
#include "plugin/gui/qml_registration.hpp"

namespace fake {

// ---- file list -------------------------------------------------------------------

int FileList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(fds_.size()); }

QVariant FileList::data(const QModelIndex& index, int role) const
{
    // A valid index has a row of 0 or more, so the cast below cannot wrap.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto row = static_cast<std::size_t>(index.row());
    if (role == Qt::UserRole) return QVariant::fromValue(QmlInt64(fds_[row]));
    if (role == Qt::UserRole + 1) return QVariant::fromValue(files_[row]);
    return {};
}

QHash<int, QByteArray> FileList::roleNames() const { return {{Qt::UserRole, "fd"}, {Qt::UserRole + 1, "file"}}; }

// Touches only the fields whose keys are present, so append can fill a new record and update can
// change part of an old one. Unknown keys are ignored.
void FileList::apply(StreamCask::file& f, const QVariantMap& v)
{
    if (v.contains("name")) f.name = v.value("name").toString().toStdString();
    if (v.contains("blocks")) f.blocks = v.value("blocks").toULongLong();
    if (v.contains("frags")) f.frags = v.value("frags").toUInt();
    if (v.contains("min_frag")) f.min_frag = v.value("min_frag").toUInt();
    if (v.contains("nsamples")) f.meta.nsamples = v.value("nsamples").toULongLong();
    if (v.contains("freq")) f.meta.freq = v.value("freq").toULongLong();
    if (v.contains("sample_rate")) f.meta.sample_rate = v.value("sample_rate").toUInt();
    if (v.contains("format")) f.meta.format = static_cast<StreamCask::FILE_FORMAT>(v.value("format").toInt());
    if (v.contains("atten")) f.meta.atten = static_cast<std::uint8_t>(v.value("atten").toUInt());
    if (v.contains("monitor_in")) f.meta.monitor_in = static_cast<std::uint8_t>(v.value("monitor_in").toUInt());
    if (v.contains("gaps")) f.gaps = v.value("gaps").toString().toStdString();
}

// Exact, case-sensitive match. Several files may share a name; their descriptors come in row
// order, and no match gives an empty list.
QStringList FileList::named(const QString& name) const
{
    QStringList ids;
    const std::string wanted = name.toStdString();
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (files_[i].name == wanted) ids.push_back(QString::number(fds_[i]));
    return ids;
}

int FileList::append(const QVariantMap& values)
{
    StreamCask::file f;
    apply(f, values);
    // Taken before the push: with two files present the new one becomes row 2, the position the
    // views are told about.
    const int row = rowCount();
    beginInsertRows({}, row, row);
    fds_.push_back(next_++);
    files_.push_back(std::move(f));
    endInsertRows();
    return row;
}

void FileList::update(int row, const QVariantMap& values)
{
    if (row < 0 || row >= rowCount()) return;
    apply(files_[static_cast<std::size_t>(row)], values);
    emit dataChanged(index(row), index(row), {Qt::UserRole + 1});
}

// next_ keeps counting, so a descriptor from before the clear never comes to mean a newer file.
void FileList::clear()
{
    beginResetModel();
    fds_.clear();
    files_.clear();
    endResetModel();
}

void FileList::reset()
{
    beginResetModel();
    endResetModel();
}

// Both vectors lose the same position, or later rows would pair a descriptor with another file's
// record.
void FileList::remove(int row)
{
    if (row < 0 || row >= rowCount()) return;
    beginRemoveRows({}, row, row);
    fds_.erase(fds_.begin() + row);
    files_.erase(files_.begin() + row);
    endRemoveRows();
}

QmlInt64 FileList::fdAt(int row) const
{
    return row >= 0 && row < rowCount() ? QmlInt64(fds_[static_cast<std::size_t>(row)]) : QmlInt64();
}

// ---- controller ------------------------------------------------------------------

Controller::Controller(QObject* parent) : QObject(parent)
{
    reset();
    auto spectrum = std::make_unique<StreamCask::PlotData>();
    spectrum->setX(StreamCask::Spectrum::spectrumAxis());
    spectrum->setY(std::vector<float>(StreamCask::Spectrum::kBins, 0.0f));
    // Row 0 of the model, which showSignal writes to by position. Its X axis is set just this
    // once.
    spectrum_.append(std::move(spectrum));
    auto samples = std::make_unique<StreamCask::PlotData>();
    samples->setX(StreamCask::Spectrum::samplesAxis());
    samples_.append(std::move(samples));
}

Controller::~Controller() = default;

// With fullScale 0 and atten 10 this gives 5 for monitor_in and -15 without it.
double Controller::rxOffset(bool monitor_in, uint atten) { return fullScale_ + 0.5 * atten - (monitor_in ? 0 : 20); }

QVariantList Controller::rxFir(bool, uint atten)
{
    // A windowed low-pass, about what a calibration record gives.
    QVariantList taps;
    // Amplitude gain of 0.5 dB per attenuation step, the slope rxOffset uses: 40 steps are 20 dB,
    // a factor of 10.
    const double gain = 0.00123 * std::pow(10.0, atten / 40.0);
    for (int i = 0; i < 39; ++i) {
        // Runs from -19 to 19, so the 39 taps are symmetric about i = 19, where the sinc would
        // otherwise be 0 / 0.
        const double k = i - 19;
        const double sinc = k == 0 ? 1 : std::sin(0.7 * M_PI * k) / (0.7 * M_PI * k);
        const double window = 0.54 + 0.46 * std::cos(M_PI * k / 20);
        taps << double(float(gain * sinc * window));
    }
    return taps;
}

void Controller::setDisk(double totalBlocks, double freeBlocks, uint blockSize)
{
    disk_.setTotalBlocks(totalBlocks);
    disk_.setFreeBlocks(freeBlocks);
    disk_.block_size = blockSize;
    // Sent once all three figures are in place, so a binding never reads a half-changed disk.
    emit diskInfoChanged();
}

void Controller::record(const QString& method, const QVariantList& args)
{
    calls_.append(QVariantMap{{"method", method}, {"args", args}});
    emit callsChanged();
}

void Controller::clearCalls()
{
    calls_.clear();
    emit callsChanged();
}

// Names in call order, repeats included, for comparing a whole sequence at once.
QStringList Controller::methods() const
{
    QStringList names;
    for (const QVariant& call : calls_) names << call.toMap().value("method").toString();
    return names;
}

void Controller::reset()
{
    files_.clear();
    // 64 GiB of 512-byte blocks, a quarter in use.
    setDisk(134217728, 100663296, 512);
    // Stores before it notifies, so a handler reads the new value, and stays silent when nothing
    // changes.
    const auto set = [](auto& member, auto value, void (Controller::*changed)(), Controller* self) {
        if (member == value) return;
        member = value;
        emit(self->*changed)();
    };
    set(rxAtten_, 0, &Controller::rxAttenChanged, this);
    set(txPower_, -20.0, &Controller::txPowerChanged, this);
    set(digGain_, 0.0, &Controller::digGainChanged, this);
    set(transferActive_, false, &Controller::transferActiveChanged, this);
    set(transferProgress_, 0.0, &Controller::transferProgressChanged, this);
    set(playActive_, false, &Controller::playActiveChanged, this);
    set(playProgress_, 0.0, &Controller::playProgressChanged, this);
    set(recordActive_, false, &Controller::recordActiveChanged, this);
    set(recordProgress_, 0.0, &Controller::recordProgressChanged, this);
    set(fullScale_, 0.0, &Controller::fullScaleChanged, this);
    // Comes last because QML handlers run by the signals above may themselves call the controller,
    // and those calls must not stay in the log.
    clearCalls();
}

void Controller::showSignal(int bin, double amplitude)
{
    std::vector<float> db(StreamCask::Spectrum::kBins);
    for (int i = 0; i < int(db.size()); ++i) {
        const double d = i - bin;
        const double noise = -95 + 3 * std::sin(i * 12.9898) * std::sin(i * 78.233);
        // The tone is a parabola that wins over noise of -98 to -92 dB near its bin: -18 at the
        // bin, -30 one bin away, -66 two away; at three it would be -126, so the noise shows. The
        // noise comes from fixed sines, so each call draws the same picture.
        db[static_cast<std::size_t>(i)] = float(std::max(noise, -18 - 12 * d * d));
    }
    spectrum_.at(0)->setY(std::move(db));
    std::vector<float> trace(StreamCask::Spectrum::kSamples);
    // One period takes 1024 / 5 = 204.8 samples. The ripple of up to 30 counts stays even at
    // amplitude 0, and rounding leaves whole counts.
    for (int i = 0; i < int(trace.size()); ++i)
        trace[static_cast<std::size_t>(i)] =
            float(std::round(amplitude * std::sin(2 * M_PI * 5 * i / 1024.0) + 30 * std::sin(i * 1.7)));
    samples_.at(0)->setY(std::move(trace));
}

// ---- set-up ----------------------------------------------------------------------

void prepareApplication()
{
    // Must come first: the fonts below are read from these resources.
    zelloader_init_resources();
    QFontDatabase::addApplicationFont(QStringLiteral(":/ZelLoader/fonts/Font Awesome 5 Free-Solid-900.otf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/ZelLoader/fonts/Roboto-Regular.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/ZelLoader/fonts/RobotoMono-Regular.ttf"));
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orbelworks"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("orbelworks.com"));
    // The plug-in's own resource file, as its data pack carries it.
    if (!QResource::registerResource(QStringLiteral(STREAMCASK_RCC))) qFatal("cannot register %s", STREAMCASK_RCC);
    StreamCask::registerQmlTypes();
}

Controller* prepareEngine(QQmlEngine& engine)
{
    engine.addImportPath(QStringLiteral(":/"));
    // Each engine gets its own controller, so files and logged calls are not shared between
    // engines. The returned pointer is good only while the engine lives.
    auto* controller = new Controller(&engine);
    engine.rootContext()->setContextProperty(QStringLiteral("streamcask"), controller);
    return controller;
}

} // namespace fake

#pragma once
// A stand-in for the controller StreamCaskGUI as its QML sees it: the same
// properties (all writable here, each with its notify signal), the same
// invokables (recorded as {method, args} instead of sent to an instrument),
// a file list model with the real roles and record types, and the real plot
// models. Tests and the screenshot tool set its state and read the calls.
#include <QAbstractListModel>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <vector>

#include "plugin/core/output_format.hpp"
#include "plugin/core/plot_data.hpp"
#include "plugin/interface/streamcask_types.hpp"
#include "zellib/qml_int64.hpp"
#include "zellib/qml_list_model.hpp"

class QQmlEngine;

namespace fake {

// The file list: roles 256 "fd" (QmlInt64) and 257 "file" (StreamCask::file),
// rows in ascending descriptor order as the instrument lists them.
class FileList : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Test side. values: name, format, nsamples, blocks, frags, min_frag,
    // freq, sample_rate, atten, monitor_in, gaps (missing ones 0, name and
    // gaps ""). The new
    // file gets the next descriptor; returns its row.
    Q_INVOKABLE int append(const QVariantMap& values);
    // Changes fields of a row's record (dataChanged with role 257).
    Q_INVOKABLE void update(int row, const QVariantMap& values);
    Q_INVOKABLE void clear();
    // A reload as the controller does it (a model reset, same rows).
    Q_INVOKABLE void reset();
    Q_INVOKABLE void remove(int row);
    Q_INVOKABLE QmlInt64 fdAt(int row) const;
    // The descriptors of the files named `name`, in decimal.
    QStringList named(const QString& name) const;
    // The controller's file list has these too.
    Q_INVOKABLE void refresh() { reset(); }

private:
    static void apply(StreamCask::file& f, const QVariantMap& values);

    std::vector<std::uint64_t> fds_;
    std::vector<StreamCask::file> files_;
    std::uint64_t next_ = 0x100000001ull; // above 2^32, as real descriptors can be
};

class Controller : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString fpga READ fpga NOTIFY fpgaChanged)
    Q_PROPERTY(StreamCask::disk_info diskInfo READ diskInfo NOTIFY diskInfoChanged)
    Q_PROPERTY(QAbstractItemModel* fileListModel READ fileListModel NOTIFY fileListModelChanged)
    Q_PROPERTY(QAbstractItemModel* spectrumModel READ spectrumModel NOTIFY spectrumModelChanged)
    Q_PROPERTY(QAbstractItemModel* samplesModel READ samplesModel NOTIFY samplesModelChanged)
    Q_PROPERTY(int rxAtten MEMBER rxAtten_ NOTIFY rxAttenChanged)
    // Limited to the transmitter's range, as the controller does.
    Q_PROPERTY(double txPower READ txPower WRITE setTxPower NOTIFY txPowerChanged)
    Q_PROPERTY(double digGain MEMBER digGain_ NOTIFY digGainChanged)
    Q_PROPERTY(bool monitorIn MEMBER monitorIn_ NOTIFY monitorInChanged)
    Q_PROPERTY(bool transferActive MEMBER transferActive_ NOTIFY transferActiveChanged)
    Q_PROPERTY(double transferProgress MEMBER transferProgress_ NOTIFY transferProgressChanged)
    Q_PROPERTY(bool playActive MEMBER playActive_ NOTIFY playActiveChanged)
    Q_PROPERTY(double playProgress MEMBER playProgress_ NOTIFY playProgressChanged)
    Q_PROPERTY(bool recordActive MEMBER recordActive_ NOTIFY recordActiveChanged)
    Q_PROPERTY(double recordProgress MEMBER recordProgress_ NOTIFY recordProgressChanged)
    // Test side.
    Q_PROPERTY(QVariantList calls READ calls NOTIFY callsChanged)
    Q_PROPERTY(double fullScale MEMBER fullScale_ NOTIFY fullScaleChanged)

public:
    explicit Controller(QObject* parent = nullptr);
    ~Controller() override;

    QString firmware() const { return QStringLiteral("Tessiv30App 1.0 (emulated)"); }
    QString fpga() const { return QStringLiteral("1.2.3"); }
    StreamCask::disk_info diskInfo() const { return disk_; }
    QAbstractItemModel* fileListModel() { return &files_; }
    QAbstractItemModel* spectrumModel() { return &spectrum_; }
    QAbstractItemModel* samplesModel() { return &samples_; }
    QVariantList calls() const { return calls_; }
    double txPower() const { return txPower_; }
    void setTxPower(double x)
    {
        if (x == txPower_) return;
        txPower_ = std::clamp(x, -60.0, 5.0);
        emit txPowerChanged();
    }

    Q_INVOKABLE void showDocs() { record("showDocs"); }
    Q_INVOKABLE QString docsUrl() const { return QStringLiteral("http://127.0.0.1:41234/docs/streamcask.html"); }
    Q_INVOKABLE void createFile(double samples, QString name) { record("createFile", {samples, name}); }
    Q_INVOKABLE QStringList filesNamed(QString name) const { return files_.named(name); }
    Q_INVOKABLE void deleteFile(QmlInt64 fd) { record("deleteFile", {fd.toString()}); }
    Q_INVOKABLE void renameFile(QmlInt64 fd, QString name) { record("renameFile", {fd.toString(), name}); }
    Q_INVOKABLE void playFile(QmlInt64 fd, double start, double end)
    {
        record("playFile", {fd.toString(), start, end});
    }
    Q_INVOKABLE void playForever(QmlInt64 fd) { record("playForever", {fd.toString()}); }
    Q_INVOKABLE void cancelPlay() { record("cancelPlay"); }
    Q_INVOKABLE void recordFile(QmlInt64 fd) { record("recordFile", {fd.toString()}); }
    Q_INVOKABLE void cancelRecord() { record("cancelRecord"); }
    Q_INVOKABLE void uploadFile(QUrl file, QString name, StreamCaskInterfaceEnums::FILE_FORMAT format)
    {
        record("uploadFile", {file, name, int(format)});
    }
    Q_INVOKABLE void downloadFileAsync(QmlInt64 fd, QUrl file, StreamCask::metadata meta, double start, double stop,
                                       StreamCaskEnums::OUTPUT_FORMAT out_format)
    {
        record("downloadFileAsync", {fd.toString(), file, meta.getNsamples(), start, stop, int(out_format)});
    }
    Q_INVOKABLE void cancelTransfer() { record("cancelTransfer"); }
    // fullScale, 0.5 dB higher per attenuation step, 20 dB lower on Tx / Rx.
    Q_INVOKABLE double rxOffset(bool monitor_in, uint atten);
    Q_INVOKABLE QVariantList rxFir(bool monitor_in, uint atten);
    Q_INVOKABLE void agc(bool en) { record("agc", {en}); }
    Q_INVOKABLE QString url2path(QUrl u) const { return u.toLocalFile(); }

    // Test side.
    Q_INVOKABLE void setDisk(double totalBlocks, double freeBlocks, uint blockSize);
    Q_INVOKABLE void clearCalls();
    Q_INVOKABLE QStringList methods() const;
    // Back to the state at start-up (no files, no activity, no calls).
    Q_INVOKABLE void reset();
    // Plot lines as a samples message would leave them: a tone at spectrum
    // bin `bin` over a noise floor, and a slow sine of `amplitude` counts
    // (five periods) on the ADC trace, so that its shape shows.
    Q_INVOKABLE void showSignal(int bin, double amplitude);

public slots:
    // The controller's setters of the same names (the …Queued signals reach
    // them); a plain store and notify here.
    void rxAtten(int x) { store(rxAtten_, x, &Controller::rxAttenChanged); }
    void transferActive(bool x) { store(transferActive_, x, &Controller::transferActiveChanged); }
    void transferProgress(double x) { store(transferProgress_, x, &Controller::transferProgressChanged); }
    void playActive(bool x) { store(playActive_, x, &Controller::playActiveChanged); }
    void playProgress(double x) { store(playProgress_, x, &Controller::playProgressChanged); }
    void recordActive(bool x) { store(recordActive_, x, &Controller::recordActiveChanged); }
    void recordProgress(double x) { store(recordProgress_, x, &Controller::recordProgressChanged); }

signals:
    void fileListModelChanged();
    void spectrumModelChanged();
    void samplesModelChanged();
    void rxAttenQueued(int);
    void transferActiveQueued(bool);
    void transferProgressQueued(double);
    void playActiveQueued(bool);
    void playProgressQueued(double);
    void recordActiveQueued(bool);
    void recordProgressQueued(double);
    void firmwareChanged();
    void fpgaChanged();
    void diskInfoChanged();
    void rxAttenChanged();
    void txPowerChanged();
    void digGainChanged();
    void monitorInChanged();
    void transferActiveChanged();
    void transferProgressChanged();
    void playActiveChanged();
    void playProgressChanged();
    void recordActiveChanged();
    void recordProgressChanged();
    void callsChanged();
    void fullScaleChanged();

private:
    void record(const QString& method, const QVariantList& args = {});
    template <typename T> void store(T& member, T value, void (Controller::*changed)())
    {
        if (member == value) return;
        member = value;
        emit(this->*changed)();
    }

    StreamCask::disk_info disk_;
    FileList files_;
    QmlListModel<StreamCask::PlotData> spectrum_;
    QmlListModel<StreamCask::PlotData> samples_;
    int rxAtten_ = 0;
    double txPower_ = -20;
    double digGain_ = 0;
    bool monitorIn_ = false;
    bool transferActive_ = false;
    double transferProgress_ = 0;
    bool playActive_ = false;
    double playProgress_ = 0;
    bool recordActive_ = false;
    double recordProgress_ = 0;
    double fullScale_ = 0;
    QVariantList calls_;
};

// What the loader does for a plug-in before its page exists: its resources
// (ZELQML, fonts, icons), fonts, the Fusion style; then the plug-in's own
// resource file and QML types. Call once, after the application object.
void prepareApplication();
// An engine as the plug-in gets it: ":/" on the import path and a fake
// controller (owned by the engine) as the context property "streamcask".
Controller* prepareEngine(QQmlEngine& engine);

} // namespace fake

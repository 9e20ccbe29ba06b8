#pragma once
// The one object behind the plug-in's user interface: the QML context
// object (and context property "streamcask"). It holds what the interface
// shows (radio settings, disk, file list, live plots, transfers, playback,
// recording), turns user actions into commands, and receives what the
// device program pushes on the data channel. There are no PC-side timers:
// progress, samples and gain changes arrive at the periods set at start-up.
//
// Threads: everything QML sees lives on the GUI thread. The data callback
// and asynchronous answers run on transport threads and only emit the
// ...Queued signals (queued connections to the setters), queue messages for
// the download worker or start plot tasks.
#include <QAbstractItemModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "plugin/core/data_message.hpp"
#include "plugin/core/file_pack_loader.hpp"
#include "plugin/core/output_format.hpp"
#include "plugin/core/spectrum.hpp"
#include "plugin/core/task_group.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "plugin/interface/streamcask_types.hpp"
#include "zellib/qml_int64.hpp"
#include "zellib/qml_list_model.hpp"

class QQmlContext;
class QQuickItem;

namespace StreamCask {

class DownloadStream;
class HelpServer;
class LazyFileList;
class PlotData;
class ResourceRegistration;

class StreamCaskGUI : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString fpga READ fpga NOTIFY fpgaChanged)
    Q_PROPERTY(StreamCask::disk_info diskInfo READ diskInfo NOTIFY diskInfoChanged)
    Q_PROPERTY(QAbstractItemModel* fileListModel READ fileListModel NOTIFY fileListModelChanged)
    Q_PROPERTY(QAbstractItemModel* spectrumModel READ spectrumModel NOTIFY spectrumModelChanged)
    Q_PROPERTY(QAbstractItemModel* samplesModel READ samplesModel NOTIFY samplesModelChanged)
    Q_PROPERTY(int rxAtten READ rxAtten WRITE rxAtten NOTIFY rxAttenChanged)
    Q_PROPERTY(double txPower READ txPower WRITE setTxPower NOTIFY txPowerChanged)
    Q_PROPERTY(double digGain READ digGain WRITE setDigGain NOTIFY digGainChanged)
    Q_PROPERTY(bool monitorIn READ monitorIn WRITE setMonitorIn NOTIFY monitorInChanged)
    Q_PROPERTY(bool transferActive READ transferActive WRITE transferActive NOTIFY transferActiveChanged)
    Q_PROPERTY(double transferProgress READ transferProgress WRITE transferProgress NOTIFY transferProgressChanged)
    Q_PROPERTY(bool playActive READ playActive WRITE playActive NOTIFY playActiveChanged)
    Q_PROPERTY(double playProgress READ playProgress WRITE playProgress NOTIFY playProgressChanged)
    Q_PROPERTY(bool recordActive READ recordActive WRITE recordActive NOTIFY recordActiveChanged)
    Q_PROPERTY(double recordProgress READ recordProgress WRITE recordProgress NOTIFY recordProgressChanged)

public:
    // Starts the device program on the instrument behind `transport` (its
    // archive read from `pack`), registers the plug-in's resources from the
    // pack, builds the models and the QML page in `context` and starts the
    // live reports. A failure is reported to the user and rethrown, with
    // everything built so far released in reverse order.
    StreamCaskGUI(QQmlContext* context, TessivTransport transport, FilePackLoader& pack, QObject* parent);
    ~StreamCaskGUI() override;

    // The page's root item (no parent: the loader places it).
    QQuickItem* rootItem() const;

    QString firmware();
    QString fpga();
    StreamCask::disk_info diskInfo() const { return diskInfo_; }
    QAbstractItemModel* fileListModel() const;
    QAbstractItemModel* spectrumModel() const;
    QAbstractItemModel* samplesModel() const;
    int rxAtten() const { return rxAtten_; }
    double txPower() const { return txPower_; }
    void setTxPower(double x);
    double digGain() const { return digGain_; }
    void setDigGain(double x);
    bool monitorIn() const { return monitorIn_; }
    void setMonitorIn(bool x);
    bool transferActive() const { return transferActive_; }
    double transferProgress() const { return transferProgress_; }
    bool playActive() const { return playActive_; }
    double playProgress() const { return playProgress_; }
    bool recordActive() const { return recordActive_; }
    double recordProgress() const { return recordProgress_; }

    Q_INVOKABLE void showDocs();
    // The guide's address on the help server (the page shows it, so that a
    // browser that does not open still leaves the user a way in).
    Q_INVOKABLE QString docsUrl() const;
    Q_INVOKABLE void createFile(double samples, QString name);
    // The ids of the instrument's files named `name` (its whole listing,
    // not only the rows shown so far), in ascending order.
    Q_INVOKABLE QStringList filesNamed(QString name);
    Q_INVOKABLE void deleteFile(QmlInt64 fd);
    Q_INVOKABLE void renameFile(QmlInt64 fd, QString name);
    Q_INVOKABLE void playFile(QmlInt64 fd, double start, double end);
    Q_INVOKABLE void playForever(QmlInt64 fd);
    Q_INVOKABLE void cancelPlay();
    Q_INVOKABLE void recordFile(QmlInt64 fd);
    Q_INVOKABLE void cancelRecord();
    Q_INVOKABLE void uploadFile(QUrl file, QString name, StreamCaskInterfaceEnums::FILE_FORMAT format);
    Q_INVOKABLE void downloadFileAsync(QmlInt64 fd, QUrl file, StreamCask::metadata meta, double start, double stop,
                                       StreamCaskEnums::OUTPUT_FORMAT out_format);
    Q_INVOKABLE void cancelTransfer();
    Q_INVOKABLE double rxOffset(bool monitor_in, uint atten);
    Q_INVOKABLE QVariantList rxFir(bool monitor_in, uint atten);
    Q_INVOKABLE void agc(bool en);
    Q_INVOKABLE QString url2path(QUrl u) const;

    // Data messages dropped as malformed so far.
    std::uint64_t droppedMessages() const { return dropped_.count(); }

signals:
    void firmwareChanged();
    void fpgaChanged();
    void diskInfoChanged();
    void fileListModelChanged();
    void spectrumModelChanged();
    void samplesModelChanged();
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

    void rxAttenQueued(int x);
    void transferActiveQueued(bool x);
    void transferProgressQueued(double x);
    void playActiveQueued(bool x);
    void playProgressQueued(double x);
    void recordActiveQueued(bool x);
    void recordProgressQueued(double x);

public slots:
    void rxAtten(int x);
    void transferActive(bool x);
    void transferProgress(double x);
    void playActive(bool x);
    void playProgress(double x);
    void recordActive(bool x);
    void recordProgress(double x);

private slots:
    void updateRx();

private:
    // Releases everything in the order of destruction; safe on a partly
    // built controller.
    void teardown() noexcept;
    void onData(std::vector<std::uint8_t> message);
    const calibration& calibrationFor(bool monitorIn, std::uint8_t atten);
    void sendTxSetup();
    // Reads the disk's space again after a file was created or deleted.
    void refreshDiskInfo();

    // Members in the order they are built.
    int rxAtten_ = 0;
    double txPower_ = 0;
    double digGain_ = 0;
    bool monitorIn_ = false;
    std::int64_t transferStart_ = 0; // steady clock, ns
    bool transferActive_ = false;
    double transferProgress_ = 0;
    bool playActive_ = false;
    double playProgress_ = 0;
    bool recordActive_ = false;
    double recordProgress_ = 0;
    QQmlContext* context_ = nullptr;
    QPointer<QQuickItem> root_;
    std::unique_ptr<Interface> interface_;
    disk_info diskInfo_;
    std::unique_ptr<HelpServer> help_;
    MappedRegion resource_;
    std::unique_ptr<LazyFileList> fileList_;
    std::atomic<bool> cancel_{false};
    std::unique_ptr<QmlListModel<PlotData>> spectrumModel_;
    std::unique_ptr<QmlListModel<PlotData>> samplesModel_;
    std::unique_ptr<Spectrum> spectrum_;
    std::mutex liveFirMutex_; // written on the GUI thread, read by the data callback
    LiveFilter liveFir_{};
    std::unordered_map<std::uint8_t, calibration> calibrations_{8};
    std::unique_ptr<DownloadStream> download_; // sink, worker, queue, queued count, host happy
    std::unique_ptr<ResourceRegistration> registration_;
    TaskGroup uploads_;
    TaskGroup plots_;
    DroppedMessages dropped_;
    bool dataCallback_ = false;
};

} // namespace StreamCask

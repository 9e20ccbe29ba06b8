#pragma once
// One open instrument in the loader's list: its identity as QML properties,
// the identity queries of the Info page and the maintenance operations of
// the Info, Network and Apps pages (maintenance.cpp).
//
// Threads: constructed on a thread-pool thread (it talks to the instrument),
// then moved to the GUI thread, which owns every QML-visible field. Answers
// that arrive on library threads and the firmware worker reach the element
// only through its guard (ElementGuard), which the destructor clears: a late
// answer for a deleted element is dropped.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "monotonic_clock.hpp"
#include "zel_enums.hpp"
#include "zellib/tessiv_interface.hpp"

// GNU mode predefines `linux`; the property of that name must survive moc.
#ifdef linux
#undef linux
#endif

class TessivListElement;

namespace loader {

// A pointer to an element that other threads may test and use while the GUI
// thread may delete the element: they hold the lock while they look and
// while they post to it; the element's destructor clears it under the same
// lock.
class ElementGuard {
public:
    explicit ElementGuard(TessivListElement* element) : element_(element) {}

    // Runs `use` on the element if it still exists; returns whether it did.
    template <typename Use> bool with(Use&& use)
    {
        std::lock_guard lock(mutex_);
        if (!element_) return false;
        use(*element_);
        return true;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        element_ = nullptr;
    }

private:
    std::mutex mutex_;
    TessivListElement* element_;
};

} // namespace loader

class TessivListElement : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY featuresChanged)
    Q_PROPERTY(QString serial READ serial NOTIFY serialChanged)
    Q_PROPERTY(ZelEnums::TransportType connection READ connection CONSTANT)
    Q_PROPERTY(bool dhcp READ dhcp NOTIFY networkChanged)
    Q_PROPERTY(QVariantList ip READ ip NOTIFY networkChanged)
    Q_PROPERTY(QVariantList subnet READ subnet NOTIFY networkChanged)
    Q_PROPERTY(QVariantList gateway READ gateway NOTIFY networkChanged)
    Q_PROPERTY(QVariantList currentIp READ currentIp NOTIFY networkChanged)
    Q_PROPERTY(QVariantList currentSubnet READ currentSubnet NOTIFY networkChanged)
    Q_PROPERTY(QVariantList currentGateway READ currentGateway NOTIFY networkChanged)
    Q_PROPERTY(QString hostname READ hostname NOTIFY networkChanged)
    Q_PROPERTY(QString model READ model NOTIFY featuresChanged)
    Q_PROPERTY(QString friendlyName READ friendlyName NOTIFY friendlyNameChanged)
    Q_PROPERTY(QString manufacturingString READ manufacturingString NOTIFY manufacturingStringChanged)
    Q_PROPERTY(QString macAddress READ macAddress NOTIFY macAddressChanged)
    Q_PROPERTY(QString fpgaVersion READ fpgaVersion NOTIFY featuresChanged)
    Q_PROPERTY(QString fpgaDate READ fpgaDate NOTIFY featuresChanged)
    Q_PROPERTY(QString fpgaTime READ fpgaTime NOTIFY featuresChanged)
    Q_PROPERTY(QString linux READ linuxVersion NOTIFY featuresChanged)
    Q_PROPERTY(QString fwVersion READ fwVersion NOTIFY featuresChanged)

public:
    // Opens the instrument and reads its serial number and friendly name (a
    // refused friendly name reads "UNKNOWN"). Throws DeviceBusyException
    // with the library's text when the instrument cannot be opened or
    // identified.
    explicit TessivListElement(std::unique_ptr<TessivDevice> device, loader::Clock clock = loader::steadyNanoseconds);
    ~TessivListElement() override;
    TessivListElement(const TessivListElement&) = delete;
    TessivListElement& operator=(const TessivListElement&) = delete;

    // QML properties.
    QString name() const { return QString::fromStdString(features_.firmware); }
    QString serial() const;
    ZelEnums::TransportType connection() const { return connection_; }
    bool dhcp() const { return network_.dhcp; }
    QVariantList ip() const { return octets(network_.address); }
    QVariantList subnet() const { return octets(network_.mask); }
    QVariantList gateway() const { return octets(network_.gateway); }
    QVariantList currentIp() const { return octets(network_.currentAddress); }
    QVariantList currentSubnet() const { return octets(network_.currentMask); }
    QVariantList currentGateway() const { return octets(network_.currentGateway); }
    QString hostname() const { return hostname_; }
    QString model() const { return loader::enumKey(modelType()); }
    QString friendlyName() const { return friendlyName_; }
    QString manufacturingString() const { return manufacturingString_; }
    QString macAddress() const { return macAddress_; }
    QString fpgaVersion() const;
    QString fpgaDate() const;
    QString fpgaTime() const;
    QString linuxVersion() const { return QString::fromStdString(features_.systemVersion); }
    QString fwVersion() const { return QString::fromStdString(features_.firmware); }

    // Identity queries: the answer arrives later through the notify signal.
    // A query that cannot be started marks the element failed and reports
    // "Failed to get … (…)"; an error answer is dropped.
    Q_INVOKABLE void getFeatures();
    Q_INVOKABLE void getFriendlyName();
    Q_INVOKABLE void getManufacturingString();
    Q_INVOKABLE void getMacAddress();

    // Maintenance (maintenance.cpp). All report their failures themselves.
    Q_INVOKABLE void updateFirmware(const QUrl& fw);
    Q_INVOKABLE void getNetwork();
    Q_INVOKABLE void setNetwork(bool dhcp, const QVariantList& ip, const QVariantList& subnet,
                                const QVariantList& gateway, const QString& hostname);
    Q_INVOKABLE void setFriendlyName(const QString& name);
    Q_INVOKABLE void hardwareReset();

    // For the instrument list (under its lock) and the main window.
    const TessivDevice& device() const { return *device_; }
    std::int64_t lastSeen() const { return lastSeen_; }
    void setLastSeen(std::int64_t ns) { lastSeen_ = ns; }
    std::int64_t created() const { return created_; }
    bool failed() const { return failed_; }
    std::uint32_t serialNumber() const { return serial_; }
    ZelEnums::Model modelType() const { return loader::classifyModel(features_); }
    const TessivInterface::Features& features() const { return features_; }
    const TessivInterface::Network& network() const { return network_; }

    // Address lists of the Network page: four entries of 0-255, first
    // octet first. Nothing for any other list.
    static std::optional<std::uint32_t> addressFromOctets(const QVariantList& octets);
    static QVariantList octets(std::uint32_t address);
    // The longest prefix of `text` in UTF-8 of at most `limit` bytes that
    // does not split a character.
    static QByteArray utf8Prefix(const QString& text, std::size_t limit);

signals:
    void featuresChanged();
    void serialChanged();
    void networkChanged();
    void friendlyNameChanged();
    void manufacturingStringChanged();
    void macAddressChanged();
    void flashDone();

private:
    using Apply = std::function<void(TessivListElement&)>;
    // Runs `apply` on the GUI thread if the element still exists then.
    static void deliver(loader::ElementGuard& guard, Apply apply);
    // The identity-query pattern: `start` sends the query through a fresh
    // interface; `failure` words a failure to start it.
    void identityQuery(
        const std::function<void(std::shared_ptr<TessivInterface>, std::shared_ptr<loader::ElementGuard>)>& start,
        std::string (*failure)(const std::string&));
    // Marks the element failed and shows `text`.
    void fail(const std::string& text);

    const loader::Clock clock_;
    std::atomic<std::int64_t> lastSeen_;
    std::int64_t created_;
    std::atomic<bool> failed_{false};
    const std::unique_ptr<TessivDevice> device_;
    const ZelEnums::TransportType connection_;
    std::uint32_t serial_ = 0;
    TessivInterface::Features features_;
    TessivInterface::Network network_;
    QString hostname_;
    QString friendlyName_;
    QString manufacturingString_;
    QString macAddress_;
    const std::shared_ptr<loader::ElementGuard> guard_;
};

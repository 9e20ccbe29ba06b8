#pragma once

// Stand-ins for the loader objects that its QML talks to, under the names
// and with the properties, methods and signals of the real ones (the
// context properties "app", "commsThread", "pluginModel", "tessivModel" and
// the TessivListElement rows), so the QML runs without instruments.
// Tests and the screenshot tool set their values with set() and read what
// the QML asked of them from calls.

#include <QAbstractListModel>
#include <QObject>
#include <QUrl>
#include <QVariant>

#include <vector>

class QQmlEngine;

// The element has a property named linux. moc's predefined macros come from
// the compiler's GNU mode, which defines linux as 1.
#ifdef linux
#undef linux
#endif

namespace ZelEnums {
Q_NAMESPACE
enum Model { Tessiv20, Tessiv30, Tessiv30WB, TessivLP, Brimley, Corvane, Quillet, Unknown };
Q_ENUM_NS(Model)
enum TransportType { USB, Eth };
Q_ENUM_NS(TransportType)
} // namespace ZelEnums

// Records each call the QML makes as {method, args}.
class FakeRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList calls READ calls NOTIFY callsChanged)
public:
    using QObject::QObject;
    QVariantList calls() const { return calls_; }
    Q_INVOKABLE void clearCalls();
    // The names of the methods called, in order.
    Q_INVOKABLE QStringList methods() const;
signals:
    void callsChanged();

protected:
    void record(const QString& method, const QVariantList& args = {});

private:
    QVariantList calls_;
};

// A TessivListElement: read-only properties with their notify signals.
class FakeTessiv : public FakeRecorder {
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
    Q_PROPERTY(QString linux READ linux NOTIFY featuresChanged)
    Q_PROPERTY(QString fwVersion READ fwVersion NOTIFY featuresChanged)
public:
    // values: property name -> value; "connection" is fixed here.
    explicit FakeTessiv(const QVariantMap& values, QObject* parent = nullptr);

    QString name() const { return text("name"); }
    QString serial() const { return text("serial"); }
    ZelEnums::TransportType connection() const { return connection_; }
    bool dhcp() const { return values_.value("dhcp").toBool(); }
    QVariantList ip() const { return list("ip"); }
    QVariantList subnet() const { return list("subnet"); }
    QVariantList gateway() const { return list("gateway"); }
    QVariantList currentIp() const { return list("currentIp"); }
    QVariantList currentSubnet() const { return list("currentSubnet"); }
    QVariantList currentGateway() const { return list("currentGateway"); }
    QString hostname() const { return text("hostname"); }
    QString model() const { return text("model"); }
    QString friendlyName() const { return text("friendlyName"); }
    QString manufacturingString() const { return text("manufacturingString"); }
    QString macAddress() const { return text("macAddress"); }
    QString fpgaVersion() const { return text("fpgaVersion"); }
    QString fpgaDate() const { return text("fpgaDate"); }
    QString fpgaTime() const { return text("fpgaTime"); }
    QString linux() const { return text("linux"); }
    QString fwVersion() const { return text("fwVersion"); }

    // Test side: change a property and emit its notify signal.
    Q_INVOKABLE void set(const QString& property, const QVariant& value);
    Q_INVOKABLE void emitFlashDone() { emit flashDone(); }

    // The element's methods; getNetwork answers at once with networkChanged,
    // as the real one does after its synchronous queries.
    Q_INVOKABLE void getFeatures() { record("getFeatures"); }
    Q_INVOKABLE void getFriendlyName() { record("getFriendlyName"); }
    Q_INVOKABLE void getManufacturingString() { record("getManufacturingString"); }
    Q_INVOKABLE void getMacAddress() { record("getMacAddress"); }
    Q_INVOKABLE void getNetwork();
    Q_INVOKABLE void setNetwork(bool dhcp, const QVariantList& ip, const QVariantList& subnet,
                                const QVariantList& gateway, const QString& hostname);
    Q_INVOKABLE void setFriendlyName(const QString& name) { record("setFriendlyName", {name}); }
    Q_INVOKABLE void updateFirmware(const QUrl& fw) { record("updateFirmware", {fw}); }
    Q_INVOKABLE void hardwareReset() { record("hardwareReset"); }

signals:
    void featuresChanged();
    void serialChanged();
    void networkChanged();
    void friendlyNameChanged();
    void manufacturingStringChanged();
    void macAddressChanged();
    void flashDone();

private:
    QString text(const char* key) const { return values_.value(key).toString(); }
    QVariantList list(const char* key) const { return values_.value(key).toList(); }

    ZelEnums::TransportType connection_;
    QVariantMap values_;
};

// A PluginListElement.
class FakePlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
public:
    FakePlugin(QString name, QString version, QObject* parent = nullptr)
        : QObject(parent), name_(std::move(name)), version_(std::move(version))
    {}
    QString name() const { return name_; }
    QString version() const { return version_; }

private:
    QString name_;
    QString version_;
};

// A list model of owned objects with the one role "modelData" (256) and
// get(row), as the loader's models have.
class FakeListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    ~FakeListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    Q_INVOKABLE QVariantMap get(int row) const;

    // Test side: rows come and go as instruments do; a removed element is deleted.
    Q_INVOKABLE void remove(int row);
    Q_INVOKABLE void clear();

protected:
    QObject* add(QObject* element);

private:
    std::vector<QObject*> elements_;
};

class FakeTessivModel : public FakeListModel {
    Q_OBJECT
public:
    using FakeListModel::FakeListModel;
    // Appends an instrument; values as for FakeTessiv.
    Q_INVOKABLE QObject* append(const QVariantMap& values);
};

class FakePluginModel : public FakeListModel {
    Q_OBJECT
public:
    using FakeListModel::FakeListModel;
    Q_INVOKABLE QObject* append(const QString& name, const QString& version);
};

// The AppWindow as its QML sees it: loadApp (its arguments as QObject*:
// the fakes are not the real element classes), unloadApp, the plug-in
// model and the two signals.
class FakeApp : public FakeRecorder {
    Q_OBJECT
    Q_PROPERTY(QAbstractItemModel* pluginModel READ pluginModel CONSTANT)
public:
    using FakeRecorder::FakeRecorder;
    QAbstractItemModel* pluginModel() const { return plugins_; }
    void setPluginModel(QAbstractItemModel* plugins) { plugins_ = plugins; }
public slots:
    void loadApp(QObject* plugin, QObject* tessiv);
    void unloadApp() { record("unloadApp"); }
signals:
    void appStarting();
    void appStopped();

private:
    QAbstractItemModel* plugins_ = nullptr;
};

// The CommsThread as its QML sees it: searching.
class FakeComms : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool searching READ searching NOTIFY searchingChanged)
    Q_PROPERTY(QString searchedPlaces READ searchedPlaces CONSTANT)
public:
    using QObject::QObject;
    bool searching() const { return searching_; }
    QString searchedPlaces() const { return QStringLiteral("USB and 192.168.1.0/24"); }
    Q_INVOKABLE void setSearching(bool on);
public slots:
    // The real search's slots, doing nothing here.
    void startSearch() {}
    void stopSearch() {}
    void cleanup() {}
    void moveToModel() {}
signals:
    void searchingChanged();
    void nurseryAdded();

private:
    bool searching_ = true;
};

namespace fake_loader {
// What the program does for its QML before the first engine: resources,
// application fonts and default font, the Fusion style, the QML types of
// module "ZelLoader". Call once, after the application object exists.
void prepareApplication();
// An engine as the loader's: ":/" on the import path and the four context
// properties, backed by fakes that the engine owns.
void prepareEngine(QQmlEngine& engine);
} // namespace fake_loader

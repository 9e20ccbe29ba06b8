/*
 * Runs the loader's QML on fakes: the application is prepared once, then every engine gets its own
 * set of fake objects as context properties, with the engine as their parent. QML calls on the
 * recorders end in record(), where a test reads them back, while values travel the other way
 * through set() and a notify signal. The list models own their rows, and every row enters through
 * add() and leaves through remove() or the model's destructor, so views and memory stay in step.
 */
#include "fake_loader.hpp"

#include "loader/qml/zelloader_resources.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml>

void FakeRecorder::clearCalls()
{
    calls_.clear();
    emit callsChanged();
}

QStringList FakeRecorder::methods() const
{
    QStringList names;
    // Keeps the call order and any repeats: loadApp followed by unloadApp gives ["loadApp",
    // "unloadApp"].
    for (const QVariant& call : calls_) names << call.toMap().value("method").toString();
    return names;
}

void FakeRecorder::record(const QString& method, const QVariantList& args)
{
    calls_.append(QVariantMap{{"method", method}, {"args", args}});
    emit callsChanged();
}

FakeTessiv::FakeTessiv(const QVariantMap& values, QObject* parent)
    : FakeRecorder(parent),
      connection_(static_cast<ZelEnums::TransportType>(values.value("connection", ZelEnums::Eth).toInt())),
      values_{
          {"name", "Tessiv30 firmware 1.0"},
          {"serial", "00000000"},
          {"dhcp", false},
          {"ip", QVariantList{0, 0, 0, 0}},
          {"subnet", QVariantList{0, 0, 0, 0}},
          {"gateway", QVariantList{0, 0, 0, 0}},
          {"currentIp", QVariantList{0, 0, 0, 0}},
          {"currentSubnet", QVariantList{0, 0, 0, 0}},
          {"currentGateway", QVariantList{0, 0, 0, 0}},
          {"model", "Unknown"},
          {"friendlyName", "UNKNOWN"},
      }
{
    // Lays the caller's values over the defaults above, so a test names only what it cares about.
    // The connection was already taken into its own member and must not get a second copy here.
    for (auto it = values.begin(); it != values.end(); ++it)
        if (it.key() != "connection") values_[it.key()] = it.value();
}

void FakeTessiv::set(const QString& property, const QVariant& value)
{
    const QMetaObject* meta = metaObject();
    const int index = meta->indexOfProperty(property.toUtf8().constData());
    // An index below 0 means the meta-object knows no such property, for example a misspelt name.
    // The connection is CONSTANT and so has no notify signal to invoke.
    if (index < 0 || property == "connection") {
        qWarning("FakeTessiv::set: %s is not a settable property", qPrintable(property));
        return;
    }
    values_[property] = value;
    // The value is stored first because bindings read it again on this signal. The signal comes
    // from the property's declaration: setting "ip" emits networkChanged, which refreshes the
    // other network properties too.
    meta->property(index).notifySignal().invoke(this);
}

void FakeTessiv::getNetwork()
{
    record("getNetwork");
    emit networkChanged();
}

void FakeTessiv::setNetwork(bool dhcp, const QVariantList& ip, const QVariantList& subnet, const QVariantList& gateway,
                            const QString& hostname)
{
    record("setNetwork", {dhcp, ip, subnet, gateway, hostname});
}

FakeListModel::~FakeListModel()
{
    // The rows are created without a QObject parent, so nothing else deletes them.
    for (QObject* element : elements_) delete element;
}

int FakeListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list has no children, so any valid parent has 0 rows.
    return parent.isValid() ? 0 : static_cast<int>(elements_.size());
}

QVariant FakeListModel::data(const QModelIndex& index, int role) const
{
    if (role != 256 || index.row() < 0 || index.row() >= rowCount()) return {};
    return QVariant::fromValue(elements_[static_cast<size_t>(index.row())]);
}

QHash<int, QByteArray> FakeListModel::roleNames() const { return {{256, "modelData"}}; }

// For a row out of range index() returns an invalid index, so the map still has its key but with
// an empty value.
QVariantMap FakeListModel::get(int row) const { return {{"modelData", data(index(row), 256)}}; }

// The element is deleted only after endRemoveRows(), when views have been told that the row is
// gone. A row out of range is ignored.
void FakeListModel::remove(int row)
{
    if (row < 0 || row >= rowCount()) return;
    beginRemoveRows({}, row, row);
    QObject* element = elements_[static_cast<size_t>(row)];
    elements_.erase(elements_.begin() + row);
    endRemoveRows();
    delete element;
}

// Removes from the back, so three rows go as 2, 1, 0 and no remaining row changes its number.
void FakeListModel::clear()
{
    while (rowCount() > 0) remove(rowCount() - 1);
}

QObject* FakeListModel::add(QObject* element)
{
    // The model owns its elements; QML must not take them over.
    QQmlEngine::setObjectOwnership(element, QQmlEngine::CppOwnership);
    // The new row's number is the count before the insertion, and views must be told of it before
    // the vector grows.
    const int row = rowCount();
    beginInsertRows({}, row, row);
    elements_.push_back(element);
    endInsertRows();
    return element;
}

QObject* FakeTessivModel::append(const QVariantMap& values) { return add(new FakeTessiv(values)); }

QObject* FakePluginModel::append(const QString& name, const QString& version)
{
    return add(new FakePlugin(name, version));
}

void FakeApp::loadApp(QObject* plugin, QObject* tessiv)
{
    record("loadApp", {QVariant::fromValue(plugin), QVariant::fromValue(tessiv)});
}

void FakeComms::setSearching(bool on)
{
    searching_ = on;
    emit searchingChanged();
}

namespace fake_loader {

void prepareApplication()
{
    // The file dialog keeps its settings under these names.
    QCoreApplication::setOrganizationName("Orbelworks");
    QCoreApplication::setOrganizationDomain("orbelworks.example");
    QCoreApplication::setApplicationName("Application Loader");
    // Must come before the fonts, whose ":/" paths lie in these resources.
    zelloader_init_resources();
    for (const char* font : {":/ZelLoader/fonts/Font Awesome 5 Free-Solid-900.otf",
                             ":/ZelLoader/fonts/Roboto-Regular.ttf", ":/ZelLoader/fonts/RobotoMono-Regular.ttf"})
        if (QFontDatabase::addApplicationFont(font) < 0)
            qFatal("fake_loader: cannot load the application font %s", font);
    QGuiApplication::setFont(QFont("Font Awesome 5 Free"));
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle("Fusion");
    // QML may name this type but not create it; its instances come from the model.
    qmlRegisterUncreatableType<FakeTessiv>("ZelLoader", 1, 0, "TessivListElement", "err");
    qmlRegisterUncreatableMetaObject(ZelEnums::staticMetaObject, "ZelLoader", 1, 0, "ZelEnums", "Error: only enums");
    qRegisterMetaType<ZelEnums::Model>();
    qRegisterMetaType<ZelEnums::TransportType>();
}

void prepareEngine(QQmlEngine& engine)
{
    engine.addImportPath(":/");
    auto* plugins = new FakePluginModel(&engine);
    auto* app = new FakeApp(&engine);
    // pluginModel is a CONSTANT property, so it must be set before any QML reads it: no signal
    // would announce a later change.
    app->setPluginModel(plugins);
    engine.rootContext()->setContextProperties({
        {"app", QVariant::fromValue<QObject*>(app)},
        {"commsThread", QVariant::fromValue<QObject*>(new FakeComms(&engine))},
        {"pluginModel", QVariant::fromValue<QObject*>(plugins)},
        {"tessivModel", QVariant::fromValue<QObject*>(new FakeTessivModel(&engine))},
    });
}

} // namespace fake_loader

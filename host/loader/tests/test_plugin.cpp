// A small plug-in for the loader's tests, built in several variants (see
// CMakeLists.txt): its create builds an item of a given size from QML, reads
// the instrument's serial number through the transport it was given, and
// leaves an object on the context (which the loader's unload must delete).
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

#include "zellib/exception_format.hpp"
#include "zellib/plugin_api.hpp"
#include "zellib/tessiv_interface.hpp"

namespace {

QQuickItem* create(QQmlContext* context, TessivTransport transport, const char* pluginPath)
{
#if defined(TEST_PLUGIN_THROWS)
    (void)context, (void)transport, (void)pluginPath;
    throw ExceptionFormat("Test plug-in refuses to start on {}", "this instrument");
#elif defined(TEST_PLUGIN_NULL)
    (void)context, (void)transport, (void)pluginPath;
    return nullptr;
#else
    QQmlComponent component(context->engine());
    component.setData("import QtQuick 2.12\n"
                      "Item { width: " TEST_PLUGIN_WIDTH "; height: " TEST_PLUGIN_HEIGHT "\n"
                      "  property string pluginPath\n"
                      "  property int serial\n"
                      "  property QtObject holder\n"
#ifdef TEST_PLUGIN_QUIT
                      "  signal quit()\n"
#endif
                      "}\n",
                      QUrl());
    auto* item = qobject_cast<QQuickItem*>(component.create(context));
    if (!item) throw ExceptionFormat("Test plug-in: {}", component.errorString().toStdString());
    auto* holder = new QObject(context);
    holder->setObjectName(QStringLiteral("pluginHolder"));
    item->setProperty("holder", QVariant::fromValue(holder));
    item->setProperty("pluginPath", QString::fromUtf8(pluginPath));
    item->setProperty("serial", static_cast<int>(TessivInterface(std::move(transport)).serialNumber()));
    return item;
#endif
}

const PluginAPI record{TEST_PLUGIN_API, TEST_PLUGIN_NAME, "0.1", &create};

} // namespace

#ifdef TEST_PLUGIN_NO_EXPORT
extern "C" Q_DECL_EXPORT const PluginAPI* somethingElse() { return &record; }
#else
extern "C" Q_DECL_EXPORT const PluginAPI* getPluginAPI() { return &record; }
#endif

// The plug-in library's entry: getPluginAPI and create.
#include <QQmlContext>
#include <QQuickItem>

#include <memory>

#include "plugin/core/file_pack_loader.hpp"
#include "qml_registration.hpp"
#include "streamcask_gui.hpp"
#include "zellib/plugin_api.hpp"

namespace {

// The pack reader of this library; each create installs a new one.
std::unique_ptr<StreamCask::FilePackLoader> packReader;

QQuickItem* create(QQmlContext* context, TessivTransport transport, const char* pluginPath)
{
    auto reader = std::make_unique<StreamCask::FilePackLoader>(pluginPath);
    packReader.swap(reader);
    reader.reset();
    StreamCask::registerQmlTypes();
    auto* gui = new StreamCask::StreamCaskGUI(context, std::move(transport), *packReader, context);
    return gui->rootItem();
}

const PluginAPI record{kPluginApiVersion, "StreamCask", "1.0", &create};

} // namespace

extern "C" Q_DECL_EXPORT const PluginAPI* getPluginAPI() { return &record; }

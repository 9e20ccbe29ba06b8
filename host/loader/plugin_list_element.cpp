#include "plugin_list_element.hpp"

#include "loader/library_file.hpp"
#include "zellib/exception_format.hpp"

PluginListElement::PluginListElement(const QString& path) : path_(path), library_(path)
{
#ifndef Q_OS_WIN
    if (const auto why = loader::incompleteLibrary(path))
        throw ExceptionFormat("Failed to load plugin from {} ({})", path.toStdString(), *why);
#endif
    auto get = reinterpret_cast<GetPluginAPI>(library_.resolve("getPluginAPI"));
    if (!get)
        throw ExceptionFormat("Failed to load plugin from {} ({})", path.toStdString(),
                              library_.errorString().toStdString());
    record_ = get();
    // A null record or one without create cannot be used either.
    if (!record_ || record_->apiVersion != kPluginApiVersion || !record_->create)
        throw ExceptionFormat("Plugin loaded from {} is incompatible", path.toStdString());
}

// The library stays loaded: its code may still run (objects of a plug-in
// that was unloaded, static data) until the program ends.
PluginListElement::~PluginListElement() = default;

QQuickItem* PluginListElement::create(QQmlContext* context, const TessivTransport& transport) const
{
    const QByteArray file = path_.toUtf8();
    return record_->create(context, transport, file.constData());
}

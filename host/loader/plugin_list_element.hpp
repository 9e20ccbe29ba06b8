#pragma once
// One plug-in file of the catalogue: the library (loaded by the constructor,
// never unloaded) and the record its getPluginAPI returned.
#include <QLibrary>
#include <QObject>
#include <QString>

#include "linklib/linklib.hpp"
#include "zellib/plugin_api.hpp"

class QQmlContext;
class QQuickItem;

class PluginListElement : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)

public:
    // Loads the library at `path` and checks its record. Throws
    // ExceptionFormat "Failed to load plugin from {} ({})" or "Plugin loaded
    // from {} is incompatible".
    explicit PluginListElement(const QString& path);
    ~PluginListElement() override;

    QString name() const { return QString::fromUtf8(record_->name ? record_->name : ""); }
    QString version() const { return QString::fromUtf8(record_->version ? record_->version : ""); }
    QString path() const { return path_; }

    // Calls the plug-in's create with the context, a copy of the transport
    // that the plug-in takes over, and the plug-in file's path. Exceptions
    // from the plug-in pass through.
    QQuickItem* create(QQmlContext* context, const TessivTransport& transport) const;

private:
    QString path_;
    QLibrary library_;
    const PluginAPI* record_ = nullptr;
};

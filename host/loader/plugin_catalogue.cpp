#include "plugin_catalogue.hpp"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "zelqml/handler_application.hpp"

namespace loader {

QStringList pluginSearchList(const QString& programDir)
{
    QStringList list{QStringLiteral("."), programDir};
    QDir dir(programDir);
    bool inBuildTree = false;
    while (dir.cdUp()) { // the program's own directory is never tested
        if (dir.exists(QStringLiteral("CMakeCache.txt"))) {
            inBuildTree = true;
            break;
        }
    }
    if (inBuildTree) {
        // The program usually sits in one of these subdirectories itself
        // (build/bin): searching it a second time would list each of its
        // plug-ins twice.
        const QString own = QFileInfo(programDir).canonicalFilePath();
        for (const QFileInfo& sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted)) {
            const QString canonical = sub.canonicalFilePath();
            if (!canonical.isEmpty() && canonical != own) list << canonical;
        }
    }
    return list;
}

QStringList installedPluginFolders(const QString& programDir, const QStringList& searched)
{
    QStringList known;
    for (const QString& s : searched) known << QFileInfo(s).canonicalFilePath();
    QStringList list;
    const QString candidates[] = {
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/plugins"),
        QDir(programDir).filePath(QStringLiteral(ZELLOADER_PLUGIN_DIR_FROM_BIN)),
    };
    for (const QString& candidate : candidates) {
        const QString canonical = QFileInfo(candidate).canonicalFilePath();
        if (canonical.isEmpty() || known.contains(canonical)) continue;
        known << canonical;
        list << canonical;
    }
    return list;
}

void buildCatalogue(QmlListModel<PluginListElement>& model, const QStringList& directories)
{
    for (const QString& directory : directories) {
        const QDir dir(directory);
        for (const QFileInfo& file : dir.entryInfoList({QStringLiteral("*.zelplugin")}, QDir::Files, QDir::Unsorted)) {
            const QString path = file.absoluteFilePath();
            qDebug() << path;
            try {
                model.append(std::make_unique<PluginListElement>(path));
            } catch (const std::runtime_error&) {
                // The error dialog is not connected yet: the console keeps it.
                qWarning().noquote() << HandlerApplication::currentExceptionText();
                HandlerApplication::reportException();
            }
        }
    }
}

} // namespace loader

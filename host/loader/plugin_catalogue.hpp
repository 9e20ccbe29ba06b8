#pragma once
// Where the loader looks for plug-in files, and the catalogue it builds from
// them once at start-up.
#include <QString>
#include <QStringList>

#include "plugin_list_element.hpp"
#include "zellib/qml_list_model.hpp"

namespace loader {

// ".", the program's directory and, when the program runs inside a build
// tree (a directory above it holds "CMakeCache.txt"), every directory
// directly below that tree's root. Not de-duplicated.
QStringList pluginSearchList(const QString& programDir);

// Where an installed loader looks after those: the user's own plug-in folder
// (<data folder>/plugins, e.g. ~/.local/share/Orbelworks/ZelLoader/plugins),
// then the plug-in folder of the installation (<libdir>/zelloader/plugins,
// found from the program's directory). Only folders that exist and are not
// in `searched` already.
QStringList installedPluginFolders(const QString& programDir, const QStringList& searched);

// Lists every "*.zelplugin" file of the directories, in order; a file that
// does not load or check is reported (and logged as a warning) and left out.
void buildCatalogue(QmlListModel<PluginListElement>& model, const QStringList& directories);

} // namespace loader

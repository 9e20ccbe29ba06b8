#pragma once
// A QML engine as the loader gives it to a plug-in: the loader's resources
// (the module ZELQML, fonts, the icons under ":/icons/") registered and ":/"
// on the import path, so that the plug-in's page loads as it does there.
#include <QQmlEngine>

#include "loader/qml/zelloader_resources.hpp"

class LoaderEngine : public QQmlEngine {
public:
    LoaderEngine()
    {
        static const bool registered = (zelloader_init_resources(), true);
        (void)registered;
        addImportPath(QStringLiteral(":/"));
    }
};

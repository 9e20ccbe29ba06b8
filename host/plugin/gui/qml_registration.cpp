/*
 * Makes the plot line item, the plot data type and two enum namespaces available to QML as version
 * 1.0 modules, then registers the value types with Qt's meta-type system. The plug-in's create
 * function calls it before building the controller, so the page finds its imports when it loads.
 */
#include "qml_registration.hpp"

#include <QQmlEngine>

#include "plot_line.hpp"
#include "plugin/core/output_format.hpp"
#include "plugin/core/plot_data.hpp"
#include "plugin/interface/streamcask_types.hpp"
#include "zellib/qml_int64.hpp"

namespace StreamCask {

void registerQmlTypes()
{
    // The plug-in library stays loaded once it is, so one registration
    // serves every later start of the plug-in.
    static bool registered = false;
    if (registered) return;
    registered = true;

    qmlRegisterType<PlotLine>("StreamCask", 1, 0, "PlotLine");
    qmlRegisterUncreatableType<PlotData>("StreamCask", 1, 0, "PlotData",
                                         QStringLiteral("PlotData comes from the controller's plot models"));
    qmlRegisterUncreatableMetaObject(StreamCaskInterfaceEnums::staticMetaObject, "StreamCaskInterfaceEnums", 1, 0,
                                     "FileFormat", QStringLiteral("Error: only enums"));
    qmlRegisterUncreatableMetaObject(StreamCaskEnums::staticMetaObject, "StreamCaskEnums", 1, 0, "OutputFormat",
                                     QStringLiteral("Error: only enums"));

    // The strings repeat the type names as signal and slot signatures spell them, because a queued
    // connection looks up its argument types by name.
    qRegisterMetaType<StreamCask::disk_info>("StreamCask::disk_info");
    qRegisterMetaType<StreamCask::metadata>("StreamCask::metadata");
    qRegisterMetaType<StreamCask::file>("StreamCask::file");
    qRegisterMetaType<StreamCaskInterfaceEnums::FILE_FORMAT>("StreamCaskInterfaceEnums::FILE_FORMAT");
    qRegisterMetaType<StreamCaskEnums::OUTPUT_FORMAT>("StreamCaskEnums::OUTPUT_FORMAT");
    QmlInt64::registerType();
}

} // namespace StreamCask

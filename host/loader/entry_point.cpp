// The start of ZelLoader, in order: application object, style, fonts, the
// instrument list, QML types, the main window, the plug-in catalogue, the
// context properties, the root item; then the event loop.
#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QQmlContext>
#include <QQuickStyle>
#include <QtQml>

#include <cstdio>
#include <exception>

#include "app_window.hpp"
#include "comms_thread.hpp"
#include "entry_point.hpp"
#include "plugin_catalogue.hpp"
#include "zel_enums.hpp"
#include "zelqml/handler_application.hpp"
#ifdef ZELLOADER_QML_RESOURCES
#include "loader/qml/zelloader_resources.hpp"
#endif

#ifdef Q_OS_WIN
#include <windows.h>

namespace {

// Per-monitor DPI awareness where the system has it (Windows 10 1703 on).
void becomeDpiAware()
{
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    if (!user32) return;
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (auto set = reinterpret_cast<SetContext>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
        set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))); // per monitor, version 2
    FreeLibrary(user32);
}

} // namespace
#endif

namespace {

void addFont(const char* resource, const char* warning)
{
    if (QFontDatabase::addApplicationFont(QString::fromLatin1(resource)) < 0) qWarning() << warning;
}

int run(int argc, char** argv, const QUrl& rootQml)
{
#ifdef ZELLOADER_QML_RESOURCES
    zelloader_init_resources(); // before anything reads ":/" (fonts, QML)
#endif
#ifdef Q_OS_WIN
    becomeDpiAware();
#endif
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    HandlerApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    addFont(":/ZelLoader/fonts/Font Awesome 5 Free-Solid-900.otf", "Font Awesome cannot be loaded");
    addFont(":/ZelLoader/fonts/Roboto-Regular.ttf", "Roboto cannot be loaded");
    addFont(":/ZelLoader/fonts/RobotoMono-Regular.ttf", "RobotoMono cannot be loaded");
    const QFont font(QStringLiteral("Font Awesome 5 Free"));
    QGuiApplication::setFont(font);

    CommsThread comms;

    qmlRegisterUncreatableType<TessivListElement>("ZelLoader", 1, 0, "TessivListElement", QStringLiteral("err"));
    qmlRegisterUncreatableMetaObject(ZelEnums::staticMetaObject, "ZelLoader", 1, 0, "ZelEnums",
                                     QStringLiteral("Error: only enums"));
    qRegisterMetaType<TessivTransport>("TessivTransport");
    qRegisterMetaType<ZelEnums::Model>("ZelEnums::Model");
    qRegisterMetaType<ZelEnums::TransportType>("ZelEnums::TransportType");

    AppWindow window(rootQml);
    window.setIcon(QIcon(QStringLiteral(":/ZelLoader/zel.png")));
    QObject::connect(&window, &AppWindow::appStarting, &comms, &CommsThread::stopSearch);
    QObject::connect(&window, &AppWindow::appStopped, &comms, &CommsThread::startSearch);
    window.setTitle(QStringLiteral("Orbelworks : Tessiv application loader"));

    const QString programDir = QCoreApplication::applicationDirPath();
    QStringList folders = loader::pluginSearchList(programDir);
    folders << loader::installedPluginFolders(programDir, folders);
    loader::buildCatalogue(window.plugins(), folders);

    window.engine().rootContext()->setContextProperties({
        {QStringLiteral("app"), QVariant::fromValue(&window)},
        {QStringLiteral("commsThread"), QVariant::fromValue(&comms)},
        {QStringLiteral("pluginModel"), QVariant::fromValue(window.pluginModel())},
        {QStringLiteral("tessivModel"), QVariant::fromValue(static_cast<QAbstractItemModel*>(&comms.model()))},
    });
    window.createRootItem();
    window.setGeometry(100, 100, 800, 450);

    QCoreApplication::setOrganizationName(QStringLiteral("Orbelworks"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("orbelworks.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Application Loader"));
    return app.exec();
}

} // namespace

namespace loader {

int entryPoint(int argc, char** argv, const QUrl& rootQml)
{
    try {
        return run(argc, argv, rootQml);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Fatal exception: %s\n", e.what());
        return 99;
    }
}

} // namespace loader

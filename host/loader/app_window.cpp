#include "app_window.hpp"

#include <QCoreApplication>
#include <QResizeEvent>
#include <QtMath>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "report.hpp"
#include "zellib/exception_format.hpp"
#include "zellib/tessiv_interface.hpp"
#include "zelqml/handler_application.hpp"

AppWindow::AppWindow(const QUrl& rootQml) : component_(&engine_), appContext_(std::make_unique<QQmlContext>(&engine_))
{
    engine_.setIncubationController(incubationController());
    // The modules "ZelLoader" and "ZELQML" live in the resources.
    engine_.addImportPath(QStringLiteral(":/"));
    component_.loadUrl(rootQml);
    while (component_.isLoading()) QCoreApplication::processEvents();
    if (!component_.isReady())
        throw ExceptionFormat(ExceptionFormat::Verbatim{}, component_.errorString().toStdString());
    engine_.rootContext()->setContextObject(this);
}

AppWindow::~AppWindow()
{
    // The plug-in's objects go first, while the engine they use exists.
    appContext_.reset();
    delete rootItem_.data();
}

void AppWindow::createRootItem()
{
    QObject* root = component_.create();
    auto* item = qobject_cast<QQuickItem*>(root);
    if (!item) {
        delete root;
        throw ExceptionFormat(ExceptionFormat::Verbatim{}, fmt::format("The loader's interface cannot be shown: {}",
                                                                       root ? "its root object is not an item"
                                                                            : component_.errorString().toStdString()));
    }
    rootItem_ = item;
    item->setParentItem(contentItem());
    QObject::connect(QCoreApplication::instance(), SIGNAL(errorMsg(QVariant)), item, SLOT(showError(QVariant)));
    show();
}

void AppWindow::loadApp(PluginListElement* plugin, TessivListElement* tessiv)
{
    // Called from QML: an exception must not leave this slot.
    if (!tessiv) return loader::reportError("No Tessiv selected");
    if (!plugin) return loader::reportError("No application selected");
    try {
        emit appStarting();
        startApp(*plugin, *tessiv);
    } catch (...) {
        HandlerApplication::reportException();
        unloadApp();
    }
}

namespace {

constexpr auto kRestartLimit = std::chrono::seconds(60);

// Ends an application program still running on the instrument and waits
// until the instrument answers from its launcher again; returns the
// connection to use from then on. The launcher refuses the exit command when
// no program runs; a program drops the connection as it ends.
TessivTransport endRunningProgram(const TessivDevice& device)
{
    TessivTransport transport = device.getTransport();
    try {
        TessivInterface instrument{TessivTransport(transport)};
        instrument.setNextCommandTimeout(5);
        instrument.exitApplication();
    } catch (const CmdInvalidResponse&) {
        return transport; // none ran
    } catch (const std::runtime_error&) {
        // the program ended the connection as it went
    }
    const auto deadline = std::chrono::steady_clock::now() + kRestartLimit;
    for (;;) {
        try {
            transport = device.getTransport(); // a new connection once the old one broke
            if (TessivInterface(TessivTransport(transport)).features().application == 0) return transport;
        } catch (const std::runtime_error&) {
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw ExceptionFormat("The instrument did not come back after its application program ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

} // namespace

void AppWindow::startApp(PluginListElement& plugin, TessivListElement& tessiv)
{
    const TessivTransport transport = endRunningProgram(tessiv.device());
    QQuickItem* item = plugin.create(appContext_.get(), transport);
    if (!item) throw ExceptionFormat("The application {} has no user interface", plugin.name().toStdString());
    item->setParent(appContext_.get()); // dies with the context
    if (rootItem_) rootItem_->setParentItem(nullptr);

    // Whichever is larger gives the size: the window grows to the item, or
    // the item fills the window.
    QRect g = geometry();
    if (item->height() > g.height())
        g.setHeight(qCeil(item->height()));
    else
        item->setHeight(g.height());
    if (item->width() > g.width())
        g.setWidth(qCeil(item->width()));
    else
        item->setWidth(g.width());
    setGeometry(g);
    item->setParentItem(contentItem());

    if (item->metaObject()->indexOfSignal("quit()") >= 0)
        connect(item, SIGNAL(quit()), this, SLOT(unloadApp()), Qt::QueuedConnection);
}

void AppWindow::unloadApp()
{
    auto old = std::exchange(appContext_, std::make_unique<QQmlContext>(&engine_));
    old.reset(); // the plug-in's root item and all it parented to the context
    emit appStopped();
    if (!rootItem_) return;
    setHeight(qCeil(rootItem_->height()));
    setWidth(qCeil(rootItem_->width()));
    rootItem_->setParentItem(contentItem());
}

namespace {

bool differs(double a, double b) { return std::abs(a - b) > 1e-12 * std::max(std::abs(a), std::abs(b)); }

} // namespace

void AppWindow::resizeEvent(QResizeEvent* event)
{
    // Whatever is shown follows the window; the detached loader item keeps
    // the size it had.
    if (rootItem_) {
        const auto children = contentItem()->childItems();
        if (differs(rootItem_->width(), width()))
            for (QQuickItem* child : children)
                if (child->isVisible()) child->setWidth(width());
        if (differs(rootItem_->height(), height()))
            for (QQuickItem* child : children)
                if (child->isVisible()) child->setHeight(height());
    }
    QQuickWindow::resizeEvent(event);
}

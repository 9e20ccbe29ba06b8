#pragma once
// The one main window: it shows the loader's own QML interface or, while an
// application runs, the plug-in's interface in its place. It owns the QML
// engine (the plug-in's QML runs in it too), the loader's root component and
// the context reserved for the running plug-in.
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <memory>

#include "plugin_list_element.hpp"
#include "tessiv_list_element.hpp"
#include "zellib/qml_list_model.hpp"

class AppWindow : public QQuickWindow {
    Q_OBJECT
    Q_PROPERTY(QAbstractItemModel* pluginModel READ pluginModel CONSTANT)

public:
    // Loads the root QML file; throws ExceptionFormat with the component's
    // errors if it does not load.
    explicit AppWindow(const QUrl& rootQml);
    ~AppWindow() override;

    QAbstractItemModel* pluginModel() { return &pluginModel_; }
    QmlListModel<PluginListElement>& plugins() { return pluginModel_; }
    QQmlEngine& engine() { return engine_; }
    QQuickItem* rootItem() const { return rootItem_; }
    QQmlContext* applicationContext() const { return appContext_.get(); }

    // Creates the loader's root item in the window, connects the
    // application's errorMsg to its showError, and shows the window.
    void createRootItem();

signals:
    void appStarting();
    void appStopped();

public slots:
    // Starts a plug-in on an instrument. A null instrument is reported as
    // "No Tessiv selected" and nothing else happens; any failure later is
    // reported and the loader's interface comes back.
    void loadApp(PluginListElement* plugin, TessivListElement* tessiv);
    // Removes the running plug-in (everything it parented to its context)
    // and shows the loader again at the size it had.
    void unloadApp();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void startApp(PluginListElement& plugin, TessivListElement& tessiv);

    QmlListModel<PluginListElement> pluginModel_;
    QQmlEngine engine_;
    QQmlComponent component_;
    QPointer<QQuickItem> rootItem_;
    std::unique_ptr<QQmlContext> appContext_;
};

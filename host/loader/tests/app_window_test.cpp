// The plug-in catalogue and the main window: where plug-ins are looked for,
// which files are listed and what is reported about the others, and running
// test plug-ins in the window (size fitting, unload, quit(), failures).
#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QQmlContext>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <elf.h>

#include <cstring>

#include "loader/app_window.hpp"
#include "loader/comms_thread.hpp"
#include "loader/plugin_catalogue.hpp"
#include "loader_testkit.hpp"

using namespace loadertest;

namespace {

// Runs the catalogue functions on folders of test plug-ins and on temporary folder trees, and
// drives a real AppWindow with the plug-ins it loads. The catalogue tests compare the rows of a
// model and the messages collected by a Shown object. The window tests build a Loader, which ties
// the window to the instrument search: appStarting stops the search and appStopped starts it
// again, so comms.searching() shows whether that pair was completed. Errors in these tests are
// read from the `errors` property of the loader's root item. The environment variable set in
// initTestCase() has to be in place before a CommsThread is created.
const QString pluginDir = QStringLiteral(LOADER_TEST_PLUGINS);

// The result is compared character by character with paths in messages and in `pluginPath`, so it
// must be joined the same way as the catalogue joins folder and file: plugin("Small") is pluginDir
// + "/Small.zelplugin".
QString plugin(const QString& name) { return pluginDir + "/" + name + ".zelplugin"; }

// Creates an empty file, and empties one that exists. Failure ends the program through qFatal,
// because a QVERIFY in a helper would return from the helper only and let the test go on.
void touch(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot create %s", qPrintable(path));
}

// Takes a copy, so the caller's list keeps its order. Used where a test checks which entries are
// present but not their order.
QStringList sorted(QStringList l)
{
    l.sort();
    return l;
}

} // namespace

class AppWindowTest : public QObject {
    Q_OBJECT

    // The window as the entry point sets it up, on one instrument.
    struct Loader {
        // Members are built in this order and destroyed in reverse: `tessiv` needs the launcher's
        // address, the spies need the window, and the window is gone before the search it is
        // connected to.
        FakeLauncher launcher;
        CommsThread comms;
        AppWindow window{QUrl::fromLocalFile(LOADER_TEST_QML "/TestMain.qml")};
        TessivListElement tessiv{std::make_unique<FakeDevice>(1, launcher.address())};
        QSignalSpy starting{&window, &AppWindow::appStarting};
        QSignalSpy stopped{&window, &AppWindow::appStopped};

        Loader()
        {
            QObject::connect(&window, &AppWindow::appStarting, &comms, &CommsThread::stopSearch);
            QObject::connect(&window, &AppWindow::appStopped, &comms, &CommsThread::startSearch);
            // The names must be set before createRootItem(), since the root item's bindings look
            // them up while it is being created.
            window.engine().rootContext()->setContextProperties({
                {"app", QVariant::fromValue(&window)},
                {"commsThread", QVariant::fromValue(&comms)},
                {"pluginModel", QVariant::fromValue(window.pluginModel())},
                {"tessivModel", QVariant::fromValue(static_cast<QAbstractItemModel*>(&comms.model()))},
            });
            window.createRootItem();
            // 800x450 is the size the tests expect before an application is loaded and again after
            // it is unloaded.
            window.setGeometry(100, 100, 800, 450);
        }
        QQuickItem* root() { return window.rootItem(); }
        // The top-level items in the window. The tests expect exactly one: the loader's root item
        // or, while an application runs, the application's item.
        QList<QQuickItem*> shown() { return window.contentItem()->childItems(); }
        // The list grows with each report and is not cleared between calls, so a test compares
        // everything reported since its Loader was made.
        QStringList errors() { return root()->property("errors").toStringList(); }
        // Appends the plug-in directly, without buildCatalogue(). The model owns the element; the
        // reference is to the last row.
        PluginListElement& add(const QString& name)
        {
            window.plugins().append(std::make_unique<PluginListElement>(plugin(name)));
            return *window.plugins().at(window.plugins().size() - 1);
        }
        // Waits until the loader's root item fills the window.
        bool settled()
        {
            // The root item gets its size while events are processed, so this runs the event loop
            // until both dimensions match, and gives false after 10 s.
            return QTest::qWaitFor(
                [&] { return root()->width() == window.width() && root()->height() == window.height(); }, 10000);
        }
    };

private slots:
    // Qt Test runs this slot before the tests, hence before the first CommsThread reads the
    // variable.
    void initTestCase() { qputenv("TESSIV_SEARCH", fake::Instrument().address_text().c_str()); }

    // ---- where plug-ins are looked for ------------------------------------

    void searchListInsideABuildTree()
    {
        QTemporaryDir tree;
        // The cache file lies two levels above the program's directory bin/deeper, so the upward
        // walk has to pass through bin to find it.
        touch(tree.filePath("CMakeCache.txt"));
        for (const char* d : {"bin", "plugin", "lib", "bin/deeper"}) QDir(tree.path()).mkpath(d);
        touch(tree.filePath("not-a-directory"));
        const QString program = tree.filePath("bin/deeper");
        const QStringList list = loader::pluginSearchList(program);
        // The first two entries have a fixed order, and the program's directory is expected as it
        // was passed in, not in canonical form.
        QCOMPARE(list.mid(0, 2), (QStringList{".", program}));
        // The subdirectories are listed by canonical path. The temporary folder may be reached
        // through a symbolic link, so the expected paths are built from the resolved root.
        const QString root = QFileInfo(tree.path()).canonicalFilePath();
        // Only direct subdirectories of the build tree count: neither the plain file nor a second
        // entry for bin/deeper may appear.
        QCOMPARE(sorted(list.mid(2)), sorted({root + "/bin", root + "/lib", root + "/plugin"}));
    }

    void programsOwnSubdirectoryIsSearchedOnce()
    {
        QTemporaryDir tree;
        touch(tree.filePath("CMakeCache.txt"));
        for (const char* d : {"bin", "lib"}) QDir(tree.path()).mkpath(d);
        const QString root = QFileInfo(tree.path()).canonicalFilePath();
        const QString program = tree.filePath("bin");
        const QStringList list = loader::pluginSearchList(program);
        // The tree holds bin and lib, but bin is already there as the program's directory, so
        // three entries remain instead of four.
        QCOMPARE(list, (QStringList{".", program, root + "/lib"}));
    }

    void cacheInTheProgramsOwnDirectoryDoesNotCount()
    {
        QTemporaryDir tree;
        // bin/sub is what would be listed if a cache file beside the program were accepted;
        // without it the test could not tell the difference.
        QDir(tree.path()).mkpath("bin/sub");
        touch(tree.filePath("bin/CMakeCache.txt"));
        const QString program = tree.filePath("bin");
        QCOMPARE(loader::pluginSearchList(program), (QStringList{".", program}));
    }

    // An installed loader also searches the user's plug-in folder, then the
    // installation's, each once and only where it exists.
    void installedFoldersComeAfterTheOwnOnes()
    {
        QTemporaryDir tree;
        const QString program = tree.filePath("bin");
        QDir(tree.path()).mkpath("bin");
        // Both library layouts exist in this tree, yet one installation folder is expected: with
        // the user's folder that makes two entries. The checks below accept either layout.
        QDir(tree.path()).mkpath("lib/zelloader/plugins");
        QDir(tree.path()).mkpath("lib/x86_64-linux-gnu/zelloader/plugins");
        const QString user = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/plugins";
        QVERIFY(QDir().mkpath(user));
        // Must come after mkpath(): canonicalFilePath() gives an empty string for a path that does
        // not exist.
        const QString userCanonical = QFileInfo(user).canonicalFilePath();
        const QStringList found = loader::installedPluginFolders(program, loader::pluginSearchList(program));
        QVERIFY2(!found.isEmpty() && found.first() == userCanonical, qPrintable(found.join(", ")));
        QCOMPARE(found.size(), 2);
        QVERIFY2(found.last().startsWith(QFileInfo(tree.path()).canonicalFilePath() + "/lib/"),
                 qPrintable(found.last()));
        QVERIFY(found.last().endsWith("/zelloader/plugins"));
        // Already searched: not again.
        QCOMPARE(loader::installedPluginFolders(program, QStringList{user} + found), QStringList{});
        QDir(user).removeRecursively();
    }

    // ---- the catalogue ------------------------------------------------------

    void goodPluginsListedBadOnesReported()
    {
        Shown shown;
        QmlListModel<PluginListElement> model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QTemporaryDir empty;
        // The empty and the missing folder must add neither a row nor a message; the exact counts
        // below would show either.
        loader::buildCatalogue(model, {pluginDir, empty.path(), empty.filePath("missing")});
        QStringList names;
        for (auto* p : model) names << p->name();
        QCOMPARE(sorted(names), (QStringList{"Large", "Null", "Small", "Throws"}));
        QCOMPARE(model.at(0)->version(), QString("0.1"));
        // The `modelData` role hands QML the element itself, not a copy. The cast gives both sides
        // of QCOMPARE the same type.
        QCOMPARE(model.get(0).value("modelData").value<QObject*>(), static_cast<QObject*>(model.at(0)));

        QStringList want{QString("Plugin loaded from %1 is incompatible").arg(plugin("Version2")),
                         QString("Plugin loaded from %1 is incompatible").arg(plugin("Version4"))};
        QStringList failedToLoad;
        for (const QString& m : shown.messages())
            if (m.startsWith("Failed to load plugin from ")) failedToLoad << m;
        // Two incompatible versions and two files that fail to load: one message each, and none
        // for the four listed plug-ins.
        QCOMPARE(shown.count(), 4);
        for (const QString& w : want) QVERIFY2(shown.messages().contains(w), qPrintable(shown.messages().join('\n')));
        QCOMPARE(failedToLoad.size(), 2);
        for (const QString& name : QStringList{"NoExport", "NotALibrary"}) {
            const QString prefix = QString("Failed to load plugin from %1 (").arg(plugin(name));
            QVERIFY2(std::any_of(failedToLoad.begin(), failedToLoad.end(),
                                 [&](const QString& m) {
                                     // The prefix ends with the opening parenthesis and one more
                                     // character closes it, so a message with an empty reason has
                                     // length prefix.size() + 1. The strict comparison demands a
                                     // reason.
                                     return m.startsWith(prefix) && m.endsWith(")") && m.size() > prefix.size() + 1;
                                 }),
                     qPrintable(failedToLoad.join('\n')));
        }
    }

    // Cut copies of a plug-in, as a copy that did not finish leaves them:
    // each cut inside the library's segments is refused in the catalogue
    // (before, the dynamic loader read past the file's end and the program
    // died of SIGBUS); the whole copy, and one cut after the last segment
    // (only section headers lost), load.
    void truncatedPluginsAreRefused()
    {
        Shown shown;
        QFile whole(plugin("Small"));
        QVERIFY(whole.open(QIODevice::ReadOnly));
        const QByteArray bytes = whole.readAll();
        // Where the segments end, from the system's own ELF types.
        Elf64_Ehdr eh;
        QVERIFY(bytes.size() > int(sizeof eh));
        // Copied out instead of cast, because the byte array promises no alignment for the ELF
        // structures.
        std::memcpy(&eh, bytes.constData(), sizeof eh);
        // The loop below steps by the size of Elf64_Phdr, which is right only if the file's own
        // entry size is the same.
        QCOMPARE(eh.e_phentsize, Elf64_Half(sizeof(Elf64_Phdr)));
        int end = 0;
        for (int i = 0; i < eh.e_phnum; ++i) {
            Elf64_Phdr ph;
            std::memcpy(&ph, bytes.constData() + eh.e_phoff + i * sizeof ph, sizeof ph);
            // The furthest byte that a segment takes from the file; segments need not be in order.
            // With segments at offset 0 of 1000 bytes and at 4096 of 500 bytes, `end` becomes 1000
            // and then 4596. p_filesz is used because p_memsz also counts memory that has no bytes
            // in the file.
            end = std::max(end, static_cast<int>(ph.p_offset + ph.p_filesz));
        }
        // More than 4096 guarantees that at least the first cut below is made, so the list of
        // refused files cannot be empty.
        QVERIFY(end > 4096 && end <= bytes.size());
        QTemporaryDir dir;
        QStringList refused;
        for (int cut : {4096, 65536, 200000, end / 2, end - 1}) {
            // A fixed cut at or past the end of the segments would leave a loadable file. end - 1
            // is the tightest case: a single byte of the last segment is lost.
            if (cut >= end) continue;
            const QString path = dir.filePath(QString("cut-%1.zelplugin").arg(cut));
            // The file is closed and its buffer written when `f` goes out of scope, before the
            // catalogue reads the folder.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes.left(cut));
            refused << path;
        }
        for (const QString& name : {QString("whole.zelplugin"), QString("segments-only.zelplugin")}) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(name.startsWith("whole") ? bytes : bytes.left(end));
        }
        QmlListModel<PluginListElement> model;
        loader::buildCatalogue(model, {dir.path()});
        QCOMPARE(model.rowCount(), 2);
        // One message for each refused copy, and so none for the two that load.
        QCOMPARE(shown.count(), refused.size());
        for (const QString& path : refused) {
            // The reason is part of the prefix: it shows that the file was refused for being
            // incomplete and not for some other load error.
            const QString prefix = QString("Failed to load plugin from %1 (not a complete shared library").arg(path);
            QVERIFY2(std::any_of(shown.messages().begin(), shown.messages().end(),
                                 [&](const QString& m) { return m.startsWith(prefix); }),
                     qPrintable(shown.messages().join('\n')));
        }
    }

    void sameDirectoryTwiceListsEachPluginTwice()
    {
        Shown shown;
        QmlListModel<PluginListElement> model;
        loader::buildCatalogue(model, {pluginDir, pluginDir});
        // buildCatalogue() does not drop repeated folders: 2 x 4 rows, and below 2 x 4 messages.
        // Leaving out duplicates is up to the functions that make the folder lists.
        QCOMPARE(model.rowCount(), 8);
        QCOMPARE(shown.count(), 8);
    }

    // ---- the window ---------------------------------------------------------

    void brokenRootQmlThrowsItsErrors()
    {
        // Both failures must come out of the constructor; createRootItem() is not reached.
        try {
            AppWindow w(QUrl::fromLocalFile(LOADER_TEST_QML "/Broken.qml"));
            QFAIL("constructed");
        } catch (const ExceptionFormat& e) {
            QVERIFY2(QString(e.what()).contains("notAProperty"), e.what());
        }
        try {
            AppWindow w(QUrl::fromLocalFile(LOADER_TEST_QML "/Missing.qml"));
            QFAIL("constructed");
        } catch (const ExceptionFormat& e) {
            QVERIFY2(QString(e.what()).contains("Missing.qml"), e.what());
        }
    }

    void errorsReachTheRootItem()
    {
        Loader l;
        try {
            throw std::runtime_error("shown to the user");
        } catch (...) {
            // Takes no argument and reports the exception being handled, so it has to be called
            // inside a catch block.
            HandlerApplication::reportException();
        }
        QCOMPARE(l.errors(), QStringList{"shown to the user"});
    }

    // `window` and `item` are the sizes expected after loading. Starting from 800x450, Large makes
    // the window 1000x600, while Small leaves the window alone and is itself enlarged to fill it.
    void applicationsAreFittedAndUnloaded_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QSize>("item");
        QTest::newRow("larger item grows the window") << "Large" << QSize(1000, 600) << QSize(1000, 600);
        QTest::newRow("smaller item is stretched") << "Small" << QSize(800, 450) << QSize(800, 450);
    }
    void applicationsAreFittedAndUnloaded()
    {
        QFETCH(QString, name);
        QFETCH(QSize, window);
        QFETCH(QSize, item);
        Loader l;
        QVERIFY(l.settled());
        PluginListElement& p = l.add(name);
        // The fixture may already have sent requests, so those caused by loadApp() are counted
        // from this index on.
        const std::size_t before = l.launcher.requests().size();
        l.window.loadApp(&p, &l.tessiv);
        QCOMPARE(l.errors(), QStringList{});
        QCOMPARE(l.starting.count(), 1);
        QVERIFY(!l.comms.searching());

        // Shown instead of the loader, told its path, driving the instrument.
        QCOMPARE(l.shown().size(), 1);
        QQuickItem* app = l.shown().first();
        QVERIFY(app != l.root());
        QCOMPARE(app->parent(), l.window.applicationContext());
        QCOMPARE(app->property("pluginPath").toString(), plugin(name));
        QCOMPARE(app->property("serial").toInt(), 0x1A2B);
        const auto sent = l.launcher.requests();
        // the exit command goes first (refused here: ignored)
        QCOMPARE(int(sent[before].code), 0xFE);
        QCOMPARE(int(sent[before + 1].code), 0xE8);
        QCOMPARE(QSize(l.window.width(), l.window.height()), window);
        QCOMPARE(QSize(int(app->width()), int(app->height())), item);

        // Resizing the window resizes the application, not the loader.
        l.window.resize(900, 700);
        // The new size reaches the item through the event loop, hence the wait. Once it has
        // arrived, the resize has been handled, and the plain comparison below can show that the
        // hidden loader item was left alone.
        QTRY_COMPARE_WITH_TIMEOUT(QSize(int(app->width()), int(app->height())), QSize(900, 700), 10000);
        QCOMPARE(QSize(int(l.root()->width()), int(l.root()->height())), QSize(800, 450));

        // A QPointer turns null when its object is destroyed, so the checks after unloadApp() do
        // not touch a dead item.
        QPointer<QQuickItem> gone = app;
        QPointer<QObject> holder = app->property("holder").value<QObject*>();
        QVERIFY(holder);
        // Unloads before it returns: the pointers are checked at once, with no event loop in
        // between.
        l.window.unloadApp();
        QVERIFY(gone.isNull());
        // what the plug-in parented to its context goes too
        QVERIFY(holder.isNull());
        QCOMPARE(l.stopped.count(), 1);
        QVERIFY(l.comms.searching());
        QCOMPARE(l.shown(), QList<QQuickItem*>{l.root()});
        // The window was last 900x700; unloading brings back the size it had before the
        // application was loaded, not the latest one.
        QCOMPARE(QSize(l.window.width(), l.window.height()), QSize(800, 450));
        // Lets resize events that are still waiting be delivered, to show that none of them
        // changes the loader's item afterwards.
        QTest::qWait(100);
        QCOMPARE(QSize(int(l.root()->width()), int(l.root()->height())), QSize(800, 450));
    }

    void applicationClosesItselfWithQuit()
    {
        Loader l;
        PluginListElement& p = l.add("Large");
        l.window.loadApp(&p, &l.tessiv);
        QQuickItem* app = l.shown().first();
        QPointer<QQuickItem> gone = app;
        // On the same thread this calls quit() directly. The item must outlive the call, since
        // destroying it there would delete an object whose own method is still running.
        QMetaObject::invokeMethod(app, "quit");
        // queued
        QVERIFY(!gone.isNull());
        QTRY_VERIFY_WITH_TIMEOUT(gone.isNull(), 10000);
        QCOMPARE(l.stopped.count(), 1);
        QCOMPARE(l.shown(), QList<QQuickItem*>{l.root()});

        // The same library starts again.
        l.window.loadApp(&p, &l.tessiv);
        // Unloading must leave the plug-in's list element usable: the second start goes through
        // the same `p` and reports nothing.
        QCOMPARE(l.errors(), QStringList{});
        QCOMPARE(l.shown().size(), 1);
        QVERIFY(l.shown().first() != l.root());
        l.window.unloadApp();
    }

    // `message` is the complete expected text. For the exception it is the exception's own text;
    // for a null item the loader's sentence contains the plug-in's name, here "Null".
    void failingCreateLeavesTheLoaderShown_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("throws") << "Throws"
                                << "Test plug-in refuses to start on this instrument";
        QTest::newRow("returns null") << "Null"
                                      << "The application Null has no user interface";
    }
    void failingCreateLeavesTheLoaderShown()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);
        Loader l;
        QVERIFY(l.settled());
        PluginListElement& p = l.add(name);
        l.window.loadApp(&p, &l.tessiv);
        QCOMPARE(l.errors(), QStringList{message});
        // A failed start still emits both signals, once each. Without appStopped the search that
        // appStarting stopped would stay off.
        QCOMPARE(l.starting.count(), 1);
        QCOMPARE(l.stopped.count(), 1);
        QVERIFY(l.comms.searching());
        QCOMPARE(l.shown(), QList<QQuickItem*>{l.root()});
        QCOMPARE(QSize(l.window.width(), l.window.height()), QSize(800, 450));
    }

    void unreachableInstrumentIsReportedAndUnloads()
    {
        Loader l;
        PluginListElement& p = l.add("Small");
        // An element whose device no longer opens.
        struct Once : FakeDevice {
            using FakeDevice::FakeDevice;
            // The copy must be a Once as well; a plain FakeDevice would open every time and the
            // failure would not occur.
            std::unique_ptr<TessivDevice> clone() const override { return std::make_unique<Once>(*this); }
            TessivTransport getTransport() const override
            {
                // The first open finds a count of 0 and succeeds, which lets the list element be
                // built. The open made by loadApp() finds 1 and throws.
                if (opens() > 0) {
                    // Called for its effect on the count only, so that the failed attempt is
                    // counted too; the transport is dropped.
                    FakeDevice::getTransport();
                    throw std::runtime_error("Cannot connect to instrument: gone");
                }
                return FakeDevice::getTransport();
            }
        };
        TessivListElement e(std::make_unique<Once>(4, l.launcher.address()));
        l.window.loadApp(&p, &e);
        QCOMPARE(l.errors(), QStringList{"Cannot connect to instrument: gone"});
        QCOMPARE(l.stopped.count(), 1);
        QCOMPARE(l.shown(), QList<QQuickItem*>{l.root()});
    }

    // Called from QML with nothing selected (the instrument may have just
    // left the list): said, and nothing else happens.
    void nullSelectionChangesNothing()
    {
        Loader l;
        QVERIFY(l.settled());
        PluginListElement& p = l.add("Small");
        const QRect before = l.window.geometry();
        const std::size_t sent = l.launcher.requests().size();
        l.window.loadApp(&p, nullptr);
        QCOMPARE(l.errors(), QStringList{"No Tessiv selected"});
        l.window.loadApp(nullptr, &l.tessiv);
        QCOMPARE(l.errors(), (QStringList{"No Tessiv selected", "No application selected"}));
        // Both calls are turned down before appStarting is emitted, so the search is not
        // interrupted either.
        QCOMPARE(l.starting.count(), 0);
        QCOMPARE(l.window.geometry(), before);
        QCOMPARE(l.shown(), QList<QQuickItem*>{l.root()});
        QCOMPARE(l.launcher.requests().size(), sent);
    }

    // The loader's interface follows the window while it is shown.
    void loaderFollowsTheWindow()
    {
        Loader l;
        l.window.resize(1024, 700);
        // The opposite of the case with an application loaded, where the loader's item keeps its
        // size while the window changes.
        QTRY_COMPARE_WITH_TIMEOUT(QSize(int(l.root()->width()), int(l.root()->height())), QSize(1024, 700), 10000);
    }
};

// The class with Q_OBJECT is defined in this source file, so the code moc generates for it has to
// be included after it.
LOADER_TEST_MAIN(AppWindowTest)
#include "app_window_test.moc"

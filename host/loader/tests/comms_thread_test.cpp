// The instrument list with a clock the test sets and reports the test makes
// (the real search runs too, at an address where nothing answers): rows
// appear once per instrument, expire at their limits, failed or busy
// instruments are not kept, and Qt's model tester watches every change.
#include <QAbstractItemModelTester>
#include <QtTest>

#include "loader/comms_thread.hpp"
#include "loader_testkit.hpp"

using namespace loadertest;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Warnings of the loader's categories, counted.
QAtomicInt warnings;
QtMessageHandler previous = nullptr;
void countWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg && context.category && QByteArray(context.category) == "zelloader.comms") warnings.ref();
    if (previous) previous(type, context, text);
}

} // namespace

class CommsThreadTest : public QObject {
    Q_OBJECT

    ManualClock clock;

    struct List {
        CommsThread comms;
        QAbstractItemModelTester tester;
        explicit List(const ManualClock& c)
            : comms(c.clock()), tester(&comms.model(), QAbstractItemModelTester::FailureReportingMode::QtTest)
        {}
        int rows() { return comms.model().rowCount(); }
        TessivListElement* at(int row) { return comms.model().at(row); }
    };

    // Reports `device` and waits for its row.
    static void add(List& list, const FakeDevice& device)
    {
        const int before = list.rows();
        list.comms.deviceReported(device);
        QTRY_COMPARE_WITH_TIMEOUT(list.rows(), before + 1, 20000);
    }

private slots:
    void initTestCase()
    {
        // The real search asks an address nobody answers on.
        qputenv("TESSIV_SEARCH", fake::Instrument().address_text().c_str());
        previous = qInstallMessageHandler(countWarnings);
    }

    void searchStartsAndStops()
    {
        List list(clock);
        QVERIFY(list.comms.searching());
        QSignalSpy changed(&list.comms, &CommsThread::searchingChanged);
        list.comms.stopSearch();
        QVERIFY(!list.comms.searching());
        list.comms.startSearch();
        QVERIFY(list.comms.searching());
        QCOMPARE(changed.count(), 2);
    }

    void newInstrumentIsOpenedAndListed()
    {
        FakeLauncher l;
        List list(clock);
        FakeDevice d(7, l.address());
        add(list, d);
        TessivListElement* e = list.at(0);
        QCOMPARE(e->serial(), QString("00001a2b"));
        QCOMPARE(e->friendlyName(), QString("bench one"));
        // moved to the GUI thread
        QCOMPARE(e->thread(), QThread::currentThread());
        QCOMPARE(e->lastSeen(), clock.now());
        // A later report of the same instrument only stamps its row.
        clock.advance(kSecond);
        list.comms.deviceReported(d);
        QCOMPARE(e->lastSeen(), clock.now());
        QTest::qWait(100);
        QCOMPARE(list.rows(), 1);
        QCOMPARE(d.opens(), 1);
    }

    // Reports that arrive while the instrument is still being opened start
    // no second open.
    void duplicateReportsStartOneOpen()
    {
        FakeLauncher l;
        l.hold(0xE8);
        List list(clock);
        FakeDevice d(8, l.address());
        list.comms.deviceReported(d);
        QTRY_COMPARE_WITH_TIMEOUT(l.heldCount(), 1, 20000);
        for (int i = 0; i < 5; ++i) list.comms.deviceReported(d);
        l.release();
        QTRY_COMPARE_WITH_TIMEOUT(list.rows(), 1, 20000);
        for (int i = 0; i < 5; ++i) list.comms.deviceReported(d);
        QTest::qWait(200);
        QCOMPARE(list.rows(), 1);
        QCOMPARE(d.opens(), 1);
        const auto codes = l.codes();
        QCOMPARE(std::count(codes.begin(), codes.end(), std::uint8_t{0xE8}), 1);
    }

    // An instrument that cannot be opened is never listed; each report
    // tries again and logs a warning.
    void busyInstrumentIsNeverListed()
    {
        List list(clock);
        FakeDevice d(9, "127.0.0.1");
        d.failingWith("Instrument busy");
        const int before = warnings.loadAcquire();
        for (int i = 0; i < 3; ++i) {
            list.comms.deviceReported(d);
            QTRY_COMPARE_WITH_TIMEOUT(list.comms.opening(), std::size_t{0}, 20000);
            QCOMPARE(d.opens(), i + 1);
            QCOMPARE(warnings.loadAcquire(), before + i + 1);
        }
        QTest::qWait(100);
        QCOMPARE(list.rows(), 0);
    }

    void rowsExpireAtTheirLimit_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<qlonglong>("age");
        QTest::addColumn<bool>("stays");
        QTest::newRow("USB at 2 s") << 0 << qlonglong(2 * kSecond) << true;
        QTest::newRow("USB at 2 s + 1 ns") << 0 << qlonglong(2 * kSecond + 1) << false;
        QTest::newRow("Ethernet at 2 s + 1 ns") << 1 << qlonglong(2 * kSecond + 1) << true;
        QTest::newRow("Ethernet at 3 s") << 1 << qlonglong(3 * kSecond) << true;
        QTest::newRow("Ethernet at 3 s + 1 ns") << 1 << qlonglong(3 * kSecond + 1) << false;
        QTest::newRow("neither, fresh") << 2 << qlonglong(0) << false;
    }
    void rowsExpireAtTheirLimit()
    {
        QFETCH(int, type);
        QFETCH(qlonglong, age);
        QFETCH(bool, stays);
        FakeLauncher l;
        List list(clock);
        list.comms.stopSearch(); // this test calls cleanup itself
        list.comms.deviceReported(FakeDevice(1, l.address(), type));
        QTRY_COMPARE_WITH_TIMEOUT(list.rows(), 1, 20000);
        clock.advance(age);
        list.comms.cleanup();
        QCOMPARE(list.rows(), stays ? 1 : 0);
    }

    // Removing a row moves the next one up: the walk looks at it too.
    void consecutiveExpiredRowsAllGo()
    {
        FakeLauncher l;
        List list(clock);
        list.comms.stopSearch();
        std::vector<FakeDevice> devices;
        for (int id = 1; id <= 5; ++id) devices.emplace_back(id, l.address());
        for (auto& d : devices) add(list, d);
        clock.advance(4 * kSecond);
        // The last two were reported again; rows 0-2 are too old.
        list.comms.deviceReported(devices[3]);
        list.comms.deviceReported(devices[4]);
        list.comms.cleanup();
        QCOMPARE(list.rows(), 2);
        QVERIFY(list.at(0)->device().sameDevice(devices[3]));
        QVERIFY(list.at(1)->device().sameDevice(devices[4]));
    }

    void failedRowGoesAtTheNextCleanupAndComesBackAsNew()
    {
        Shown shown;
        FakeLauncher l;
        List list(clock);
        FakeDevice d(3, l.address());
        add(list, d);
        QPointer<TessivListElement> first = list.at(0);
        l.refuse(0xFC);
        first->getNetwork(); // fails: marks the element
        QVERIFY(first->failed());
        // The cleanup timer (200 ms) drops it, though its age is 0.
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 5000);
        QCOMPARE(list.rows(), 0);
        add(list, d);
        QVERIFY(!list.at(0)->failed());
    }

    // While the search is stopped (an application runs) nothing expires.
    void stoppedSearchFreezesTheList()
    {
        FakeLauncher l;
        List list(clock);
        add(list, FakeDevice(4, l.address()));
        list.comms.stopSearch();
        clock.advance(60 * kSecond);
        QTest::qWait(500);
        QCOMPARE(list.rows(), 1);
        list.comms.startSearch(); // not reported within its limit: gone at the next cleanup
        QTRY_COMPARE_WITH_TIMEOUT(list.rows(), 0, 5000);
    }

    // The list goes away while opens are under way: it waits for them.
    void destroyedWhileOpening()
    {
        FakeLauncher l;
        l.hold(0xE8);
        auto list = std::make_unique<List>(clock);
        list->comms.deviceReported(FakeDevice(5, l.address()));
        QTRY_COMPARE_WITH_TIMEOUT(l.heldCount(), 1, 20000);
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            l.release();
        });
        list.reset();
        releaser.join();
    }
};

LOADER_TEST_MAIN(CommsThreadTest)
#include "comms_thread_test.moc"

// The list models and the 64-bit value wrapper, checked by Qt's model
// tester and as QML code sees them.
#include <QAbstractItemModelTester>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <vector>

#include "zellib/qml_int64.hpp"
#include "zellib/qml_list_model.hpp"

namespace {

class Element : public QObject {
    Q_OBJECT
    Q_PROPERTY(int value MEMBER value CONSTANT)
public:
    explicit Element(int v) : value(v) {}
    int value;
};

class Other : public QObject {
    Q_OBJECT
};

// What a controller hands to QML: a file id out, the same id back in.
class Files : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE QmlInt64 first() const { return QmlInt64(id); }
    Q_INVOKABLE bool same(QmlInt64 fd) const { return fd.value() == id; }
    Q_INVOKABLE QVariantList ids() const
    {
        return {QVariant::fromValue(QmlInt64(id)), QVariant::fromValue(QmlInt64(7))};
    }
    std::uint64_t id = 0x8000'0000'0000'0001ull; // not a double
};

using Model = QmlListModel<Element>;

QVariantList values(const Model& m)
{
    QVariantList out;
    for (int row = 0; row < m.rowCount(); ++row)
        out << m.data(m.index(row), Model::ModelDataRole).value<Element*>()->value;
    return out;
}

} // namespace

class QmlModelsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QmlInt64::registerType(); }

    // Appends and removals in every order keep the model consistent and
    // delete exactly what left it.
    void editsKeepTheModelConsistent_data()
    {
        QTest::addColumn<int>("appends");
        QTest::addColumn<QList<int>>("removals");
        QTest::addColumn<QVariantList>("left");
        QTest::newRow("none") << 0 << QList<int>{} << QVariantList{};
        QTest::newRow("one kept") << 1 << QList<int>{} << QVariantList{0};
        QTest::newRow("first") << 3 << QList<int>{0} << QVariantList{1, 2};
        QTest::newRow("middle") << 3 << QList<int>{1} << QVariantList{0, 2};
        QTest::newRow("last then first") << 4 << QList<int>{3, 0} << QVariantList{1, 2};
        QTest::newRow("all") << 2 << QList<int>{0, 0} << QVariantList{};
        QTest::newRow("out of range ignored") << 2 << QList<int>{2, -1} << QVariantList{0, 1};
    }
    void editsKeepTheModelConsistent()
    {
        QFETCH(int, appends);
        QFETCH(QList<int>, removals);
        QFETCH(QVariantList, left);
        Model model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        std::vector<QPointer<Element>> made;
        for (int i = 0; i < appends; ++i) {
            made.emplace_back(new Element(i));
            model.append(made.back().data());
        }
        for (int row : removals) model.remove(row);
        QCOMPARE(values(model), left);
        int alive = 0;
        for (const auto& p : made) alive += p ? 1 : 0;
        QCOMPARE(alive, left.size());
    }

    void rolesAndDataOutOfRange()
    {
        Model model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.append(std::make_unique<Element>(5));
        QCOMPARE(model.roleNames(), (QHash<int, QByteArray>{{256, "modelData"}}));
        QVERIFY(model.data(model.index(0), 256).isValid());
        QVERIFY(!model.data(model.index(0), Qt::DisplayRole).isValid());
        QVERIFY(!model.data(model.index(1), 256).isValid());
        QVERIFY(!model.data(QModelIndex(), 256).isValid());
        QCOMPARE(model.get(0).value("modelData").value<Element*>()->value, 5);
        QCOMPARE(model.get(0).keys(), QStringList{"modelData"});
        QVERIFY(model.get(1).isEmpty());
        QVERIFY(model.get(-1).isEmpty());
    }

    void settingDataReplacesAndDeletesTheElement()
    {
        Model model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QPointer<Element> old = new Element(1);
        model.append(old.data());
        model.append(new Element(2));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        auto* replacement = new Element(9);
        QVERIFY(model.setData(model.index(1), QVariant::fromValue(replacement), 256));
        QCOMPARE(values(model), (QVariantList{1, 9}));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed[0][0].toModelIndex().row(), 1);
        QCOMPARE(changed[0][2].value<QVector<int>>(), QVector<int>{256});

        // Wrong role, wrong type, no row: refused, nothing deleted.
        Other other;
        Element stranger(3);
        QVERIFY(!model.setData(model.index(0), QVariant::fromValue(&stranger), Qt::DisplayRole));
        QVERIFY(!model.setData(model.index(0), QVariant::fromValue(static_cast<QObject*>(&other)), 256));
        QVERIFY(!model.setData(model.index(2), QVariant::fromValue(replacement), 256));
        QVERIFY(old);
        QVERIFY(model.setData(model.index(0), QVariant::fromValue(new Element(4)), 256));
        QVERIFY(!old);
    }

    void destroyingTheModelDeletesItsElements()
    {
        QPointer<Element> a = new Element(1), b = new Element(2);
        {
            Model model;
            model.append(a.data());
            model.append(b.data());
        }
        QVERIFY(!a);
        QVERIFY(!b);
    }

    void clearEmptiesAndDeletes()
    {
        Model model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QPointer<Element> a = new Element(1);
        model.append(a.data());
        model.append(new Element(2));
        model.clear();
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!a);
        model.clear();
    }

    // QML reads a row through get() and through a delegate's modelData.
    void qmlSeesRowsByRoleName()
    {
        Model model;
        model.append(new Element(11));
        model.append(new Element(22));
        QQmlEngine engine;
        engine.rootContext()->setContextProperty("elements", &model);
        QQmlComponent c(&engine);
        c.setData("import QtQml 2.15\n"
                  "import QtQml.Models 2.15\n"
                  "QtObject {\n"
                  "  id: root\n"
                  "  property int viaGet: elements.get(1).modelData.value\n"
                  "  property int viaRepeater: 0\n"
                  "  property Instantiator rows: Instantiator {\n"
                  "    model: elements\n"
                  "    delegate: QtObject { Component.onCompleted: root.viaRepeater += modelData.value }\n"
                  "  }\n"
                  "}\n",
                  QUrl("qrc:/t.qml"));
        std::unique_ptr<QObject> root(c.create());
        QVERIFY2(root, qPrintable(c.errorString()));
        QCOMPARE(root->property("viaGet").toInt(), 22);
        QCOMPARE(root->property("viaRepeater").toInt(), 33);
    }

    // A file id above 2^53 goes to QML and comes back unchanged; QML shows
    // it as decimal text.
    void int64SurvivesARoundTripThroughQml()
    {
        Files files;
        QQmlEngine engine;
        engine.rootContext()->setContextProperty("files", &files);
        QQmlComponent c(&engine);
        c.setData("import QtQml 2.15\n"
                  "QtObject {\n"
                  "  property var fd: files.first()\n"
                  "  property bool same: files.same(fd)\n"
                  "  property bool sameFromList: files.same(files.ids()[0])\n"
                  "  property bool otherFromList: files.same(files.ids()[1])\n"
                  "  property string text: fd.text\n"
                  "  property string shown: '' + fd\n"
                  "  property real number: files.ids()[1].number\n"
                  "}\n",
                  QUrl("qrc:/t.qml"));
        std::unique_ptr<QObject> root(c.create());
        QVERIFY2(root, qPrintable(c.errorString()));
        QVERIFY(root->property("same").toBool());
        QVERIFY(root->property("sameFromList").toBool());
        QVERIFY(!root->property("otherFromList").toBool());
        QCOMPARE(root->property("text").toString(), QString("9223372036854775809"));
        QCOMPARE(root->property("shown").toString(), QString("9223372036854775809"));
        QCOMPARE(root->property("number").toDouble(), 7.0);
    }

    void int64ConvertsAndCompares()
    {
        const QVariant v = QVariant::fromValue(QmlInt64(~std::uint64_t{0}));
        QCOMPARE(v.toString(), QString("18446744073709551615"));
        QCOMPARE(QVariant(QString("42")).value<QmlInt64>(), QmlInt64(42));
        QVERIFY(QVariant::fromValue(QmlInt64(3)) == QVariant::fromValue(QmlInt64(3)));
        QVERIFY(QVariant::fromValue(QmlInt64(3)) != QVariant::fromValue(QmlInt64(4)));
        QVERIFY(QmlInt64(3) < QmlInt64(4));
        QCOMPARE(QmlInt64::fromString("not a number"), QmlInt64(0));
    }
};

QTEST_GUILESS_MAIN(QmlModelsTest)
#include "qml_models_test.moc"

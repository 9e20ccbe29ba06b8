#pragma once
// What QML sees of a class, from its meta-object, and the differences
// between a real class and the test fake that stands in for it: every
// property (name, type, writable, notify signal), every public signal,
// slot and invokable of the real class must be in the fake with the same
// signature. The fake may have more (the tests' own controls). Members of
// QObject itself are left out.
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace metacontract {

inline QString propertyText(const QMetaProperty& p)
{
    QString text = QString::fromLatin1(p.typeName()) + " " + QString::fromLatin1(p.name());
    if (p.isWritable()) text += " WRITE";
    if (p.hasNotifySignal()) text += " NOTIFY " + QString::fromLatin1(p.notifySignal().name());
    return text;
}

inline QString methodText(const QMetaMethod& m)
{
    static const char* const kinds[] = {"method", "signal", "slot", "constructor"};
    return QString::fromLatin1(kinds[m.methodType()]) + " " + QString::fromLatin1(m.typeName()) + " " +
           QString::fromLatin1(m.methodSignature());
}

// The QML-facing members of `meta` below those of `base` (one of its
// base classes), as texts.
inline QSet<QString> members(const QMetaObject& meta, const QMetaObject& base = QObject::staticMetaObject)
{
    QSet<QString> out;
    for (int i = base.propertyCount(); i < meta.propertyCount(); ++i)
        out.insert("property " + propertyText(meta.property(i)));
    for (int i = base.methodCount(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        if (m.access() != QMetaMethod::Public) continue;
        out.insert(methodText(m));
    }
    return out;
}

// The members in `real` that `fake` lacks or has otherwise, sorted.
inline QStringList missing(const QSet<QString>& real, const QSet<QString>& fake)
{
    QStringList out;
    for (const QString& m : real)
        if (!fake.contains(m)) out << m;
    out.sort();
    return out;
}
inline QStringList missing(const QMetaObject& real, const QMetaObject& fake)
{
    return missing(members(real), members(fake));
}

} // namespace metacontract

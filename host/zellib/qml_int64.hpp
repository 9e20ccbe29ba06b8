#pragma once
// A 64-bit integer that travels through QML unchanged (QML numbers are
// doubles, which lose file ids above 2^53). QML holds it as an opaque value,
// shows it as text and passes it back to C++ invokables.
#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>

class QmlInt64 {
    Q_GADGET
    Q_PROPERTY(double number READ number)
    Q_PROPERTY(QString text READ toString)
public:
    constexpr QmlInt64() = default;
    explicit constexpr QmlInt64(std::uint64_t value) : value_(value) {}

    constexpr std::uint64_t value() const { return value_; }

    // The value as a QML number (exact up to 2^53).
    double number() const { return static_cast<double>(value_); }
    Q_INVOKABLE QString toString() const { return QString::number(value_); }

    // Parses decimal text; 0 for text that is not a number.
    static QmlInt64 fromString(const QString& text) { return QmlInt64(text.toULongLong()); }

    friend constexpr bool operator==(QmlInt64 a, QmlInt64 b) { return a.value_ == b.value_; }
    friend constexpr auto operator<=>(QmlInt64 a, QmlInt64 b) { return a.value_ <=> b.value_; }

    // Registers the type and its conversions to and from QString (so QML
    // shows it as text and a Text element can bind to it).
    static void registerType();

private:
    std::uint64_t value_ = 0;
};

Q_DECLARE_METATYPE(QmlInt64)

#pragma once
// The enums the loader's QML sees as "ZelEnums" in the module "ZelLoader"
// 1.0, and the model classification of an instrument.
#include <QMetaEnum>
#include <QObject>
#include <QString>

#include "zellib/tessiv_interface.hpp"

namespace ZelEnums {
Q_NAMESPACE

enum Model : int {
    Tessiv20 = 0,
    Tessiv30 = 1,
    Tessiv30WB = 2,
    TessivLP = 3,
    Brimley = 4,
    Corvane = 5,
    Quillet = 6,
    Unknown = 7
};
Q_ENUM_NS(Model)

// Fixed underlying type: a device may report a transport type without a key.
enum TransportType : int { USB = 0, Eth = 1 };
Q_ENUM_NS(TransportType)

} // namespace ZelEnums

// Travels in QVariants (QML, queued signals).
Q_DECLARE_METATYPE(TessivTransport)

namespace loader {

// From a features answer: a firmware text beginning with "Tessiv LP" is a
// TessivLP whatever the FPGA says; otherwise byte 0 of the FPGA version word
// names the model. All-empty features (never read) classify as Unknown.
ZelEnums::Model classifyModel(const TessivInterface::Features& features);

// The enum key ("Tessiv30", "USB"), or the number for a value without one.
template <typename E> QString enumKey(E value)
{
    const char* key = QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value));
    return key ? QString::fromLatin1(key) : QString::number(static_cast<int>(value));
}

} // namespace loader

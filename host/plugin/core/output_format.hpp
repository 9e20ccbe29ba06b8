#pragma once
// The formats a download can be written in.
#include <QObject>

namespace StreamCaskEnums {
Q_NAMESPACE
// RAW: the stored bytes unchanged. SCALED ("Volts"): recordings as
// calibrated 32-bit floats.
enum OUTPUT_FORMAT { RAW = 0, SCALED = 1 };
Q_ENUM_NS(OUTPUT_FORMAT)
} // namespace StreamCaskEnums

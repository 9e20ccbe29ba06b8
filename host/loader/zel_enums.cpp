#include "zel_enums.hpp"

namespace loader {

ZelEnums::Model classifyModel(const TessivInterface::Features& features)
{
    if (features.firmware.rfind("Tessiv LP", 0) == 0) return ZelEnums::TessivLP;
    switch (features.fpgaVersion & 0xFF) {
    case 'a': return ZelEnums::Tessiv20;
    case 'b': return ZelEnums::Tessiv30;
    case 'c': return ZelEnums::Tessiv30WB;
    default: return ZelEnums::Unknown;
    }
}

} // namespace loader

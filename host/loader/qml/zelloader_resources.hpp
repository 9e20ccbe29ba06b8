#pragma once

#include <QtCore/qglobal.h>

#include "zelqml/zelqml_resources.hpp"

// Registers ZelLoader's compiled-in resources: "zelloader" (the QML pages,
// fonts, window icon) and those of the shared module ZELQML
// (zelqml_init_resources). They come from a static library, so the program
// must name them once before it loads any QML. Q_INIT_RESOURCE declares the
// init functions in the global namespace, hence this function is there too.
inline void zelloader_init_resources()
{
    Q_INIT_RESOURCE(zelloader);
    zelqml_init_resources();
}

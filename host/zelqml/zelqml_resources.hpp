#pragma once

#include <QtCore/qglobal.h>

// Registers the shared QML module's compiled-in resources: "zelqml" (the
// ZELQML module and its icon font) and "zelicons" (the Font Awesome 5 solid
// icons under ":/icons/"). They come from a static library, so the program
// must name them once before it loads any QML. Q_INIT_RESOURCE declares the
// init functions in the global namespace, hence this function is there too.
inline void zelqml_init_resources()
{
    Q_INIT_RESOURCE(zelqml);
    Q_INIT_RESOURCE(zelicons);
}

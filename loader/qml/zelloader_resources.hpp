#pragma once

#include <QtCore/qglobal.h>

// Registers ZelLoader's compiled-in resources: "zelloader" (the QML pages,
// the ZELQML module, fonts, window icon) and "zelicons" (the Font Awesome 5
// solid icons under ":/icons/"). They come from a static library, so the
// program must name them once before it loads any QML. Q_INIT_RESOURCE
// declares the init functions in the global namespace, hence this function
// is there too.
inline void zelloader_init_resources()
{
    Q_INIT_RESOURCE(zelloader);
    Q_INIT_RESOURCE(zelicons);
}

#pragma once
// The program's start-up and event loop around a root QML file.
#include <QUrl>

namespace loader {

// Runs the loader and returns the event loop's exit code; a fatal exception
// is written to stderr as "Fatal exception: <text>" and gives 99.
int entryPoint(int argc, char** argv, const QUrl& rootQml);

} // namespace loader

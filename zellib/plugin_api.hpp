#pragma once
// The record a plug-in library hands the loader: its only export,
// `getPluginAPI` (plain C name, no arguments), returns a pointer to one
// static, constant record that stays valid while the library is loaded.
//
// The loader accepts a record only when `apiVersion` is exactly
// kPluginApiVersion; the layout below belongs to that version.
#include <cstdint>

#include "linklib.hpp"

class QQmlContext;
class QQuickItem;

inline constexpr std::uint32_t kPluginApiVersion = 3;

struct PluginAPI {
    std::uint32_t apiVersion;
    const char* name;    // NUL-terminated UTF-8, shown by the loader
    const char* version; // NUL-terminated UTF-8
    // Builds the plug-in's user interface in `context` (a child of the
    // loader's root context) on the selected instrument. The plug-in takes
    // over `transport`; `pluginPath` (UTF-8, valid during the call) is the
    // plug-in file. Returns the root item, without a parent; throws
    // ExceptionFormat on failure.
    QQuickItem* (*create)(QQmlContext* context, TessivTransport transport, const char* pluginPath);
};

extern "C" {
using GetPluginAPI = const PluginAPI* (*)();
}

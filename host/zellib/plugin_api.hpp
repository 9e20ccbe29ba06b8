#pragma once
// What a plug-in library offers the loader: one export by its plain name,
// getPluginAPI, returning a record that lives as long as the library.
#include <cstdint>

#include "linklib/linklib.hpp"

class QQmlContext;
class QQuickItem;

struct PluginAPI {
    // Layout version of this record; the loader accepts exactly 3.
    std::uint32_t apiVersion;
    const char* name;    // NUL-terminated UTF-8
    const char* version; // NUL-terminated
    // Builds the plug-in's interface in `context` on the instrument behind
    // `transport` (the plug-in keeps this copy), reading its data pack from
    // `pluginPath` (UTF-8). Returns the root item, without parent. Throws
    // ExceptionFormat on failure, with nothing left registered.
    QQuickItem* (*create)(QQmlContext* context, TessivTransport transport, const char* pluginPath);
};

inline constexpr std::uint32_t kPluginApiVersion = 3;
inline constexpr const char* kPluginEntryPoint = "getPluginAPI";
using GetPluginAPI = const PluginAPI* (*)();

#pragma once
// What the plug-in's QML and queued signals need from the meta-type system:
// the enum namespaces as QML modules and the value types.
namespace StreamCask {

// Registers the QML types and meta-types; safe to call more than once.
void registerQmlTypes();

} // namespace StreamCask

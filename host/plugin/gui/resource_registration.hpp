#pragma once
// A compiled Qt resource file held in memory (the mapped pack entry),
// registered for as long as this object lives. The bytes must outlive it.
#include <QDebug>
#include <QResource>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "plugin/core/resource_check.hpp"
#include "zellib/exception_format.hpp"

namespace StreamCask {

class ResourceRegistration {
public:
    // Registers the resource data with an empty resource root, so that its
    // files appear under ":/" and "qrc:///". Qt trusts every offset in the
    // bytes, so a damaged or empty file is refused before it sees them.
    // Fails with "Cannot register the resource file".
    ResourceRegistration(const std::uint8_t* data, std::size_t size) : data_(data)
    {
        if (const auto problem = resourceDataProblem(data, size)) {
            qWarning().noquote() << "streamcask.rcc:" << QString::fromStdString(*problem);
            throw ExceptionFormat("Cannot register the resource file");
        }
        if (!QResource::registerResource(data_, QString())) throw ExceptionFormat("Cannot register the resource file");
    }
    ~ResourceRegistration() { QResource::unregisterResource(data_, QString()); }
    ResourceRegistration(const ResourceRegistration&) = delete;
    ResourceRegistration& operator=(const ResourceRegistration&) = delete;

private:
    const std::uint8_t* data_;
};

} // namespace StreamCask

#pragma once
// A compiled Qt resource file held in memory (the mapped pack entry),
// registered for as long as this object lives. The bytes must outlive it.
#include <QResource>
#include <QString>

#include "exception_format.hpp"

namespace StreamCask {

class ResourceRegistration {
public:
    // Registers the resource data with an empty resource root, so that its
    // files appear under ":/" and "qrc:///". Fails with "Cannot register
    // the resource file".
    explicit ResourceRegistration(const unsigned char* data) : data_(data)
    {
        if (!QResource::registerResource(data_, QString())) throw ExceptionFormat("Cannot register the resource file");
    }
    ~ResourceRegistration() { QResource::unregisterResource(data_, QString()); }
    ResourceRegistration(const ResourceRegistration&) = delete;
    ResourceRegistration& operator=(const ResourceRegistration&) = delete;

private:
    const unsigned char* data_;
};

} // namespace StreamCask

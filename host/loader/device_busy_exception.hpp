#pragma once
// An instrument that cannot be opened or identified (another program holds
// it, it does not answer): logged and retried at its next report, never
// listed.
#include <string>

#include "zellib/exception_format.hpp"

class DeviceBusyException : public ExceptionFormat {
public:
    explicit DeviceBusyException(std::string text) : ExceptionFormat(Verbatim{}, std::move(text)) {}
};

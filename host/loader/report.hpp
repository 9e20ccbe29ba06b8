#pragma once
// Shows a message to the user the way every failure of the loader is shown:
// through HandlerApplication::reportException(), which needs an exception
// being handled.
#include <string>

#include "zellib/exception_format.hpp"
#include "zelqml/handler_application.hpp"

namespace loader {

inline void reportError(std::string text)
{
    try {
        throw ExceptionFormat(ExceptionFormat::Verbatim{}, std::move(text));
    } catch (...) {
        HandlerApplication::reportException();
    }
}

} // namespace loader

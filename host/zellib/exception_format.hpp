#pragma once
// The exception of both PC programs: a runtime error whose message is made
// from a format string with "{}" placeholders and its arguments. It can be
// rewrapped in place: the old message becomes the argument of a new format
// ("Device open failed with: {}").
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

class ExceptionFormat : public std::runtime_error {
public:
    // The message is the format filled with the arguments (checked at
    // compile time).
    template <typename... Args>
    explicit ExceptionFormat(fmt::format_string<Args...> format, Args&&... args)
        : std::runtime_error(std::string()), message_(fmt::format(format, std::forward<Args>(args)...))
    {}

    // A ready message taken as it stands, braces and all (e.g. the text of
    // another exception).
    struct Verbatim {};
    ExceptionFormat(Verbatim, std::string message) : std::runtime_error(std::string()), message_(std::move(message)) {}

    // Replaces the message with `format` filled with the old message.
    void rewrap(fmt::format_string<const std::string&> format)
    {
        const std::string& old = message_;
        message_ = fmt::format(format, old);
    }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

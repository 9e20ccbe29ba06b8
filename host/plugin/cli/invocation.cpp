/*
 * Holds the arguments of one command run and converts option text to numbers, with the option's
 * name in each error. The session is created on the first call of session() and released by
 * closeSession() or, at the latest, by the destructor.
 */
#include "invocation.hpp"

#include <cmath>

#include <fmt/format.h>

namespace StreamCask::cli {

double parseNumber(const std::string& text, const std::string& what)
{
    bool ok = false;
    const double v = QString::fromStdString(text).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v)) throw UsageError(fmt::format("{}: not a number: \"{}\"", what, text));
    return v;
}

std::uint64_t parseIndex(const std::string& text, const std::string& what)
{
    const double v = parseNumber(text, what);
    // The bound is 2^64, the first double too large for the result; converting it would be
    // undefined. 1e6 gives 1000000, while 1.5 and -1 are refused.
    if (v < 0 || v != std::floor(v) || v >= 18446744073709551616.0)
        throw UsageError(fmt::format("{}: not a sample index (a whole number from 0): \"{}\"", what, text));
    return static_cast<std::uint64_t>(v);
}

Invocation::Invocation(const QCommandLineParser& parser, QStringList args, SessionOptions options)
    : parser_(parser), args_(std::move(args)), options_(std::move(options))
{}

Invocation::~Invocation() { closeSession(); }

// QStringList::value gives an empty string for an index out of range.
std::string Invocation::arg(std::size_t i) const { return args_.value(static_cast<int>(i)).toStdString(); }

bool Invocation::isSet(const char* option) const { return parser_.isSet(QString::fromLatin1(option)); }

std::optional<std::string> Invocation::value(const char* option) const
{
    if (!isSet(option)) return std::nullopt;
    return parser_.value(QString::fromLatin1(option)).toStdString();
}

std::optional<double> Invocation::number(const char* option) const
{
    const auto v = value(option);
    if (!v) return std::nullopt;
    return parseNumber(*v, std::string("--") + option);
}

std::optional<std::uint64_t> Invocation::index(const char* option) const
{
    const auto v = value(option);
    if (!v) return std::nullopt;
    return parseIndex(*v, std::string("--") + option);
}

Session& Invocation::session()
{
    if (!session_) session_ = std::make_unique<Session>(options_);
    return *session_;
}

// May be called repeatedly: resetting an empty pointer does nothing. The destructor calls it too,
// so no exception may leave it.
void Invocation::closeSession() noexcept
{
    try {
        session_.reset();
    } catch (...) {
    }
}

} // namespace StreamCask::cli

#pragma once
// One run of a command: its parsed arguments, the instrument session it
// opens when it first needs one, and the checks every command shares.
#include <QCommandLineParser>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "session.hpp"

namespace StreamCask::cli {

// A mistake on the command line (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Invocation {
public:
    Invocation(const QCommandLineParser& parser, QStringList args, SessionOptions options);
    ~Invocation();

    // The command's positional arguments (without the command's name).
    std::size_t count() const { return static_cast<std::size_t>(args_.size()); }
    std::string arg(std::size_t i) const;

    bool isSet(const char* option) const;
    std::optional<std::string> value(const char* option) const;
    // The option as a number; UsageError naming the option if it is not one.
    std::optional<double> number(const char* option) const;
    // The option as a sample index (a non-negative whole number; 1e6 is fine).
    std::optional<std::uint64_t> index(const char* option) const;

    // The instrument session, opened (searched, connected, device program
    // started) on first use.
    Session& session();
    Session* openSession() { return session_.get(); }
    // Ends the session now (the exit command unless kept); failures ignored.
    void closeSession() noexcept;

private:
    const QCommandLineParser& parser_;
    QStringList args_;
    SessionOptions options_;
    std::unique_ptr<Session> session_;
};

// Runs an argument through QString -> double with the option's name in the
// error.
double parseNumber(const std::string& text, const std::string& what);
std::uint64_t parseIndex(const std::string& text, const std::string& what);

} // namespace StreamCask::cli

// streamcask: the StreamCask application from a shell.
//
//   streamcask [--instrument ADDR|SERIAL] [--keep] [--zelapp FILE] COMMAND [ARGS...]
//
// Exit status: 0 done, 1 failed (the reason on stderr), 2 a mistake on the
// command line, 130 cancelled with Ctrl-C.
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cctype>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "commands.hpp"
#include "interrupt.hpp"
#include "linklib/linklib.hpp"

using namespace StreamCask::cli;

namespace {

constexpr const char* kVersion = TESSIV_VERSION;

// Called for both parsers in main, so that these options work before the command as well as after
// it.
void addGlobalOptions(QCommandLineParser& p)
{
    addOption(p, "instrument",
              "The instrument: its IPv4 address, usb:<serial> for one attached by USB, or its "
              "serial number in hex (as search prints it). Default: the only one that answers at "
              "TESSIV_SEARCH or on USB.",
              "ADDR|SERIAL");
    addOption(p, "keep", "Leave the device program running afterwards (later commands skip its start).");
    addOption(p, "zelapp", "The device program archive (default: <model>_StreamCask.zelapp beside streamcask).",
              "FILE");
}

std::string generalHelp(const QCommandLineParser& global)
{
    std::string text = "Usage: streamcask [options] COMMAND [ARGS...]\n"
                       "Records, plays, uploads and downloads on a Tessiv30 instrument through its StreamCask "
                       "device program.\n\nCommands:\n";
    for (const Command& c : commandTable()) text += fmt::format("  {:<9} {}\n", c.name, c.summary);
    QString options = global.helpText();
    // Qt's help text begins with a usage line of its own; only the part from "Options:" on is
    // kept, as the usage is already written above. If the heading is not found, the whole text is
    // shown.
    const int at = options.indexOf(QLatin1String("Options:"));
    text += "\n" + (at >= 0 ? options.mid(at) : options).toStdString();
    text += "\nID|NAME: a file's name, or its id where no file has that name; #ID is always the id (a file named "
            "\"3\" is \"3\", the file with id 3 then \"#3\"). Names cannot hold \"/\" or control characters; "
            "names the instrument got elsewhere are listed with those escaped.\n"
            "\n`streamcask COMMAND --help` tells more about a command.\n"
            "Exit status: 0 done, 1 failed, 2 a mistake on the command line, 3 record --wait lost samples, 130 "
            "cancelled (Ctrl-C).\n";
    return text;
}

std::string commandHelp(const Command& c, const QCommandLineParser& parser)
{
    std::string summary = c.summary;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::string text =
        fmt::format("Usage: streamcask [options] {}{}{}\n{}.\n", c.name, *c.syntax ? " " : "", c.syntax, summary);
    if (*c.help) text += fmt::format("\n{}\n", c.help);
    QString options = parser.helpText();
    const int at = options.indexOf(QLatin1String("Options:"));
    if (at >= 0) text += "\n" + options.mid(at).toStdString();
    return text;
}

// Returns the exit status 2 itself, so that a caller can print the message and leave in one
// statement.
int usage(const std::string& message)
{
    fmt::print(stderr, "streamcask: {}\n(streamcask --help lists the commands)\n", message);
    return 2;
}

// Why the instrument refused a command, in its own words: the error queue's
// texts for that command, else the transport's message.
std::string refusal(const CmdInvalidResponse& e, Invocation& inv)
{
    // Uses openSession(), which does not open a session just to explain an error. Only errors
    // whose code equals the refused command are taken, joined with "; ". If the client is broken
    // or reading the queue throws, the text gathered so far is used, or the exception's own
    // message when there is none.
    std::string text;
    try {
        if (Session* s = inv.openSession(); s && !s->client().broken())
            for (const DeviceError& d : s->client().takeErrors())
                if (d.code == e.command()) text += (text.empty() ? "" : "; ") + d.text;
    } catch (...) {
    }
    return text.empty() ? e.what() : text;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("streamcask"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    // Installed before any command runs, so that Ctrl-C during a transfer raises the flag instead
    // of ending the program.
    installInterruptHandlers();

    QCommandLineParser global;
    addGlobalOptions(global);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Shows this help."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Shows the version."));
    global.addOption(help);
    global.addOption(version);
    // Parsing of options stops at the command's name. In "--keep ls --help", --keep is taken here
    // and "ls --help" is left in rest; otherwise this parser would reject a command's own options
    // as unknown.
    global.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!global.parse(app.arguments())) return usage(global.errorText().toStdString());
    QStringList rest = global.positionalArguments();
    if (global.isSet(version)) {
        fmt::print("streamcask {}\n", kVersion);
        return 0;
    }
    if (rest.isEmpty() || rest.front() == QLatin1String("help")) {
        // "help ls" is rewritten to "ls --help" and then takes the same path as if it had been
        // typed that way.
        if (rest.size() > 1)
            rest.removeFirst(), rest.append(QStringLiteral("--help"));
        else {
            const std::string text = generalHelp(global);
            // Without a command the help is an error message: stderr and status 2. When help was
            // asked for, it goes to stdout with status 0.
            std::fputs(text.c_str(), rest.isEmpty() && !global.isSet(help) ? stderr : stdout);
            return rest.isEmpty() && !global.isSet(help) ? 2 : 0;
        }
    }
    // A help option before the command was consumed by the global parser, so it is handed on to
    // the command's parser.
    if (global.isSet(help)) rest.append(QStringLiteral("--help"));
    const Command* command = findCommand(rest.front());
    if (!command) return usage(fmt::format("unknown command \"{}\"", rest.front().toStdString()));

    // The command's own options, and the global ones after the command too.
    QCommandLineParser parser;
    addGlobalOptions(parser);
    const QCommandLineOption commandHelpOption({QStringLiteral("h"), QStringLiteral("help")},
                                               QStringLiteral("Shows this help."));
    parser.addOption(commandHelpOption);
    command->define(parser);
    QStringList args = rest;
    // QCommandLineParser::parse skips the first element as the program name, so the command's name
    // takes that place and does not count as a positional argument.
    args.front() = QStringLiteral("streamcask ") + rest.front();
    if (!parser.parse(args)) return usage(fmt::format("{}: {}", command->name, parser.errorText().toStdString()));
    // Tested before the argument count, so that help works without the arguments the command
    // requires.
    if (parser.isSet(commandHelpOption)) {
        std::fputs(commandHelp(*command, parser).c_str(), stdout);
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (static_cast<std::size_t>(positional.size()) < command->minArgs ||
        static_cast<std::size_t>(positional.size()) > command->maxArgs)
        return usage(
            fmt::format("usage: streamcask {}{}{}", command->name, *command->syntax ? " " : "", command->syntax));

    SessionOptions options;
    Invocation* current = nullptr;
    // A failure here comes from the command line, for instance a malformed --instrument, so any
    // exception gives status 2, not 1.
    try {
        auto pick = [&](const char* name) {
            const QString n = QString::fromLatin1(name);
            // A value given after the command wins over one given before it. If neither is set the
            // text is empty, which InstrumentChoice::parse takes as any one instrument.
            return parser.isSet(n) ? parser.value(n) : global.value(n);
        };
        options.instrument = InstrumentChoice::parse(pick("instrument").toStdString());
        options.keep = parser.isSet(QStringLiteral("keep")) || global.isSet(QStringLiteral("keep"));
        options.zelapp = pick("zelapp").toStdString();
        // Commands marked WithWait need the data only when --wait is given; parser is asked
        // because the option belongs to the command.
        options.needsData =
            command->data == Data::Yes || (command->data == Data::WithWait && parser.isSet(QStringLiteral("wait")));
    } catch (const std::exception& e) {
        return usage(e.what());
    }

    // Invocation keeps a reference to parser, which must therefore outlive it. No session is
    // opened yet; that happens when the command first calls session().
    Invocation inv(parser, positional, options);
    current = &inv;
    int status = 1;
    try {
        // The command's return value becomes the exit status, which is how statuses other than 0,
        // 1 and 2 arise.
        status = command->run(inv);
    } catch (const UsageError& e) {
        status = usage(e.what());
    } catch (const CmdInvalidResponse& e) {
        fmt::print(stderr, "streamcask: {}\n", refusal(e, *current));
        status = 1;
    } catch (const std::exception& e) {
        fmt::print(stderr, "streamcask: {}\n", e.what());
        status = 1;
    }
    std::fflush(stdout);
    // Comes after the handlers because refusal() reads the error queue through the open session.
    // Failures while closing are swallowed and leave the status as it is.
    inv.closeSession();
    return status;
}

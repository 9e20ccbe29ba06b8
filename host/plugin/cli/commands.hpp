#pragma once
// The command table: each command's name, usage, help and body. The bodies
// live in one file per group (instrument, files, recording and playback,
// transfers, radio).
#include <QCommandLineParser>

#include <cstddef>
#include <vector>

#include "invocation.hpp"

namespace StreamCask::cli {

// Whether a command waits for what the data channel brings.
enum class Data { No, Yes, WithWait };

struct Command {
    const char* name;
    const char* syntax;  // the positional part of the usage line
    const char* summary; // one line for the command list
    const char* help;    // more, for `streamcask COMMAND --help`
    std::size_t minArgs, maxArgs;
    void (*define)(QCommandLineParser&); // the command's own options
    int (*run)(Invocation&);             // the exit status
    bool instrument = true;              // needs the device program (all but search)
    Data data = Data::No;
};

const std::vector<Command>& commandTable();
const Command* findCommand(const QString& name);

// Bodies and options, by group.
void defineSearch(QCommandLineParser&);
int runSearch(Invocation&);
void defineInfo(QCommandLineParser&);
int runInfo(Invocation&);

void defineLs(QCommandLineParser&);
int runLs(Invocation&);
void defineCreate(QCommandLineParser&);
int runCreate(Invocation&);
int runRm(Invocation&);
int runMv(Invocation&);

void defineRecord(QCommandLineParser&);
int runRecord(Invocation&);
void definePlay(QCommandLineParser&);
int runPlay(Invocation&);
int runStop(Invocation&);

void defineUpload(QCommandLineParser&);
int runUpload(Invocation&);
void defineDownload(QCommandLineParser&);
int runDownload(Invocation&);

void defineRx(QCommandLineParser&);
int runRx(Invocation&);
void defineTx(QCommandLineParser&);
int runTx(Invocation&);
int runAgc(Invocation&);
void defineSpectrum(QCommandLineParser&);
int runSpectrum(Invocation&);

// Shared by the bodies.
void addOption(QCommandLineParser& p, const char* name, const char* description, const char* valueName = nullptr);
void printJson(const class QJsonValue& value);

} // namespace StreamCask::cli

#pragma once
// Where a download's bytes go on the PC: the output name the user gave,
// written without ever replacing something that is not a regular file.
//
//   "-"                          standard output, written straight through
//   an existing FIFO or
//   character device             opened and written straight through
//   a symbolic link              followed: the rules apply to what it names
//                                (the link itself stays as it is)
//   an existing regular file     replaced only when overwriting is allowed,
//                                refused otherwise (OutputExists)
//   a new name                   created
//   a folder, socket or block
//   device                       refused
//
// A file (new or replaced) is written under a short hidden temporary name in
// the same folder (".NAME-XXXXXX", NAME cut so that the whole fits in a
// folder entry) and takes its name only at commit(): until then an older
// file of that name is untouched, and a failed download leaves nothing
// under the name.
//
// Errors are ExceptionFormat with the system's reason ("Cannot open file
// x: Permission denied").
#include <string>

#include "zellib/exception_format.hpp"

namespace StreamCask {

// An existing regular file at the output, and overwriting not allowed.
class OutputExists : public ExceptionFormat {
public:
    explicit OutputExists(std::string path);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class OutputFile {
public:
    OutputFile() = default;
    // Opens `out` (UTF-8) by the rules above; `overwrite` allows replacing
    // an existing regular file.
    static OutputFile open(const std::string& out, bool overwrite);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes what is still open and removes an uncommitted temporary file.
    ~OutputFile();

    // Written straight through (standard output, a FIFO, a device): no
    // temporary file, nothing to commit.
    bool direct() const { return direct_; }
    bool isStdout() const { return stdout_; }
    // The name the data ends under (a symbolic link's target), "-" for
    // standard output.
    const std::string& path() const { return path_; }
    // Where the bytes are until commit(): the temporary file, or path().
    const std::string& writingPath() const { return direct_ ? path_ : temporary_; }
    // How messages name the output ("standard output" or the path).
    std::string label() const { return stdout_ ? std::string("standard output") : path_; }

    // The open descriptor, handed over once (to the sink, which closes it).
    int releaseFd();
    // The open descriptor while it is still held (-1 once handed over).
    int fd() const { return fd_; }

    // The temporary file takes its name (replacing an older regular file
    // only where overwriting was allowed). Nothing for a direct output.
    void commit();
    // A download that did not complete: its bytes stay in path() +
    // `suffix` where that name fits and holds nothing but an older regular
    // file, otherwise under the temporary name. Returns the name they are
    // in (path() for a direct output).
    std::string keep(const std::string& suffix);
    // Removes the temporary file (nothing for a direct output).
    void discard();

    // Commits `first` and `second` as a pair: both must be complete. An
    // older pair stays whole until both new files have their names; when
    // the second cannot take its name, the first's older file is put back
    // (or the new one removed where there was none) and the error thrown:
    // nothing of the new pair keeps a final name.
    static void commitPair(OutputFile& first, OutputFile& second);

private:
    void close();

    std::string path_;
    std::string temporary_; // empty once committed or discarded
    int fd_ = -1;
    bool direct_ = false;
    bool stdout_ = false;
    bool overwrite_ = false;
};

// The hidden temporary name for `name` in its folder: ".NAME-XXXXXX" with
// NAME cut (at a character boundary) to at most 32 bytes. A template for
// mkstemp.
std::string temporaryTemplate(const std::string& path);

} // namespace StreamCask

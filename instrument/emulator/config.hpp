#pragma once
// emulator.conf: the hardware knobs of one emulated instrument.
//
// Format: `key = value` lines; '#' starts a comment (to the end of the line);
// blank lines are ignored. Every key must be a row of config_table.cpp: an
// unknown key is an error naming the file, the line and the key; a bad value
// names the key and the value. A key left out has its default. A missing file
// means every key has its default.
//
// Contract: a Config is thread-safe; getters return copies. Asking for a key
// that is not in the table is a programming error (std::logic_error). The
// typed getters assume the key's kind (an Integer key read with integer(), a
// Choice key compared with is(), ...).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace emu {

// A bad emulator.conf (or a bad override). what() is the whole message, ready
// for stderr.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Config {
public:
    // Every key at its default; no file behind it.
    Config();

    // Reads `file` (missing = all defaults). Throws ConfigError.
    static Config load(const std::filesystem::path& file);

    // Parses text; `source` names it in messages. Throws ConfigError.
    static Config parse(std::string_view text, std::string_view source = "emulator.conf");

    Config(const Config&);
    Config& operator=(const Config&);

    // Sets one key (e.g. from the launcher's command line). Throws ConfigError
    // for an unknown key or a bad value. When the file changes later, its
    // live keys (or their defaults, if the file leaves them out) win.
    void set(std::string_view key, std::string_view value);

    std::string text(std::string_view key) const;
    bool is(std::string_view key, std::string_view choice) const;
    std::int64_t integer(std::string_view key) const;
    std::uint64_t hex(std::string_view key) const;
    double real(std::string_view key) const;
    bool boolean(std::string_view key) const;

    // Live keys: re-reads the file when its modification time (or size) has
    // changed since the last look, but looks at most once per `min_interval`.
    // Only keys marked live take the new values; a file that has become bad is
    // reported once on stderr and the old values stay. Returns true when a
    // value changed. Does nothing for a Config without a file.
    bool refresh_live(std::chrono::milliseconds min_interval = std::chrono::milliseconds(100));

    const std::filesystem::path& file() const { return file_; }

private:
    struct FileStamp {
        std::int64_t mtime_ns = -1;
        std::int64_t size = -1;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stamp_of(const std::filesystem::path& file);
    static std::map<std::string, std::string, std::less<>> read_values(std::string_view text, std::string_view source);
    const std::string& raw(std::string_view key) const; // caller holds mutex_

    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
    std::filesystem::path file_;
    FileStamp stamp_;
    std::chrono::steady_clock::time_point last_look_{};
};

// The text of an emulator.conf.example: every key of the table with its
// description and default, commented out.
std::string config_example();

} // namespace emu

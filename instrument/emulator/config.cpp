#include "emulator/config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "emulator/config_table.hpp"

namespace emu {
namespace {

std::string_view trim(std::string_view s)
{
    const char* space = " \t\r\n\f\v";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    auto last = s.find_last_not_of(space);
    return s.substr(first, last - first + 1);
}

const ConfigKey& key_or_throw(std::string_view key)
{
    const ConfigKey* row = find_config_key(key);
    if (!row)
        throw std::logic_error(fmt::format("emulator knob \"{}\" is not in the table", key));
    return *row;
}

} // namespace

Config::Config()
{
    for (const auto& key : config_keys())
        values_.emplace(std::string(key.name), std::string(key.default_value));
}

Config::Config(const Config& other)
{
    std::lock_guard lock(other.mutex_);
    values_ = other.values_;
    file_ = other.file_;
    stamp_ = other.stamp_;
    last_look_ = other.last_look_;
}

Config& Config::operator=(const Config& other)
{
    if (this == &other)
        return *this;
    std::scoped_lock lock(mutex_, other.mutex_);
    values_ = other.values_;
    file_ = other.file_;
    stamp_ = other.stamp_;
    last_look_ = other.last_look_;
    return *this;
}

std::map<std::string, std::string, std::less<>> Config::read_values(std::string_view text, std::string_view source)
{
    std::map<std::string, std::string, std::less<>> values;
    int line_number = 0;
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        ++line_number;

        if (auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;

        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            throw ConfigError(fmt::format("{}:{}: expected \"key = value\", found \"{}\"", source, line_number, line));
        std::string_view key = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));
        if (key.empty())
            throw ConfigError(fmt::format("{}:{}: missing key before \"=\"", source, line_number));
        const ConfigKey* row = find_config_key(key);
        if (!row)
            throw ConfigError(fmt::format("{}:{}: unknown key \"{}\"", source, line_number, key));
        if (!config_value_valid(*row, value))
            throw ConfigError(fmt::format("{}:{}: bad value \"{}\" for key \"{}\" (expected {})", source, line_number,
                                          value, key, config_expectation(*row)));
        values.insert_or_assign(std::string(key), std::string(value));
    }
    return values;
}

Config Config::parse(std::string_view text, std::string_view source)
{
    Config config;
    for (auto& [key, value] : read_values(text, source))
        config.values_.insert_or_assign(key, value);
    return config;
}

Config::FileStamp Config::stamp_of(const std::filesystem::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return {};
    return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_size)};
}

Config Config::load(const std::filesystem::path& file)
{
    FileStamp stamp = stamp_of(file);
    Config config;
    std::ifstream in(file, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        config = parse(text.str(), file.string());
    } else if (std::filesystem::exists(file)) {
        throw ConfigError(fmt::format("{}: cannot be read", file.string()));
    }
    config.file_ = file;
    config.stamp_ = stamp;
    config.last_look_ = std::chrono::steady_clock::now();
    return config;
}

void Config::set(std::string_view key, std::string_view value)
{
    const ConfigKey* row = find_config_key(key);
    if (!row)
        throw ConfigError(fmt::format("unknown key \"{}\"", key));
    if (!config_value_valid(*row, value))
        throw ConfigError(
            fmt::format("bad value \"{}\" for key \"{}\" (expected {})", value, key, config_expectation(*row)));
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::string(value));
}

const std::string& Config::raw(std::string_view key) const
{
    key_or_throw(key);
    auto it = values_.find(key);
    return it->second;
}

std::string Config::text(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    return raw(key);
}

bool Config::is(std::string_view key, std::string_view choice) const
{
    std::lock_guard lock(mutex_);
    return raw(key) == choice;
}

std::int64_t Config::integer(std::string_view key) const
{
    std::string value = text(key);
    return std::strtoll(value.c_str(), nullptr, 10);
}

std::uint64_t Config::hex(std::string_view key) const
{
    std::string value = text(key);
    return std::strtoull(value.c_str(), nullptr, 16);
}

double Config::real(std::string_view key) const
{
    std::string value = text(key);
    return std::strtod(value.c_str(), nullptr);
}

bool Config::boolean(std::string_view key) const
{
    std::string value = text(key);
    return value == "yes" || value == "true" || value == "1" || value == "on";
}

bool Config::refresh_live(std::chrono::milliseconds min_interval)
{
    std::lock_guard lock(mutex_);
    if (file_.empty())
        return false;
    auto now = std::chrono::steady_clock::now();
    if (now - last_look_ < min_interval)
        return false;
    last_look_ = now;

    FileStamp stamp = stamp_of(file_);
    if (stamp == stamp_)
        return false;
    stamp_ = stamp;

    std::map<std::string, std::string, std::less<>> fresh;
    try {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream text;
        if (in)
            text << in.rdbuf();
        fresh = read_values(text.str(), file_.string());
    } catch (const ConfigError& error) {
        std::fprintf(stderr, "emulator: ignoring changed %s: %s\n", file_.c_str(), error.what());
        return false;
    }

    bool changed = false;
    for (const auto& key : config_keys()) {
        if (!key.live)
            continue;
        auto it = fresh.find(key.name);
        // A live key removed from the file goes back to its default.
        std::string value = it != fresh.end() ? it->second : std::string(key.default_value);
        auto& current = values_[std::string(key.name)];
        if (current != value) {
            current = std::move(value);
            changed = true;
        }
    }
    return changed;
}

std::string config_example()
{
    std::string out = "# emulator.conf: knobs of the emulated Tessiv30 instrument's hardware.\n"
                      "# Put this file in the instrument's state directory. Lines are \"key = value\";\n"
                      "# '#' starts a comment. An unknown key is an error. Keys marked (live) are\n"
                      "# re-read while the instrument runs. Every knob is shown with its default.\n";
    for (const auto& key : config_keys()) {
        out += fmt::format("\n# {}{}\n", key.description, key.live ? " (live)" : "");
        if (key.kind != ValueKind::Text)
            out += fmt::format("# value: {}\n", config_expectation(key));
        out += fmt::format("#{} = {}\n", key.name, key.default_value);
    }
    return out;
}

} // namespace emu

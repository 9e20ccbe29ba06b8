// Lists the instruments that answer the search, as a PC program finds them:
//   tessiv-search [--seconds N]
// Searches the addresses of TESSIV_SEARCH (default 127.0.0.1) for N seconds
// (default 2), prints one line per instrument and exits with 0 when at least
// one answered, 1 when none did, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "linklib/linklib.hpp"
#include "linklib/printable.hpp"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: tessiv-search [--seconds N]\n"
                         "Searches the addresses of TESSIV_SEARCH (default 127.0.0.1).\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (!end || *end || v < 1 || v > 3600) return usage();
            seconds = static_cast<int>(v);
        } else {
            return usage();
        }
    }
    try {
        (void)linklib::search_addresses(); // a bad setting is a usage error, said here
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessiv-search: %s\n", e.what());
        return 2;
    }

    const auto [found, error] = linklib::collect_instruments(std::chrono::seconds(seconds));
    if (!error.empty()) std::fprintf(stderr, "tessiv-search: %s\n", linklib::printable(error).c_str());
    for (const auto& [address, f] : found)
        std::printf("%s  %s  serial %06X  \"%s\"  %s\n", address.c_str(), linklib::printable(f.model).c_str(), f.serial,
                    linklib::printable(f.friendlyName).c_str(),
                    f.applicationRunning ? "application running" : "launcher");
    if (found.empty()) std::fprintf(stderr, "tessiv-search: no instrument answered\n");
    return found.empty() ? 1 : 0;
}

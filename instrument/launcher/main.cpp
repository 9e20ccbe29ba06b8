/*
 * Turns the command line into Options, then starts and runs the launcher. Exit status 2 means a
 * usage error and 1 an exception thrown later; otherwise it is what run() returns, or 0 after
 * printing help.
 */
#include <cstdio>
#include <cstdlib>

#include "launcher.hpp"

int main(int argc, char** argv)
{
    dockard::Options options;
    try {
        options = dockard::parse_options(argc, argv, [](const char* name) { return std::getenv(name); });
    } catch (const dockard::UsageError& e) {
        std::fprintf(stderr, "tessiv-emulator: %s\n%s", e.what(), dockard::usage().c_str());
        return 2;
    }
    if (options.help) {
        std::printf("%s", dockard::usage().c_str());
        return 0;
    }
    try {
        dockard::Launcher launcher(std::move(options));
        launcher.start();
        return launcher.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessiv-emulator: %s\n", e.what());
        return 1;
    }
}

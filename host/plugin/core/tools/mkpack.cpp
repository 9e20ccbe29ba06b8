// tessiv-mkpack OUTPUT LIBRARY [NAME=]FILE...
//
// Writes OUTPUT: a copy of LIBRARY with a data pack appended that stores each
// FILE under NAME (default: the file's own name), in the order given.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/core/data_pack.hpp"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: tessiv-mkpack OUTPUT LIBRARY [NAME=]FILE...\n");
        return 2;
    }
    try {
        std::vector<StreamCask::pack::StoredFile> files;
        for (int i = 3; i < argc; ++i) {
            std::string arg = argv[i];
            std::string name, path = arg;
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                path = arg.substr(eq + 1);
            } else {
                name = std::filesystem::u8path(path).filename().string();
            }
            std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "tessiv-mkpack: cannot open %s\n", path.c_str());
                return 1;
            }
            files.push_back({name, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})});
        }
        StreamCask::pack::appendToCopy(argv[2], argv[1], files);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessiv-mkpack: %s\n", e.what());
        return 1;
    }
    return 0;
}

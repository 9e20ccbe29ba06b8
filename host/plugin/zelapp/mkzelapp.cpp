// Builds the device program archive that the plug-in carries:
//   tessiv-mkzelapp OUTPUT PROGRAM [--bitstream FILE] [--model NAME] [--application N]
// Without --bitstream the emulated instrument's FPGA image is made here,
// with the model's letter in byte 0 of its version word.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/bitstream.hpp"
#include "launcher/zelapp.hpp"

namespace {

// Replaces the contents of `out` with every byte of the file. An empty file counts as read and
// leaves `out` empty; a file that cannot be opened leaves `out` as it was.
bool read_all(const std::string& path, std::vector<std::uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int usage()
{
    std::fprintf(stderr, "usage: tessiv-mkzelapp OUTPUT PROGRAM [--bitstream FILE] [--model NAME] [--application N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> positional;
    std::string bitstream_file, model = "Tessiv30";
    std::uint32_t application = 22;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves `i` onto it, so that the loop
        // does not see it again. At the end of the command line it gives an empty string:
        // `--model` as the last word leaves `model` empty, which the check after the loop answers
        // with the usage text.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--bitstream")
            bitstream_file = value();
        else if (a == "--model")
            model = value();
        else if (a == "--application")
            application = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a.rfind("--", 0) == 0)
            return usage();
        else
            positional.push_back(a);
    }
    if (positional.size() != 2 || model.empty()) return usage();

    std::vector<zelapp::Member> members(2);
    members[0].name = zelapp::kBitstreamName;
    if (!bitstream_file.empty()) {
        if (!read_all(bitstream_file, members[0].data)) {
            std::fprintf(stderr, "tessiv-mkzelapp: cannot read %s\n", bitstream_file.c_str());
            return 1;
        }
    } else {
        emu::BitstreamInfo design;
        // The three model names must match exactly: Tessiv30WB gives 'c', and a name not listed
        // here still builds, with 0 in this byte.
        design.version[3] = model == "Tessiv20" ? 'a' : model == "Tessiv30" ? 'b' : model == "Tessiv30WB" ? 'c' : 0;
        const std::string image = emu::make_bitstream(design);
        members[0].data.assign(image.begin(), image.end());
    }
    members[1].name = zelapp::kProgramName;
    // The program needs its execute bits, which the default mode is not relied on to give.
    members[1].mode = 0755;
    if (!read_all(positional[1], members[1].data)) {
        std::fprintf(stderr, "tessiv-mkzelapp: cannot read %s\n", positional[1].c_str());
        return 1;
    }
    try {
        const auto archive = zelapp::build(model, application, members);
        // The archive is written beside OUTPUT and then renamed over it, so a failed write leaves
        // an earlier OUTPUT as it was.
        const std::string tmp = positional[0] + ".new";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
            // Buffered bytes may reach the disk only at the close, so the stream's state is
            // checked after it; a full disk would otherwise go unnoticed.
            out.close();
            if (!out) throw std::runtime_error("cannot write " + tmp);
        }
        if (std::rename(tmp.c_str(), positional[0].c_str()) != 0)
            throw std::runtime_error("cannot write " + positional[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessiv-mkzelapp: %s\n", e.what());
        return 1;
    }
    return 0;
}

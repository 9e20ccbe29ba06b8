// Prints emulator.conf.example from the knob table:
//   emulator-conf-example > instrument/emulator/emulator.conf.example
#include <cstdio>

#include "emulator/config.hpp"

int main()
{
    std::fputs(emu::config_example().c_str(), stdout);
    return 0;
}

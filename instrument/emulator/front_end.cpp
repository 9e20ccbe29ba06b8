#include "emulator/front_end.hpp"

#include <cmath>

namespace emu::front_end {
namespace {

// Position in the band: -1 at 2390 MHz, 0 at 2440 MHz, +1 at 2490 MHz.
double band_x(double rf_hz) { return (rf_hz - 2440e6) / 50e6; }

// What each attenuator section really takes away at 2440 MHz.
constexpr double kSectionActualDb[6] = {0.52, 0.97, 2.03, 3.96, 8.06, 15.90};

} // namespace

double port_gain_db(int port, double rf_hz)
{
    const double x = band_x(rf_hz);
    if (port == 0)
        return -20.0 - 0.45 * x + 0.30 * std::sin(2.2 * x + 0.5);
    return -19.5 + 0.35 * x - 0.25 * std::cos(2.6 * x);
}

double analogue_db(double rf_hz)
{
    const double x = band_x(rf_hz) / 0.92;
    return -10.0 * std::log10(1.0 + std::pow(x * x, 6));
}

double attenuation_db(unsigned steps, double rf_hz)
{
    double db = 0;
    for (unsigned bit = 0; bit < 6; ++bit)
        if (steps & (1u << bit))
            db += kSectionActualDb[bit];
    return db * (1.0 + 0.005 * band_x(rf_hz));
}

double response_db(int port, unsigned steps, double rf_hz)
{
    return port_gain_db(port, rf_hz) + analogue_db(rf_hz) - attenuation_db(steps & 0x3F, rf_hz);
}

} // namespace emu::front_end

#include "protocol/control.hpp"

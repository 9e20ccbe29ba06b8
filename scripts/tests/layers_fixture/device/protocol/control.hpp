#include "runtime/msgque.hpp"

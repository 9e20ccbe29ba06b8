#pragma once
#include "linklib/link.hpp"

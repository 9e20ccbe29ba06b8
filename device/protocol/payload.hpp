#pragma once
// A request payload read field by field: the protocol's length-checked
// reader. A read past the end takes nothing, yields zeros and marks the
// reader failed, so a handler (or a fuzz target) never reads outside the
// payload however short it is. Fields are little-endian and packed.
#include "common/protocol/bytes.hpp"

using payload_reader = protocol::byte_reader;

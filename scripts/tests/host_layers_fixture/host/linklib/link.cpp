#include "linklib/link.hpp"
#include "reply_reader.hpp"
#include "zellib/reply_reader.hpp"

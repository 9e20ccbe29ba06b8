#include "linklib/link.hpp"
#include "zellib/reply_reader.hpp"
#include "reply_reader.hpp"

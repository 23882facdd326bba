#pragma once

#include <cstddef>

#include "simdjson.h"

// Makes parser ready for a text of length bytes before it iterates one: room for at least length
// bytes, grown to a little more than that when it has less (so memory follows the largest text
// the parser has met), and every buffer of the parser actually allocated, which the parser
// itself does not check for its string buffer. MEMALLOC when memory cannot be had; SUCCESS also
// for a text beyond the parser's maximum capacity, which its iterate refuses.
simdjson::error_code reserve_parser(simdjson::ondemand::parser& parser, size_t length) noexcept;

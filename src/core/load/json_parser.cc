#include "load/json_parser.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

// The parser's string buffer, which it keeps private: named through an explicit instantiation,
// where access checks do not apply to the member named.
std::unique_ptr<uint8_t[]>& parser_string_buffer(simdjson::ondemand::parser& parser) noexcept;
template <auto Member>
struct ParserStringBuffer {
  friend std::unique_ptr<uint8_t[]>& parser_string_buffer(simdjson::ondemand::parser& parser) noexcept {
    return parser.*Member;
  }
};
template struct ParserStringBuffer<&simdjson::ondemand::parser::string_buf>;

}  // namespace

simdjson::error_code reserve_parser(simdjson::ondemand::parser& parser, size_t length) noexcept {
  if (length > parser.max_capacity()) return simdjson::SUCCESS;
  if (parser.capacity() < length || !parser_string_buffer(parser)) {
    size_t capacity = std::max<size_t>(length + length / 8, 4096);
    capacity = std::min(capacity, parser.max_capacity());
    if (auto error = parser.allocate(capacity, parser.max_depth())) return error;
  }
  return parser_string_buffer(parser) ? simdjson::SUCCESS : simdjson::MEMALLOC;
}

#include "load/error_code.h"

namespace {

const char* const ERROR_MESSAGES[] = {
    "",  // SUCCESS has no message
    "Memory allocation failed",
    "Embedding dimension mismatch",
    "Required field missing",
    "Wrong field type",
    "Store must be finalized before searching",
    "Store already finalized, cannot add more documents",
    "Store capacity exceeded",
    "JSON parsing error",
    "File I/O error",
    "Unknown error",
    "JSON parser capacity exceeded",
    "JSON tape error",
    "JSON depth error",
    "JSON string error",
    "JSON 'true' atom error",
    "JSON 'false' atom error",
    "JSON 'null' atom error",
    "JSON number error",
    "JSON UTF-8 error",
    "JSON parser uninitialized",
    "JSON document empty",
    "JSON unescaped characters",
    "JSON unclosed string",
    "JSON unsupported architecture",
    "JSON incorrect type",
    "JSON number out of range",
    "JSON index out of bounds",
    "JSON field not found",
    "JSON I/O error",
    "JSON invalid pointer",
    "JSON invalid URI fragment",
    "JSON unexpected error",
    "JSON parser in use",
    "JSON out of order iteration",
    "JSON insufficient padding",
    "JSON incomplete array or object",
    "JSON scalar document as value",
    "JSON out of bounds",
    "JSON trailing content",
};
static_assert(sizeof(ERROR_MESSAGES) / sizeof(ERROR_MESSAGES[0]) == 40);

}  // namespace

const char* error_message(ErrorCode code) {
  uint32_t c = static_cast<uint32_t>(code);
  if (c == 0 || c > 39) return "Unknown error";
  return ERROR_MESSAGES[c];
}

ErrorCode from_json_error(simdjson::error_code code) {
  const int c = static_cast<int>(code);
  switch (c) {
    case simdjson::SUCCESS: return SUCCESS;
    case simdjson::CAPACITY: return JSON_CAPACITY_EXCEEDED;
    case simdjson::MEMALLOC: return MEMORY_ALLOCATION_FAILED;
    case simdjson::TAPE_ERROR: return JSON_TAPE_ERROR;
    case simdjson::DEPTH_ERROR: return JSON_DEPTH_ERROR;
    case simdjson::STRING_ERROR: return JSON_STRING_ERROR;
    case simdjson::T_ATOM_ERROR: return JSON_TRUE_ATOM_ERROR;
    case simdjson::F_ATOM_ERROR: return JSON_FALSE_ATOM_ERROR;
    case simdjson::N_ATOM_ERROR: return JSON_NULL_ATOM_ERROR;
    case simdjson::NUMBER_ERROR: return JSON_NUMBER_ERROR;
    case simdjson::BIGINT_ERROR: return JSON_PARSE_ERROR;
    case simdjson::UTF8_ERROR: return JSON_UTF8_ERROR;
    default: break;
  }
  // UNINITIALIZED (12) to TRAILING_CONTENT (31) keep their order as 20 to 39.
  if (c >= simdjson::UNINITIALIZED && c <= simdjson::TRAILING_CONTENT) {
    return static_cast<ErrorCode>(c + 8);
  }
  return JSON_PARSE_ERROR;
}

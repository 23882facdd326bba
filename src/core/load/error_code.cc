/*
 * Turns error codes into text and the JSON parser's codes into the store's own. The two steps
 * chain: from_json_error yields an ErrorCode, whose numeric value error_message then uses as an
 * index into a fixed table. The texts are string literals, so callers may keep the pointers and
 * must not free them.
 */
#include "load/error_code.h"

namespace {

// Indexed by ErrorCode value, so the order here must follow the enumeration: DIMENSION_MISMATCH is
// 2 and finds the third entry. The empty first entry keeps the later ones in step.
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
// Catches an entry added or dropped, but not two entries swapped, which still count 40. A new code
// needs its text, this number and the bound in error_message changed together.
static_assert(sizeof(ERROR_MESSAGES) / sizeof(ERROR_MESSAGES[0]) == 40);

}  // namespace

const char* error_message(ErrorCode code) {
  uint32_t c = static_cast<uint32_t>(code);
  // SUCCESS takes this path too, so callers get "Unknown error" for 0 rather than the empty entry.
  // The check also keeps the index inside the table: 39 is the last valid one, 40 would read past
  // its end.
  if (c == 0 || c > 39) return "Unknown error";
  return ERROR_MESSAGES[c];
}

// File parsing compares this result with the code of the document just rejected, to avoid
// reporting one error twice. Parser codes that share a result therefore count as the same error
// there.
ErrorCode from_json_error(simdjson::error_code code) {
  // Each of the parser's codes by name, so that a renumbering of its enumeration changes nothing
  // here (error_code_test checks that every one of them is named).
  switch (code) {
    case simdjson::SUCCESS: return SUCCESS;
    case simdjson::CAPACITY: return JSON_CAPACITY_EXCEEDED;
    // Shares the store's own out-of-memory code, so both read the same in messages.
    case simdjson::MEMALLOC: return MEMORY_ALLOCATION_FAILED;
    case simdjson::TAPE_ERROR: return JSON_TAPE_ERROR;
    case simdjson::DEPTH_ERROR: return JSON_DEPTH_ERROR;
    case simdjson::STRING_ERROR: return JSON_STRING_ERROR;
    case simdjson::T_ATOM_ERROR: return JSON_TRUE_ATOM_ERROR;
    case simdjson::F_ATOM_ERROR: return JSON_FALSE_ATOM_ERROR;
    case simdjson::N_ATOM_ERROR: return JSON_NULL_ATOM_ERROR;
    case simdjson::NUMBER_ERROR: return JSON_NUMBER_ERROR;
    // Has no code of its own; its result cannot be told from the fallback at the end.
    case simdjson::BIGINT_ERROR: return JSON_PARSE_ERROR;
    case simdjson::UTF8_ERROR: return JSON_UTF8_ERROR;
    case simdjson::UNINITIALIZED: return JSON_UNINITIALIZED;
    case simdjson::EMPTY: return JSON_EMPTY;
    case simdjson::UNESCAPED_CHARS: return JSON_UNESCAPED_CHARS;
    case simdjson::UNCLOSED_STRING: return JSON_UNCLOSED_STRING;
    case simdjson::UNSUPPORTED_ARCHITECTURE: return JSON_UNSUPPORTED_ARCHITECTURE;
    case simdjson::INCORRECT_TYPE: return JSON_INCORRECT_TYPE;
    case simdjson::NUMBER_OUT_OF_RANGE: return JSON_NUMBER_OUT_OF_RANGE;
    case simdjson::INDEX_OUT_OF_BOUNDS: return JSON_INDEX_OUT_OF_BOUNDS;
    case simdjson::NO_SUCH_FIELD: return JSON_NO_SUCH_FIELD;
    case simdjson::IO_ERROR: return JSON_IO_ERROR;
    case simdjson::INVALID_JSON_POINTER: return JSON_INVALID_POINTER;
    case simdjson::INVALID_URI_FRAGMENT: return JSON_INVALID_URI_FRAGMENT;
    case simdjson::UNEXPECTED_ERROR: return JSON_UNEXPECTED_ERROR;
    case simdjson::PARSER_IN_USE: return JSON_PARSER_IN_USE;
    case simdjson::OUT_OF_ORDER_ITERATION: return JSON_OUT_OF_ORDER_ITERATION;
    case simdjson::INSUFFICIENT_PADDING: return JSON_INSUFFICIENT_PADDING;
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return JSON_INCOMPLETE_ARRAY_OR_OBJECT;
    case simdjson::SCALAR_DOCUMENT_AS_VALUE: return JSON_SCALAR_DOCUMENT_AS_VALUE;
    case simdjson::OUT_OF_BOUNDS: return JSON_OUT_OF_BOUNDS;
    case simdjson::TRAILING_CONTENT: return JSON_TRAILING_CONTENT;
    // The enumeration's count, not an error. Listing it allows the switch to go without a default,
    // so compilers that check enumeration switches can warn about a code left out.
    case simdjson::NUM_ERROR_CODES: break;
  }
  return JSON_PARSE_ERROR;
}

#pragma once

#include <cstdint>

#include "simdjson.h"

// Result of store operations. 0 is success; 1 to 39 are failures, each with one message
// (error_message). The parser's own codes are mapped onto 1, 8 and 11 to 39 by from_json_error,
// each by its name.
enum ErrorCode : uint32_t {
  SUCCESS = 0,
  MEMORY_ALLOCATION_FAILED = 1,
  DIMENSION_MISMATCH = 2,
  MISSING_FIELD = 3,
  WRONG_FIELD_TYPE = 4,
  NOT_FINALIZED = 5,
  ALREADY_FINALIZED = 6,
  CAPACITY_EXCEEDED = 7,
  JSON_PARSE_ERROR = 8,
  FILE_IO_ERROR = 9,
  UNKNOWN_ERROR = 10,
  JSON_CAPACITY_EXCEEDED = 11,
  JSON_TAPE_ERROR = 12,
  JSON_DEPTH_ERROR = 13,
  JSON_STRING_ERROR = 14,
  JSON_TRUE_ATOM_ERROR = 15,
  JSON_FALSE_ATOM_ERROR = 16,
  JSON_NULL_ATOM_ERROR = 17,
  JSON_NUMBER_ERROR = 18,
  JSON_UTF8_ERROR = 19,
  JSON_UNINITIALIZED = 20,
  JSON_EMPTY = 21,
  JSON_UNESCAPED_CHARS = 22,
  JSON_UNCLOSED_STRING = 23,
  JSON_UNSUPPORTED_ARCHITECTURE = 24,
  JSON_INCORRECT_TYPE = 25,
  JSON_NUMBER_OUT_OF_RANGE = 26,
  JSON_INDEX_OUT_OF_BOUNDS = 27,
  JSON_NO_SUCH_FIELD = 28,
  JSON_IO_ERROR = 29,
  JSON_INVALID_POINTER = 30,
  JSON_INVALID_URI_FRAGMENT = 31,
  JSON_UNEXPECTED_ERROR = 32,
  JSON_PARSER_IN_USE = 33,
  JSON_OUT_OF_ORDER_ITERATION = 34,
  JSON_INSUFFICIENT_PADDING = 35,
  JSON_INCOMPLETE_ARRAY_OR_OBJECT = 36,
  JSON_SCALAR_DOCUMENT_AS_VALUE = 37,
  JSON_OUT_OF_BOUNDS = 38,
  JSON_TRAILING_CONTENT = 39,
};

// The message of a failure code; "Unknown error" above 39.
const char* error_message(ErrorCode code);
// Maps a code of the JSON parser onto ErrorCode; codes it does not know give JSON_PARSE_ERROR.
ErrorCode from_json_error(simdjson::error_code code);

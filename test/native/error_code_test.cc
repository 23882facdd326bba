#include "load/error_code.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(ErrorCodeTest, MessagesAndParserCodes) {
  EXPECT_STREQ(error_message(MEMORY_ALLOCATION_FAILED), "Memory allocation failed");
  EXPECT_STREQ(error_message(CAPACITY_EXCEEDED), "Store capacity exceeded");
  EXPECT_STREQ(error_message(ALREADY_FINALIZED), "Store already finalized, cannot add more documents");
  EXPECT_STREQ(error_message(JSON_FALSE_ATOM_ERROR), "JSON 'false' atom error");
  EXPECT_STREQ(error_message(JSON_NO_SUCH_FIELD), "JSON field not found");
  EXPECT_STREQ(error_message(JSON_TRAILING_CONTENT), "JSON trailing content");
  EXPECT_STREQ(error_message(UNKNOWN_ERROR), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(40)), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(1000)), "Unknown error");

  // Every parser code: 0-11 by name, 12-31 shifted by 8, anything else JSON_PARSE_ERROR.
  const struct { int parser; uint32_t code; } cases[] = {
      {0, 0},   {1, 11},  {2, 1},   {3, 12},  {4, 13},  {5, 14},  {6, 15},  {7, 16},  {8, 17},
      {9, 18},  {10, 8},  {11, 19}, {12, 20}, {13, 21}, {14, 22}, {15, 23}, {16, 24}, {17, 25},
      {18, 26}, {19, 27}, {20, 28}, {21, 29}, {22, 30}, {23, 31}, {24, 32}, {25, 33}, {26, 34},
      {27, 35}, {28, 36}, {29, 37}, {30, 38}, {31, 39}, {32, 8},  {99, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parser);
    EXPECT_EQ(static_cast<uint32_t>(from_json_error(static_cast<simdjson::error_code>(c.parser))), c.code);
  }
  // The names line up with the parser's own enumeration.
  EXPECT_EQ(from_json_error(simdjson::NO_SUCH_FIELD), JSON_NO_SUCH_FIELD);
  EXPECT_EQ(from_json_error(simdjson::INCORRECT_TYPE), JSON_INCORRECT_TYPE);
  EXPECT_EQ(from_json_error(simdjson::TRAILING_CONTENT), JSON_TRAILING_CONTENT);
  // Each message of the same meaning: the parser's 12-31 map onto codes whose texts name them.
  EXPECT_STREQ(error_message(from_json_error(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)), "JSON incomplete array or object");
  EXPECT_STREQ(error_message(from_json_error(simdjson::EMPTY)), "JSON document empty");
}

// ---- Arena ------------------------------------------------------------------------------------

/*
 * Pins how parser failures become the loader's own codes and texts, through from_json_error and
 * then error_message. One test fixes the raw numbers, including what happens beyond the known
 * range. The other goes through the parser's enumeration by name and counts its rows, so a gap or
 * a repeat in the table fails too. The two overlap on purpose: numbers alone would miss a
 * reordered parser enumeration, and names alone would miss renumbered codes.
 */
#include "load/error_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(ErrorCodeTest, MessagesAndParserCodes) {
  // The texts are compared character for character, so rewording a message means changing it here
  // and in the table of the next test.
  EXPECT_STREQ(error_message(MEMORY_ALLOCATION_FAILED), "Memory allocation failed");
  EXPECT_STREQ(error_message(CAPACITY_EXCEEDED), "Store capacity exceeded");
  EXPECT_STREQ(error_message(ALREADY_FINALIZED), "Store already finalized, cannot add more documents");
  EXPECT_STREQ(error_message(JSON_FALSE_ATOM_ERROR), "JSON 'false' atom error");
  EXPECT_STREQ(error_message(JSON_NO_SUCH_FIELD), "JSON field not found");
  EXPECT_STREQ(error_message(JSON_TRAILING_CONTENT), "JSON trailing content");
  EXPECT_STREQ(error_message(UNKNOWN_ERROR), "Unknown error");
  // 40 is one past 39, the highest code in the table below, so it checks the edge of the known
  // range; 1000 checks a value far outside it. Both must get the fallback text rather than a null
  // or a neighbouring message.
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(40)), "Unknown error");
  EXPECT_STREQ(error_message(static_cast<ErrorCode>(1000)), "Unknown error");

  // Every parser code: 0-11 by name, 12-31 shifted by 8, anything else JSON_PARSE_ERROR.
  const struct { int parser; uint32_t code; } cases[] = {
      {0, 0},   {1, 11},  {2, 1},   {3, 12},  {4, 13},  {5, 14},  {6, 15},  {7, 16},  {8, 17},
      {9, 18},  {10, 8},  {11, 19}, {12, 20}, {13, 21}, {14, 22}, {15, 23}, {16, 24}, {17, 25},
      {18, 26}, {19, 27}, {20, 28}, {21, 29}, {22, 30}, {23, 31}, {24, 32}, {25, 33}, {26, 34},
      {27, 35}, {28, 36}, {29, 37}, {30, 38}, {31, 39}, {32, 8},  {99, 8},
  };
  // Parser code 12 must give 12 + 8 = 20 and 31 must give 39, while 32 and 99 lie past the shifted
  // range and give 8, the same code as 10.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parser);
    // Comparing as plain integers makes a renumbered ErrorCode fail here even if its names still
    // match.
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

// Every code of the parser's enumeration, by name, with the code and message it is reported
// with; the table must name each of the parser's codes once, so that a code the parser adds is
// noticed here.
TEST(ErrorCodeTest, EveryParserCodeMapsByName) {
  // SUCCESS is paired with "Unknown error" because error_message has no text of its own for it.
  // BIGINT_ERROR is the one named parser code that shares the catch-all JSON_PARSE_ERROR.
  const struct {
    simdjson::error_code parser;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {simdjson::SUCCESS, SUCCESS, "Unknown error"},
      {simdjson::CAPACITY, JSON_CAPACITY_EXCEEDED, "JSON parser capacity exceeded"},
      {simdjson::MEMALLOC, MEMORY_ALLOCATION_FAILED, "Memory allocation failed"},
      {simdjson::TAPE_ERROR, JSON_TAPE_ERROR, "JSON tape error"},
      {simdjson::DEPTH_ERROR, JSON_DEPTH_ERROR, "JSON depth error"},
      {simdjson::STRING_ERROR, JSON_STRING_ERROR, "JSON string error"},
      {simdjson::T_ATOM_ERROR, JSON_TRUE_ATOM_ERROR, "JSON 'true' atom error"},
      {simdjson::F_ATOM_ERROR, JSON_FALSE_ATOM_ERROR, "JSON 'false' atom error"},
      {simdjson::N_ATOM_ERROR, JSON_NULL_ATOM_ERROR, "JSON 'null' atom error"},
      {simdjson::NUMBER_ERROR, JSON_NUMBER_ERROR, "JSON number error"},
      {simdjson::BIGINT_ERROR, JSON_PARSE_ERROR, "JSON parsing error"},
      {simdjson::UTF8_ERROR, JSON_UTF8_ERROR, "JSON UTF-8 error"},
      {simdjson::UNINITIALIZED, JSON_UNINITIALIZED, "JSON parser uninitialized"},
      {simdjson::EMPTY, JSON_EMPTY, "JSON document empty"},
      {simdjson::UNESCAPED_CHARS, JSON_UNESCAPED_CHARS, "JSON unescaped characters"},
      {simdjson::UNCLOSED_STRING, JSON_UNCLOSED_STRING, "JSON unclosed string"},
      {simdjson::UNSUPPORTED_ARCHITECTURE, JSON_UNSUPPORTED_ARCHITECTURE, "JSON unsupported architecture"},
      {simdjson::INCORRECT_TYPE, JSON_INCORRECT_TYPE, "JSON incorrect type"},
      {simdjson::NUMBER_OUT_OF_RANGE, JSON_NUMBER_OUT_OF_RANGE, "JSON number out of range"},
      {simdjson::INDEX_OUT_OF_BOUNDS, JSON_INDEX_OUT_OF_BOUNDS, "JSON index out of bounds"},
      {simdjson::NO_SUCH_FIELD, JSON_NO_SUCH_FIELD, "JSON field not found"},
      {simdjson::IO_ERROR, JSON_IO_ERROR, "JSON I/O error"},
      {simdjson::INVALID_JSON_POINTER, JSON_INVALID_POINTER, "JSON invalid pointer"},
      {simdjson::INVALID_URI_FRAGMENT, JSON_INVALID_URI_FRAGMENT, "JSON invalid URI fragment"},
      {simdjson::UNEXPECTED_ERROR, JSON_UNEXPECTED_ERROR, "JSON unexpected error"},
      {simdjson::PARSER_IN_USE, JSON_PARSER_IN_USE, "JSON parser in use"},
      {simdjson::OUT_OF_ORDER_ITERATION, JSON_OUT_OF_ORDER_ITERATION, "JSON out of order iteration"},
      {simdjson::INSUFFICIENT_PADDING, JSON_INSUFFICIENT_PADDING, "JSON insufficient padding"},
      {simdjson::INCOMPLETE_ARRAY_OR_OBJECT, JSON_INCOMPLETE_ARRAY_OR_OBJECT, "JSON incomplete array or object"},
      {simdjson::SCALAR_DOCUMENT_AS_VALUE, JSON_SCALAR_DOCUMENT_AS_VALUE, "JSON scalar document as value"},
      {simdjson::OUT_OF_BOUNDS, JSON_OUT_OF_BOUNDS, "JSON out of bounds"},
      {simdjson::TRAILING_CONTENT, JSON_TRAILING_CONTENT, "JSON trailing content"},
  };
  // One counter per parser code, sized by the parser itself: if its enumeration grows, the new
  // slot exists but stays at 0 until a row is added above.
  std::vector<int> named(simdjson::NUM_ERROR_CODES, 0);
  for (const auto& c : cases) {
    // This is the parser's own description, used to label failures; the unqualified error_message
    // below is the one under test.
    SCOPED_TRACE(simdjson::error_message(c.parser));
    // ASSERT stops the test here, where EXPECT would go on to index the vector out of bounds; a
    // negative code would turn into a huge size_t.
    ASSERT_GE(static_cast<int>(c.parser), 0);
    ASSERT_LT(static_cast<int>(c.parser), simdjson::NUM_ERROR_CODES);
    ++named[static_cast<size_t>(c.parser)];
    EXPECT_EQ(from_json_error(c.parser), c.code);
    EXPECT_STREQ(error_message(from_json_error(c.parser)), c.message);
  }
  // A count of 0 means the table lacks that code, and 2 means it is listed twice.
  for (int c = 0; c < simdjson::NUM_ERROR_CODES; ++c) EXPECT_EQ(named[static_cast<size_t>(c)], 1) << "parser code " << c;
  // The enumeration's end marker is not a real error, so it takes the same fallback as any unknown
  // number.
  EXPECT_EQ(from_json_error(simdjson::NUM_ERROR_CODES), JSON_PARSE_ERROR);
}

// ---- Arena ------------------------------------------------------------------------------------

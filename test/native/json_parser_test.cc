#include "load/json_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "allocation_failures.h"
#include "simdjson.h"
#include "store_test_support.h"
#include "store/vector_store.h"

// reserve_parser with one allocation refused, each in turn: it reports MEMALLOC, or the parser it
// leaves has every buffer and reads a document; either way it serves the next text. Without it
// the parser took a refused string buffer for success and wrote through a null pointer.
TEST(VectorStoreTest, ReserveParserChecksEveryBuffer) {
  const std::string json = doc_json("a", std::string(5000, 'q'), "1,2,3");
  bool reached_the_end = false;
  for (long fail_at = 0; fail_at < 100 && !reached_the_end; ++fail_at) {
    SCOPED_TRACE("failure at allocation " + std::to_string(fail_at));
    simdjson::ondemand::parser parser;
    fail_only_once = true;
    allocations_before_failure = fail_at;
    const simdjson::error_code reserved = reserve_parser(parser, json.size());
    reached_the_end = allocations_before_failure != -1;
    allocations_before_failure = -1;
    fail_only_once = false;
    EXPECT_TRUE(reserved == simdjson::SUCCESS || reserved == simdjson::MEMALLOC) << reserved;
    if (reserved != simdjson::SUCCESS) ASSERT_EQ(reserve_parser(parser, json.size()), simdjson::SUCCESS);
    EXPECT_GE(parser.capacity(), json.size());
    VectorStore store(3);
    simdjson::padded_string padded(json);
    simdjson::ondemand::document document;
    ASSERT_EQ(parser.iterate(padded).get(document), simdjson::SUCCESS);
    ASSERT_EQ(store.add_document(document), SUCCESS);
    EXPECT_EQ(store.get_entry(0).text.view(), std::string(5000, 'q'));
  }
  EXPECT_TRUE(reached_the_end);
  // Room follows the largest text met, a little more; beyond the maximum capacity the parser's own
  // refusal stands.
  simdjson::ondemand::parser parser(100000);
  ASSERT_EQ(reserve_parser(parser, 10), simdjson::SUCCESS);
  EXPECT_LT(parser.capacity(), 10000u);
  ASSERT_EQ(reserve_parser(parser, 50000), simdjson::SUCCESS);
  EXPECT_GE(parser.capacity(), 50000u);
  EXPECT_LE(parser.capacity(), 60000u);
  EXPECT_EQ(reserve_parser(parser, 200000), simdjson::SUCCESS);
  EXPECT_LE(parser.capacity(), 100000u);
}

/*
 * Checks how metadata texts become typed columns, one per field path, and how MetadataColumns
 * keeps and shares those columns. The tests go through one helper that serves texts from a vector
 * and can count how often a text is fetched. That count shows when a column is built and when a
 * kept one is returned, while comparing the shared pointers shows whether two calls got the same
 * object. The last two tests cover simultaneous callers and a changed document count.
 */
#include "filter/metadata_columns.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The callback hands out views into texts, so the strings must stay unchanged during the call. The
// counter is atomic because texts can be fetched from several threads at once.
std::vector<std::shared_ptr<const FieldColumn>> read(MetadataColumns& columns, const std::vector<std::string>& texts,
                                                     const std::vector<std::string>& paths,
                                                     std::atomic<uint64_t>* reads = nullptr) {
  return columns.columns(paths, texts.size(), [&](uint64_t i) {
    if (reads) ++*reads;
    return std::string_view(texts[i]);
  });
}

// A string's payload is its index in the column's dictionary, so this is meaningful only where
// kind(doc) is STRING.
std::string string_at(const FieldColumn& column, uint64_t doc) { return std::string(column.dictionary()[column.payload(doc)]); }

}  // namespace

TEST(MetadataColumnsTest, ReadsEachKindOfValue) {
  const std::vector<std::string> texts = {
      R"({"embedding":[0.5,1],"v":1.5,"s":{"t":"a\"b"}})",
      R"({"v":"x","s":{"t":7}})",
      R"({"v":[1,"x",null,[2],{"a":1}],"s":"flat"})",
      R"({"v":true,"w":false})",
      R"({"v":null})",
      R"({"v":{"nested":1}})",
      R"({})",
      "",
      // A leading embedding is passed over however it is spaced; elsewhere the text is parsed whole.
      " { \"embedding\" : [1, 2.5e-3 , -0] , \"v\" : 8, \"s\": {\"t\": \"]\"} }",
      R"({"embedding":[1,2]})",
      R"({"v":9,"embedding":[3],"s":{"t":"u"}})",
      R"({"embedding":[],"v":10})",
  };
  MetadataColumns columns;
  // "s.t" names member t inside the object s. The order of the paths is the order of the returned
  // columns.
  const auto cols = read(columns, texts, {"v", "s.t", "embedding"});
  const FieldColumn& v = *cols[0];
  const FieldColumn& st = *cols[1];
  ASSERT_EQ(v.size(), texts.size());
  EXPECT_EQ(v.kind(0), ValueKind::NUMBER);
  EXPECT_EQ(v.number(0), 1.5);
  EXPECT_EQ(v.kind(1), ValueKind::STRING);
  EXPECT_EQ(string_at(v, 1), "x");
  ASSERT_EQ(v.kind(2), ValueKind::ARRAY);
  ASSERT_EQ(v.element_count(2), 5u);
  const FieldColumn::Element* e = v.elements(2);
  EXPECT_EQ(e[0].kind, ValueKind::NUMBER);
  EXPECT_EQ(FieldColumn::as_number(e[0].payload), 1.0);
  EXPECT_EQ(e[1].kind, ValueKind::STRING);
  EXPECT_EQ(e[1].payload, v.payload(1));  // one number per distinct string, arrays included
  EXPECT_EQ(e[2].kind, ValueKind::NULL_VALUE);
  // An array keeps its scalar elements by kind, but a nested array or object is recorded only as
  // OTHER, with its place in the array kept.
  EXPECT_EQ(e[3].kind, ValueKind::OTHER);
  EXPECT_EQ(e[4].kind, ValueKind::OTHER);
  EXPECT_EQ(v.kind(3), ValueKind::TRUE_VALUE);
  EXPECT_EQ(v.kind(4), ValueKind::NULL_VALUE);
  EXPECT_EQ(v.kind(5), ValueKind::OTHER);
  EXPECT_EQ(v.kind(6), ValueKind::MISSING);
  EXPECT_EQ(v.kind(7), ValueKind::MISSING);
  EXPECT_EQ(st.kind(0), ValueKind::STRING);
  // The dictionary holds the decoded string: the escaped quote in the text has lost its backslash.
  EXPECT_EQ(string_at(st, 0), "a\"b");
  EXPECT_EQ(st.kind(1), ValueKind::NUMBER);
  EXPECT_EQ(st.kind(2), ValueKind::MISSING);  // "s" is a string: nothing below it
  EXPECT_EQ(v.number(8), 8.0);
  EXPECT_EQ(string_at(st, 8), "]");
  EXPECT_EQ(v.kind(9), ValueKind::MISSING);
  EXPECT_EQ(v.number(10), 9.0);
  EXPECT_EQ(string_at(st, 10), "u");
  EXPECT_EQ(v.number(11), 10.0);
  // Asking for the embedding finds nothing, even in the documents that have one (0, 8, 9, 10 and
  // 11), wherever it stands among the members.
  for (uint64_t i = 0; i < texts.size(); ++i) EXPECT_EQ(cols[2]->kind(i), ValueKind::MISSING);
}

TEST(MetadataColumnsTest, KeepsAColumnForLaterCallsAndReadsOnlyNewFields) {
  std::vector<std::string> texts;
  // Document 4, for example, is {"a":4,"b":"s1"}. Field b takes just the values s0, s1 and s2,
  // which gives the dictionary size of 3 checked below.
  for (int i = 0; i < 100; ++i) texts.push_back("{\"a\":" + std::to_string(i) + ",\"b\":\"s" + std::to_string(i % 3) + "\"}");
  MetadataColumns columns;
  std::atomic<uint64_t> reads{0};
  const auto first = read(columns, texts, {"a"}, &reads);
  EXPECT_EQ(reads.load(), texts.size());
  const auto again = read(columns, texts, {"a"}, &reads);
  EXPECT_EQ(reads.load(), texts.size());  // nothing read the second time
  // Compares pointers, so it is the same column object and not an equal copy.
  EXPECT_EQ(again[0], first[0]);
  const auto both = read(columns, texts, {"b", "a", "b"}, &reads);
  EXPECT_EQ(reads.load(), 2 * texts.size());  // b read once, a not again
  EXPECT_EQ(both[1], first[0]);
  EXPECT_EQ(both[0], both[2]);
  EXPECT_EQ(both[0]->dictionary().size(), 3u);
  EXPECT_EQ(columns.size(), 2u);
  // A lower bound of 9 bytes per document in each of the two columns, 1800 bytes here.
  EXPECT_GE(columns.memory_usage(), 2 * texts.size() * 9);
}

TEST(MetadataColumnsTest, ConcurrentCallsReadAFieldOnceAndAgree) {
  std::vector<std::string> texts;
  // Document 100 holds ["w3","w9"], as 100 % 97 = 3 and 100 % 13 = 9. Documents 0 to 12 hold one
  // string twice, and the same strings recur far apart, so threads working on different documents
  // meet the same ones.
  for (int i = 0; i < 5000; ++i) texts.push_back("{\"t\":[\"w" + std::to_string(i % 97) + "\",\"w" + std::to_string(i % 13) + "\"]}");
  MetadataColumns columns;
  std::atomic<uint64_t> reads{0};
  std::vector<std::shared_ptr<const FieldColumn>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of seen, which has its full size beforehand, so no lock is
  // needed. t is captured by value because the loop goes on changing it.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = read(columns, texts, {"t"}, &reads)[0]; });
  for (auto& thread : threads) thread.join();
  // 5000 fetches and not 8 * 5000: the callers share one reading of the field.
  EXPECT_EQ(reads.load(), texts.size());
  for (const auto& column : seen) EXPECT_EQ(column, seen[0]);
  // Whatever thread read which block, each document's strings are the ones it holds.
  const FieldColumn& c = *seen[0];
  for (uint64_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(c.element_count(i), 2u);
    EXPECT_EQ(c.dictionary()[c.elements(i)[0].payload], "w" + std::to_string(i % 97));
    EXPECT_EQ(c.dictionary()[c.elements(i)[1].payload], "w" + std::to_string(i % 13));
  }
}

TEST(MetadataColumnsTest, ADifferentDocumentCountReadsTheColumnAgain) {
  std::vector<std::string> texts = {R"({"a":1})", R"({"a":2})"};
  MetadataColumns columns;
  const auto two = read(columns, texts, {"a"});
  // Going from two documents to three is what makes the kept column unusable for the next call.
  texts.push_back(R"({"a":3})");
  const auto three = read(columns, texts, {"a"});
  EXPECT_EQ(three[0]->size(), 3u);
  EXPECT_EQ(three[0]->number(2), 3.0);
  EXPECT_EQ(two[0]->size(), 2u);  // a column handed out stays as it was
}

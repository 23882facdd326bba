/*
 * Checks the removal of the top-level "embedding" member from a metadata object's JSON text, and
 * the validity check for such text. Three helpers run the combined function, the quick scan alone
 * and the parser alone, each appending to a buffer that already holds a character. Fixed cases pin
 * the exact output, broken texts must come out as the parser has them, and random objects compare
 * scan and parser on shapes nobody wrote by hand.
 */
#include "store/metadata_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string quick(std::string_view json) {
  std::string out = "<";  // what was in the buffer before stays
  append_metadata_without_embedding(json, out);
  return out;
}

// The quick scan alone, which must read every object a store holds.
std::string scanned(std::string_view json) {
  std::string out = "<";
  EXPECT_TRUE(scan_metadata_without_embedding(json, out)) << json;
  return out;
}

// The parser alone, the reference the other two helpers are compared with.
std::string parsed(std::string_view json) {
  std::string out = "<";
  append_metadata_without_embedding_parsed(json, out);
  return out;
}

TEST(MetadataText, DropsTheEmbeddingAndKeepsTheRestAsWritten) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"embedding":[0.1,-2e-3,3]})", "{}"},
      {R"({})", "{}"},
      {R"(  { }  )", "{}"},
      {R"({"a":1,"embedding":[1,2],"b":"x"})", R"({"a":1,"b":"x"})"},
      {R"({"embedding":[1],"a":true})", R"({"a":true})"},
      {R"({"a":null,"embedding":[1]})", R"({"a":null})"},
      {R"({ "a" : 1 , "embedding" : [ 1 , 2 ] , "b" : [ 1, {"c": "]"} ] })", R"({"a":1,"b":[ 1, {"c": "]"} ]})"},
      {"{\n\t\"year\": 2024,\r\n\"embedding\": [1.5,\n2.5]\n}", R"({"year":2024})"},
      {R"({"s":"quote \" and \\ and ] } [ {","embedding":[0]})", R"({"s":"quote \" and \\ and ] } [ {"})"},
      {R"({"emb\u0065dding":1,"embedding":[0]})", R"({"emb\u0065dding":1})"},
      {R"({"nested":{"embedding":[1,2]},"embedding":[3]})", R"({"nested":{"embedding":[1,2]}})"},
      {R"({"embedding":[1],"embedding":[2],"x":-0.5e10})", R"({"x":-0.5e10})"},
      {R"({"text":"Москва 東京 😀","embedding":[1]})", R"({"text":"Москва 東京 😀"})"},
      {R"({"embedding":{"not":"an array"},"k":[[[]]]})", R"({"k":[[[]]]})"},
      {R"({"e":"\\","f":"\\\""})", R"({"e":"\\","f":"\\\""})"},
  };
  for (const Case& c : cases) {
    // The scan must give the expected text by itself; the next check then holds the combined
    // function to the parser's output.
    EXPECT_EQ(scanned(c.json), std::string("<") + c.expected) << c.json;
    EXPECT_EQ(quick(c.json), parsed(c.json)) << c.json;
  }
  // Not objects: as they are, from the parser.
  for (const char* json : {"[1,2,3]", R"("embedding")", "null"}) {
    std::string out = "<";
    // A refusing scan must leave the buffer as it found it, or its partial output would stand in
    // front of what the parser appends.
    EXPECT_FALSE(scan_metadata_without_embedding(json, out));
    EXPECT_EQ(out, "<");
    EXPECT_EQ(quick(json), std::string("<") + json);
  }
}

TEST(MetadataText, TextsTheScanCannotReadGoToTheParser) {
  // Cut short, or with a missing separator: the parser's verdict, whatever it is.
  for (const char* json : {R"({"a":1)", R"({"a" 1})", R"({"a":1 "b":2})", R"({"a":)", R"({"a":[1,2})", R"({a:1})",
                           R"({"a":"open)", "", "   "}) {
    // Only agreement is asked for, so a change in how the parser treats broken text does not fail
    // here.
    EXPECT_EQ(quick(json), parsed(json)) << json;
  }
}

// Random metadata objects in the shapes a store holds (the embedding anywhere among other
// members, values nested, strings with escapes and brackets, spaces anywhere or nowhere): the
// quick scan and the parser agree on every one.
std::string random_value(std::mt19937& rng, int depth) {
  // These are complete JSON tokens with their quotes, so they are pasted in without escaping.
  // Brackets and escaped quotes inside them would mislead a scan that lost track of where a string
  // ends.
  static const char* strings[] = {R"("")", R"("plain")", R"("a \"quoted\" ] word")", R"("back\\slash")",
                                  R"("{[}]")", R"("\u00e9t\u00e9")", R"("日本")"};
  static const char* scalars[] = {"0", "-1", "3.25", "1e-7", "-0.0", "true", "false", "null", "12345678901234567890"};
  // Below depth 3 only strings and scalars are drawn, which ends the recursion: containers occur
  // at depths 0 to 3.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 1 : 3);
  // Empty two times in three, otherwise a space or a newline with equal chance.
  auto space = [&]() -> std::string { return rng() % 3 ? "" : rng() % 2 ? " " : "\n"; };
  switch (kind(rng)) {
    case 0:
      return strings[rng() % std::size(strings)];
    case 1:
      return scalars[rng() % std::size(scalars)];
    case 2: {
      std::string out = "[" + space();
      const int count = static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) out += (i ? "," + space() : "") + random_value(rng, depth + 1) + space();
      return out + "]";
    }
    default: {
      std::string out = "{" + space();
      const int count = static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) {
        // Numbering the keys keeps them distinct within one object.
        out += (i ? "," + space() : "") + "\"k" + std::to_string(i) + "\"" + space() + ":" + space() +
               random_value(rng, depth + 1) + space();
      }
      return out + "}";
    }
  }
}

TEST(MetadataText, AgreesWithTheParserOnRandomObjects) {
  // The fixed seed repeats the same texts on each run with a given build, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const int members = static_cast<int>(rng() % 5);
    // Any position from first to last. The loop below runs members + 1 times and gives one turn to
    // the embedding: members = 2 with embedding_at = 1 yields m0, embedding, m2.
    const int embedding_at = static_cast<int>(rng() % (members + 1));
    std::string json = rng() % 2 ? "{" : " {\n";
    bool first = true;
    for (int m = 0; m <= members; ++m) {
      if (!first) json += rng() % 2 ? "," : " ,\n ";
      first = false;
      if (m == embedding_at) {
        json += "\"embedding\":[";
        const int dims = static_cast<int>(rng() % 40);
        // Values run from -1000.5 to 999.5, and dims = 0 gives an empty array.
        for (int d = 0; d < dims; ++d) json += (d ? "," : "") + std::to_string(static_cast<int>(rng() % 2000) - 1000) + ".5";
        json += "]";
      } else {
        json += "\"m" + std::to_string(m) + "\"" + (rng() % 2 ? ":" : " : ") + random_value(rng, 0);
      }
    }
    json += rng() % 2 ? "}" : " }\n";
    // Uses the scan alone because the combined function would hide a refusal by turning to the
    // parser. The text is printed on failure, and the first mismatch ends the test.
    ASSERT_EQ(scanned(json), parsed(json)) << json;
  }
}

TEST(MetadataText, IsJsonTextChecksEveryValue) {
  for (const char* good : {"{}", "{\"a\":[1,2],\"b\":{\"c\":null}}", " {\"x\": \"\\u00e9\"} ", "[1]", "3"}) {
    EXPECT_TRUE(is_json_text(good)) << good;
  }
  // What the quick scan passes over: a value's inside, a bare word, a missing member.
  for (const char* bad : {"{\"a\":[1,,2]}", "{\"a\":nonsense}", "{\"a\";1}", "{\"a\":1,}", "{\"a\":\"\\q\"}", "", "{} {}", "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(is_json_text(bad)) << bad;
  }
}

}  // namespace

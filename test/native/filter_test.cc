#include "filter/filter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "simdjson.h"

namespace {

// Recurses through objects and arrays, so the tree has the nesting of the JSON. Keys and strings
// are copied into std::string because the element's views point into the parser, which parse
// destroys when it returns.
FilterValue from_dom(simdjson::dom::element e) {
  FilterValue v;
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT:
      v.type = FilterValue::OBJECT;
      // Members are appended in the order of the text; the test of fields() in order of mention
      // relies on it.
      for (auto [key, value] : simdjson::dom::object(e)) v.members.emplace_back(std::string(key), from_dom(value));
      break;
    case simdjson::dom::element_type::ARRAY:
      v.type = FilterValue::ARRAY;
      for (auto item : simdjson::dom::array(e)) v.items.push_back(from_dom(item));
      break;
    case simdjson::dom::element_type::STRING:
      v.type = FilterValue::STRING;
      v.text = std::string(std::string_view(e));
      break;
    case simdjson::dom::element_type::BOOL:
      v.type = FilterValue::BOOLEAN;
      v.boolean = bool(e);
      break;
    case simdjson::dom::element_type::NULL_VALUE: v.type = FilterValue::NULL_VALUE; break;
    // Signed, unsigned and floating-point numbers all arrive here and become a double, so 2020 and
    // 2020.0 give the same operand.
    default:
      v.type = FilterValue::NUMBER;
      v.number = double(e);
  }
  return v;
}

// A filter written as JSON text.
FilterValue parse(const std::string& json) {
  simdjson::dom::parser parser;
  // Malformed JSON makes value() throw, so a mistyped case fails its test instead of yielding an
  // empty filter.
  return from_dom(parser.parse(simdjson::padded_string(json)).value());
}

std::set<uint32_t> kept(const std::vector<std::string>& metadata, const std::string& where) {
  Filter filter;
  const Status compiled = Filter::compile(parse(where), filter);
  EXPECT_TRUE(compiled.ok()) << compiled.message();
  MetadataColumns columns;
  const auto cols = columns.columns(filter.fields(), metadata.size(),
                                    [&](uint64_t i) { return std::string_view(metadata[i]); });
  const DocumentSet set = filter.evaluate(cols, metadata.size());
  const std::vector<uint32_t> members = set.members();
  EXPECT_EQ(set.count(), members.size());
  return {members.begin(), members.end()};
}

const std::vector<std::string> METADATA = {
    R"({"embedding":[1,2],"cat":"a","year":2020,"tags":["x","y"],"source":{"year":1999,"name":"\u00e9"},"flag":true})",
    R"({"cat":"b","year":2021.5,"tags":[],"source":{"year":"1999"},"flag":false,"nul":null})",
    R"({"cat":"a","year":"2020","tags":["y",3,null],"flag":null})",
    R"({"cat":"c\"q","n":-0.0})",
    R"({})",
    R"({"cat":["a","b"],"year":1e3})",
};

}  // namespace

// Conditions side by side in one object must all hold. In the case with cat "a" and a not, cat
// gives {0,2,5}, the or gives {0,2}, its negation {1,3,4,5}, and the intersection {5}.
TEST(FilterTest, KeepsTheDocumentsEachFilterMatches) {
  const struct {
    const char* where;
    std::set<uint32_t> docs;
  } cases[] = {
      {R"({})", {0, 1, 2, 3, 4, 5}},
      {R"({"cat":"a"})", {0, 2, 5}},  // an array matches when an element does
      {R"({"cat":{"eq":"a"}})", {0, 2, 5}},
      {R"({"cat":{"ne":"a"}})", {1, 3, 4}},  // ne matches a missing field
      {R"({"cat":{"in":["b","c\"q"]}})", {1, 3, 5}},
      {R"({"cat":{"nin":["a"]}})", {1, 3, 4}},
      {R"({"cat":{"in":[]}})", {}},
      {R"({"cat":{"nin":[]}})", {0, 1, 2, 3, 4, 5}},
      {R"({"year":2020})", {0}},  // the string "2020" is not the number
      {R"({"year":{"gt":2020}})", {1}},
      {R"({"year":{"gte":2020}})", {0, 1}},
      {R"({"year":{"lt":2020}})", {5}},
      {R"({"year":{"gte":1000,"lt":2021}})", {0, 5}},
      {R"({"year":{"gt":"2019"}})", {2}},  // a string bound ranges over strings only
      {R"({"cat":{"gt":"a"}})", {1, 3}},   // bytewise; an array is never in a range
      {R"({"tags":{"gt":0}})", {}},
      {R"({"source.year":1999})", {0}},
      {R"({"source.year":{"exists":true}})", {0, 1}},
      {R"({"source":{"exists":true}})", {0, 1}},
      {R"({"source.name":"é"})", {0}},  // escaped and raw UTF-8 are the same bytes
      {R"({"tags":"y"})", {0, 2}},
      {R"({"tags":{"in":[3]}})", {2}},
      {R"({"tags":{"ne":"y"}})", {1, 3, 4, 5}},
      {R"({"tags":null})", {2}},
      {R"({"flag":null})", {2}},  // null matches a null, not a missing field
      {R"({"flag":{"exists":false}})", {3, 4, 5}},
      {R"({"nul":null})", {1}},
      {R"({"flag":true})", {0}},
      {R"({"flag":false})", {1}},
      {R"({"n":0})", {3}},  // -0 equals 0
      {R"({"or":[{"cat":"b"},{"flag":true}]})", {0, 1, 5}},
      {R"({"or":[]})", {}},
      {R"({"not":{"cat":"a"}})", {1, 3, 4}},
      {R"({"cat":"a","not":{"or":[{"year":2020},{"flag":null}]}})", {5}},
      {R"({"year":{"gt":2020},"or":[{"cat":"b"},{"not":{"flag":false}}]})", {1}},
      {R"({"embedding":{"exists":true}})", {}},  // the vector is not a metadata field
  };
  for (const auto& c : cases) {
    // All cases share one assertion, so the trace is what tells which filter failed.
    SCOPED_TRACE(c.where);
    EXPECT_EQ(kept(METADATA, c.where), c.docs);
  }
}

TEST(FilterTest, RefusesMalformedFiltersNamingThePlace) {
  const struct {
    const char* where;
    const char* message;
  } cases[] = {
      {R"([])", "where must be an object, got an array"},
      {R"({"year":{"gtt":1}})", R"(where.year: unknown operator "gtt")"},
      {R"({"source":{"year":1999}})", R"(where.source: unknown operator "year" (a nested field is named "source.year"))"},
      {R"({"year":{"in":3}})", "where.year.in must be an array, got a number"},
      {R"({"year":{"in":[1,{}]}})", "where.year.in[1] must be a string, number, boolean or null, got an object"},
      {R"({"year":{"gt":true}})", "where.year.gt must be a number or a string, got a boolean"},
      {R"({"year":{"lte":null}})", "where.year.lte must be a number or a string, got null"},
      {R"({"year":{"exists":1}})", "where.year.exists must be a boolean, got a number"},
      {R"({"or":{}})", "where.or must be an array of objects, got an object"},
      {R"({"or":[{},1]})", "where.or[1] must be an object, got a number"},
      {R"({"not":[]})", "where.not must be an object, got an array"},
      {R"({"not":{"x":{"eq":{}}}})", "where.not.x.eq must be a string, number, boolean or null, got an object"},
      {R"({"year":[1]})", "where.year must be a string, number, boolean, null or an object of operators, got an array"},
      {R"({"year":{}})", "where.year must name at least one operator"},
      {R"({"a..b":1})", R"(where: "a..b" is not a field name (a dotted name has no empty part))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Filter filter;
    const Status refused = Filter::compile(parse(c.where), filter);
    EXPECT_EQ(refused.code(), Status::Code::REFUSED);
    const std::string& error = refused.message();
    const std::string expected = c.message;
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
  }
  FilterValue undefined_operand = parse(R"({"x":{"eq":0}})");
  undefined_operand.members[0].second.members[0].second = FilterValue{FilterValue::UNSUPPORTED, false, 0, "undefined", {}, {}};
  Filter filter;
  EXPECT_EQ(Filter::compile(undefined_operand, filter).message(), "where.x.eq must be a string, number, boolean or null, got undefined");
}

TEST(FilterTest, NamesEachFieldOnceInOrderOfMention) {
  Filter filter;
  ASSERT_TRUE(Filter::compile(parse(R"({"b":1,"or":[{"a":{"gt":1,"lt":5}},{"b":2}],"not":{"c.d":1}})"), filter).ok());
  EXPECT_EQ(filter.fields(), (std::vector<std::string>{"b", "a", "c.d"}));
}

TEST(FilterTest, LargeStoresAgreeWithADocumentByDocumentCheck) {
  // Above the size evaluated on all cores, and not a multiple of 64: the last word's spare bits
  // must stay clear through not.
  const uint64_t n = 70'001;
  // 70,001 is 1093 * 64 + 49, which leaves 15 spare bits in the last word.
  std::vector<std::string> metadata(n);
  for (uint64_t i = 0; i < n; ++i) {
    metadata[i] = "{\"n\":" + std::to_string(i) + ",\"tag\":\"t" + std::to_string(i % 7) + "\"}";
  }
  const std::set<uint32_t> docs = kept(metadata, R"({"not":{"or":[{"n":{"lt":69000}},{"tag":{"in":["t1","t2"]}}]}})");
  std::set<uint32_t> expected;
  // Negating the or leaves numbers from 69000 up whose tag is neither t1 nor t2. 69000 % 7 is 1
  // and 69001 % 7 is 2, so the first document expected is 69002.
  for (uint32_t i = 69000; i < n; ++i) {
    if (i % 7 != 1 && i % 7 != 2) expected.insert(i);
  }
  EXPECT_EQ(docs, expected);
}

TEST(DocumentSetTest, CountsAndListsItsMembers) {
  // 130 members fill two 64-bit words and two bits of a third, so a count that included spare bits
  // would exceed 130.
  DocumentSet full(130, true);
  EXPECT_EQ(full.count(), 130u);
  EXPECT_EQ(full.members().back(), 129u);
  DocumentSet some(130);
  // 63 and 64 lie on either side of a word boundary, and 129 is the last valid index.
  for (uint64_t i : {0, 63, 64, 129}) some.insert(i);
  EXPECT_EQ(some.members(), (std::vector<uint32_t>{0, 63, 64, 129}));
  EXPECT_TRUE(some.contains(64));
  EXPECT_FALSE(some.contains(65));
}

// Two filters have one key exactly when they test the same fields the same way, in the same
// shape: a number and a string or a boolean of the same spelling, another field, another
// operator, another shape (not, or, an operator object) or another order of operands each give
// another key.
TEST(FilterTest, KeysTellFiltersApart) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"cat":"a"})", R"({"cat":"a"})", true},
      {R"({"cat":{"eq":"a"},"n":{"in":[1,"x",null,false]}})", R"({"cat":{"eq":"a"},"n":{"in":[1,"x",null,false]}})", true},
      {R"({"cat":"a"})", R"({"cat":{"eq":"a"}})", false},  // another shape (the same set)
      {R"({"n":1})", R"({"n":"1"})", false},
      {R"({"n":1})", R"({"n":true})", false},
      {R"({"n":null})", R"({"n":"null"})", false},
      {R"({"n":0})", R"({"n":-0.0})", false},  // the bits as written (they keep the same set)
      {R"({"cat":"a"})", R"({"kind":"a"})", false},
      {R"({"n":{"gt":1}})", R"({"n":{"gte":1}})", false},
      {R"({"n":{"in":[1,2]}})", R"({"n":{"in":[2,1]}})", false},
      {R"({"n":{"in":["ab"]}})", R"({"n":{"in":["a","b"]}})", false},
      {R"({"cat":"a"})", R"({"not":{"cat":"a"}})", false},
      {R"({"or":[{"a":1},{"b":2}]})", R"({"a":1,"b":2})", false},
      {R"({"x":{"exists":true}})", R"({"x":{"exists":false}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    Filter a, b;
    ASSERT_TRUE(Filter::compile(parse(c.a), a).ok());
    ASSERT_TRUE(Filter::compile(parse(c.b), b).ok());
    EXPECT_EQ(a.key() == b.key(), c.same);
  }
}

// FilterSets hands a where asked for again the set it kept, the same set evaluate gives; a
// column read again (documents that changed) or another count makes a new entry; no more than
// KEPT sets are kept, the least recently used going first.
TEST(FilterSetsTest, KeepsTheSetsOfRecentWheres) {
  const size_t n = METADATA.size();
  MetadataColumns columns;
  auto source = [&](uint64_t i) { return std::string_view(METADATA[i]); };
  auto compiled = [](const std::string& json) {
    Filter f;
    EXPECT_TRUE(Filter::compile(parse(json), f).ok());
    return f;
  };
  FilterSets sets;
  const Filter cat = compiled(R"({"cat":"a"})");
  const auto cat_columns = columns.columns(cat.fields(), n, source);
  const std::vector<uint32_t> expected = cat.evaluate(cat_columns, n).members();
  EXPECT_EQ(sets.matching(cat, cat_columns, n).members(), expected);
  EXPECT_EQ(sets.hits(), 0u);
  EXPECT_EQ(sets.matching(compiled(R"({"cat":"a"})"), cat_columns, n).members(), expected);  // compiled anew
  EXPECT_EQ(sets.hits(), 1u);
  EXPECT_GT(sets.memory_usage(), 0u);

  // The same where over a column read anew: evaluated again.
  MetadataColumns fresh;
  const auto fresh_columns = fresh.columns(cat.fields(), n, source);
  EXPECT_EQ(sets.matching(cat, fresh_columns, n).members(), expected);
  EXPECT_EQ(sets.hits(), 1u);
  // Over fewer documents: evaluated again, and only those.
  EXPECT_EQ(sets.matching(cat, columns.columns(cat.fields(), 2, source), 2).members(), std::vector<uint32_t>{0});
  EXPECT_EQ(sets.hits(), 1u);

  // KEPT more wheres push out the least recently used; the one just asked for stays.
  EXPECT_EQ(sets.matching(cat, cat_columns, n).members(), expected);
  EXPECT_EQ(sets.hits(), 2u);
  const Filter year = compiled(R"({"year":{"gte":0}})");
  const auto year_columns = columns.columns(year.fields(), n, source);
  for (size_t i = 0; i + 1 < FilterSets::KEPT; ++i) {
    const Filter other = compiled(R"({"year":{"gte":)" + std::to_string(i + 1) + "}}");
    (void)sets.matching(other, year_columns, n);
    (void)sets.matching(cat, cat_columns, n);  // kept in use
  }
  const uint64_t before = sets.hits();
  EXPECT_EQ(sets.matching(cat, cat_columns, n).members(), expected);
  EXPECT_EQ(sets.hits(), before + 1);
  (void)sets.matching(year, year_columns, n);  // new: the oldest goes
  EXPECT_EQ(sets.hits(), before + 1);
  EXPECT_EQ(sets.matching(cat, cat_columns, n).members(), expected);
  EXPECT_EQ(sets.hits(), before + 2);
}

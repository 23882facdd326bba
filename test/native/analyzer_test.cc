#include "text/analyzer.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text/simple_tokenizer.h"

namespace {

using Terms = std::vector<std::string>;

const Analyzer SIMPLE(Analyzer::SIMPLE);
const Analyzer UNICODE(Analyzer::UNICODE);
const Analyzer ENGLISH(Analyzer::ENGLISH);

Terms fromBuffer(const TermBuffer& buffer) {
  Terms terms;
  for (size_t i = 0; i < buffer.size(); ++i) terms.emplace_back(buffer[i]);
  return terms;
}

struct Case {
  std::string text;
  Terms terms;
};

// Checks both forms of termList, the second into a buffer that held other terms before.
void expectTerms(const Analyzer& analyzer, const std::vector<Case>& cases) {
  TermBuffer buffer;
  analyzer.termList("stale Terms", buffer);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(analyzer.name()) + ": " + c.text);
    EXPECT_EQ(analyzer.termList(c.text), c.terms);
    analyzer.termList(c.text, buffer);
    EXPECT_EQ(fromBuffer(buffer), c.terms);
  }
}

TEST(AnalyzerTest, NamesRoundTrip) {
  for (const Analyzer a : {SIMPLE, UNICODE, ENGLISH}) {
    SCOPED_TRACE(a.name());
    const std::optional<Analyzer> named = Analyzer::fromName(a.name());
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, a);
  }
  EXPECT_STREQ(Analyzer().name(), "simple");
  for (const char* unknown : {"", "Simple", "ENGLISH", "porter", "unicode "}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(Analyzer::fromName(unknown).has_value());
  }
}

TEST(AnalyzerTest, SimpleIsTheTokenizersTermList) {
  for (const std::string text : {"", "Hello, World.", "The Cat's toys... e.g. 3.14", "Москва фото",
                                 "東京タワー", "covid-19 \"quoted\" (x)", "Ask Mr.", "\xFF\xC3(x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SIMPLE.termList(text), SimpleTokenizer::termList(text));
  }
}

TEST(AnalyzerTest, UnicodeWords) {
  expectTerms(UNICODE, {
      {"", {}},
      {" \t\n", {}},
      {"Hello, World!", {"hello", "world"}},  // no punctuation terms
      {"Crème BRÛLÉE naïve", {"crème", "brûlée", "naïve"}},
      {"Cre\xCC\x80me", {"crème"}},  // e and a combining grave accent compose (NFKC)
      {"Москва ФОТО", {"москва", "фото"}},
      {"ΣΟΦΟΣ σοφός", {"σοφοσ", "σοφόσ"}},  // full case folding: final sigma too
      {"Straße", {"strasse"}},            // full, not simple, case folding
      {"ＶｅｃＦｕｓｅ\xE3\x80\x80２０２４", {"vecfuse", "2024"}},  // full-width forms, ideographic space
      {"ﬁnance x² ½", {"finance", "x2", "1", "2"}},  // NFKC; the fraction slash of ½ separates
      {"東京タワー", {"東", "東京", "京", "京タ", "タ", "タワ", "ワ", "ワー", "ー"}},
      {"ｶﾅ", {"カ", "カナ", "ナ"}},  // half-width katakana become full-width
      {"한국어", {"한", "한국", "국", "국어", "어"}},
      {"ㄱㅏ", {"가"}},  // compatibility jamo: NFKC gives conjoining jamo, which compose
      {"abc東京", {"abc", "東", "東京", "京"}},
      {"I \xE2\x9D\xA4\xEF\xB8\x8F NY \xF0\x9F\x8E\x89!", {"i", "ny"}},  // ❤️ with its variation selector, 🎉
      {"covid-19, state-of-the-art", {"covid", "19", "state", "of", "the", "art"}},
      {"patient's dogs' 'quoted' rock\xE2\x80\x99n\xE2\x80\x99roll", {"patient's", "dogs", "quoted", "rock'n'roll"}},
      {"it's 90's", {"it's", "90", "s"}},  // an apostrophe stays only between letters
      // nor at an edge of what a Han, Kana or Hangul character leaves of a word
      {"東京's 東'京 한국'sch", {"東", "東京", "京", "s", "東", "京", "한", "한국", "국", "sch"}},
      {"3.14 1,000 a_b", {"3", "14", "1", "000", "a", "b"}},
      // Bytes that are not well-formed UTF-8 end a word and are dropped: a stray byte, a lead byte
      // without its continuation, an overlong form, a surrogate, a cut sequence at the end.
      {"ab\xFF" "cd \xC3(x \xC0\xAFy \xED\xA0\x80z \xE6\x9D", {"ab", "cd", "x", "y", "z"}},
  });
}

TEST(AnalyzerTest, EnglishWords) {
  expectTerms(ENGLISH, {
      {"The patient's dogs are running", {"patient", "dog", "run"}},
      {"Patients’ COVID-19 vaccines", {"patient", "covid", "19", "vaccin"}},
      {"Москва ФОТО 東京", {"москва", "фото", "東", "東京", "京"}},
      {"ＴＨＥ ＣＡＴＳ", {"cat"}},  // stop words and stems apply to normalized words
      {"It's not the end", {"end"}},  // "it's" loses its "'s" and is then a stop word
      {"東京's 한국'sch", {"東", "東京", "京", "한", "한국", "국", "sch"}},  // the possessive of a CJK word too
  });
}

// Examples of the Snowball English stemmer's own vocabulary and expected output.
TEST(AnalyzerTest, EnglishStemsAsSnowball) {
  const struct { const char* word; const char* stem; } cases[] = {
      {"consigned", "consign"},     {"consistency", "consist"}, {"consolatory", "consolatori"},
      {"conspiracy", "conspiraci"}, {"knackeries", "knackeri"}, {"knives", "knive"},
      {"knitting", "knit"},         {"kneeling", "kneel"},      {"generously", "generous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ENGLISH.termList(c.word), Terms{c.stem});
    EXPECT_EQ(UNICODE.termList(c.word), Terms{c.word});  // unicode does not stem
  }
}

TEST(AnalyzerTest, EnglishDropsTheStopWords) {
  const std::string stop_words =
      "a an and are as at be but by for if in into is it no not of on or such that the their then there "
      "these they this to was will with";
  EXPECT_EQ(ENGLISH.termList(stop_words), Terms{});
  std::string upper = stop_words;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ENGLISH.termList(upper), Terms{});
  EXPECT_EQ(UNICODE.termList(stop_words).size(), 33u);
  EXPECT_EQ(ENGLISH.termList("them these though"), (Terms{"them", "though"}));  // only the list's words
}

TEST(AnalyzerTest, TermFromWordFoldsButNeitherCutsNorStems) {
  const struct {
    Analyzer analyzer;
    std::string word;
    std::string term;
  } cases[] = {
      {SIMPLE, "The CAT", "the cat"},
      {SIMPLE, "ÀB", "Àb"},  // simple lowercases ASCII only
      {UNICODE, "ÀB c-d", "àb c-d"},
      {UNICODE, "ＡＢＣ Straße", "abc strasse"},
      {UNICODE, "Patient\xE2\x80\x99s", "patient's"},  // the apostrophe as words keep it
      {ENGLISH, "Running's", "running's"},
      {ENGLISH, "The", "the"},
      {ENGLISH, "\xFF" "A", "\xFF" "a"},  // not UTF-8: kept, ASCII lowercased
      {UNICODE, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.analyzer.name()) + ": " + c.word);
    EXPECT_EQ(c.analyzer.termFromWord(c.word), c.term);
  }
}

// Words seen before are answered from a table shared by all threads, whose slots later words
// take over. More distinct words than the table has slots, on four threads at once, twice each:
// every answer must be the word's own terms.
TEST(AnalyzerTest, RememberedWordsGiveTheSameTerms) {
  constexpr int WORDS = 150000;  // above the table's 131,072 slots
  std::string text;
  for (int i = 0; i < WORDS; ++i) text += "Wörter" + std::to_string(i) + " running Москвы ";
  for (const Analyzer a : {UNICODE, ENGLISH}) {
    SCOPED_TRACE(a.name());
    Terms expected;
    for (int i = 0; i < WORDS; ++i) {
      expected.push_back("wörter" + std::to_string(i));  // digits end it: no stem to take
      expected.push_back(a == ENGLISH ? "run" : "running");
      expected.push_back("москвы");
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 2; ++round) mismatches[t] += a.termList(text) != expected;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  }
}

// Words of characters that normalize one by one go through a table; others through utf8proc as
// a whole. Random words mixing both kinds (precomposed letters, combining marks in any order,
// letters whose folding is longer than one character) must give utf8proc's NFKC_Casefold of the
// whole word, the definition, as their one term.
TEST(AnalyzerTest, WordsNormalizeAsAWhole) {
  const char32_t pool[] = {U'a', U'E', U'z', U'é', U'É', U'ö', U'ß', U'ﬁ', U'\u0301', U'\u0323', U'\u0308',
                           U'и', U'Й', U'й', U'Ё', U'\u0306', U'Σ', U'ς', U'ά', U'\u0345', U'Ａ', U'ｚ',
                           U'ǅ', U'Ⅻ', U'①', U'ŉ', U'İ', U'K', U'Å', U'7', U'٣',
                           U'\u0B47', U'\u0B3E', U'\u0CC6', U'\u0CD5'};  // Oriya and Kannada vowel signs that compose
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::u32string word;
    const int length = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < length; ++i) word.push_back(pool[rng() % std::size(pool)]);
    std::string bytes;
    for (const char32_t c : word) {
      utf8proc_uint8_t b[4];
      bytes.append(reinterpret_cast<char*>(b), static_cast<size_t>(utf8proc_encode_char(static_cast<int32_t>(c), b)));
    }
    utf8proc_uint8_t* folded = utf8proc_NFKC_Casefold(reinterpret_cast<const utf8proc_uint8_t*>(bytes.c_str()));
    ASSERT_NE(folded, nullptr);
    const std::string expected(reinterpret_cast<char*>(folded));
    std::free(folded);
    const Terms terms = UNICODE.termList(bytes);
    if (terms.size() != 1 || terms[0] != expected) {
      ADD_FAILURE() << bytes << " gave " << terms.size() << " terms, first " << (terms.empty() ? "" : terms[0])
                    << "; NFKC_Casefold " << expected;
      return;
    }
  }
}

TEST(AnalyzerTest, LongRunsOfHanAreCutWhole) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "日本";
  const Terms terms = UNICODE.termList(text);
  ASSERT_EQ(terms.size(), 399u);  // 200 characters and 199 pairs
  EXPECT_EQ(terms[0], "日");
  EXPECT_EQ(terms[1], "日本");
  EXPECT_EQ(terms[3], "本日");
  EXPECT_EQ(terms[398], "本");
}

TEST(AnalyzerTest, ThreadsAnalyzeAlike) {
  const std::string text = "Consistently, the generous knights’ ΣΟΦΟΣ 東京タワー running knives ½ ";
  const Terms expected = ENGLISH.termList(text);
  std::vector<Terms> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r, &text] {
      for (int i = 0; i < 200; ++i) r = ENGLISH.termList(text);
    });
  }
  for (auto& t : threads) t.join();
  for (const Terms& r : results) EXPECT_EQ(r, expected);
}

}  // namespace

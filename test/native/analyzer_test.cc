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

TEST(AnalyzerTest, EveryLanguageHasItsName) {
  const std::string known = Analyzer::knownNames();
  for (int kind = 0; kind < Analyzer::KIND_COUNT; ++kind) {
    const Analyzer a(static_cast<Analyzer::Kind>(kind));
    SCOPED_TRACE(a.name());
    EXPECT_EQ(Analyzer::fromName(a.name()), a);
    EXPECT_EQ(Analyzer::fromRecordedName(a.recordedName()), a);
    EXPECT_LT(std::string(a.recordedName()).size(), 16u);  // the snapshot header's field, with its NUL
    EXPECT_NE(known.find(std::string("'") + a.name() + "'"), std::string::npos);
  }
  EXPECT_EQ(known.substr(0, 30), "'simple', 'unicode', 'english'");
  EXPECT_EQ(known.substr(known.size() - 22), "'turkish' or 'yiddish'");
  EXPECT_FALSE(Analyzer::fromName("porter").has_value());  // a Snowball algorithm, not a language
  EXPECT_FALSE(Analyzer::fromName("unicode.2").has_value());  // a recorded name only
  EXPECT_FALSE(Analyzer::fromName("German").has_value());
  // The names of snapshots written before the Thai, Lao, Khmer and Myanmar rule.
  for (const char* old : {"unicode", "english"}) {
    SCOPED_TRACE(old);
    const std::optional<Analyzer> opened = Analyzer::fromRecordedName(old);
    ASSERT_TRUE(opened.has_value());
    EXPECT_STREQ(opened->name(), old);
    EXPECT_FALSE(opened->cutsSoutheastAsian());
    EXPECT_STREQ(opened->recordedName(), old);  // saved again, it keeps its rules
    EXPECT_NE(*opened, *Analyzer::fromName(old));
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

// Thai, Lao, Khmer and Myanmar are cut like Han: each letter or digit with the marks after it
// (vowel signs, tone marks, Khmer's coeng, Myanmar's asat) a term, and each two side by side.
TEST(AnalyzerTest, SoutheastAsianScriptsAreCutByCharacter) {
  const std::vector<Case> cases = {
      {"ภาษาไทย", {"ภ", "ภา", "า", "าษ", "ษ", "ษา", "า", "าไ", "ไ", "ไท", "ท", "ทย", "ย"}},  // Thai
      {"ที่ดี", {"ที่", "ที่ดี", "ดี"}},  // each consonant carries its vowel sign and tone mark
      {"ไทย ๒๕", {"ไ", "ไท", "ท", "ทย", "ย", "๒", "๒๕", "๕"}},  // a space ends the run; Thai digits too
      {"ພາສາ", {"ພ", "ພາ", "າ", "າສ", "ສ", "ສາ", "າ"}},  // Lao
      {"ភាសាខ្មែរ", {"ភា", "ភាសា", "សា", "សាខ្", "ខ្", "ខ្មែ", "មែ", "មែរ", "រ"}},  // Khmer
      {"မြန်မာ", {"မြ", "မြန်", "န်", "န်မာ", "မာ"}},  // Myanmar
      {"NFLไทย", {"nfl", "ไ", "ไท", "ท", "ทย", "ย"}},
      {"ไทย東京", {"ไ", "ไท", "ท", "ทย", "ย", "ย東", "東", "東京", "京"}},  // one run of cut characters
      {"ไทย's", {"ไ", "ไท", "ท", "ทย", "ย", "s"}},
  };
  expectTerms(UNICODE, cases);
  expectTerms(ENGLISH, {cases[0], cases[3], cases[4], cases[5]});  // neither stemmed nor dropped
  expectTerms(*Analyzer::fromName("german"), {cases[1], cases[4]});
  // A store opened from a snapshot written before the rule cuts as it did then.
  const Analyzer before = *Analyzer::fromRecordedName("unicode");
  expectTerms(before, {{"ภาษาไทย ที่ดี", {"ภาษาไทย", "ที่ดี"}}, {"ພາສາ", {"ພາສາ"}}, {"東京", {"東", "東京", "京"}}});
}

// Snowball's stemmers, one per language: a word of each, in any case, gives its stem.
TEST(AnalyzerTest, LanguagesStemAsSnowball) {
  const struct { const char* analyzer; const char* text; Terms terms; } cases[] = {
      {"arabic", "المكتبات الكاتبون", {"مكتب", "كاتب"}},
      {"armenian", "քաղաքներում", {"քաղ"}},
      {"basque", "etxeetan mendiak", {"etxe", "mendi"}},
      {"catalan", "gats cantaven", {"gat", "cant"}},
      {"danish", "bilerne hestene", {"bil", "hest"}},
      {"dutch", "fietsen lopende", {"fiets", "lopend"}},
      {"finnish", "taloissa kirjoista", {"talo", "kirj"}},
      {"french", "continuellement Maintenant", {"continuel", "mainten"}},
      {"german", "Häuser aufeinanderfolgenden", {"haus", "aufeinanderfolg"}},
      {"greek", "ΑΝΘΡΩΠΟΙ εφημερίδες", {"ανθρωπ", "εφημεριδ"}},
      {"hindi", "लड़कियाँ किताबें", {"लड़क", "किताब"}},
      {"hungarian", "házakban almákat", {"ház", "alma"}},
      {"indonesian", "mempermainkan pembangunan", {"main", "bangun"}},
      {"irish", "bhfuinneoga éireannach", {"fuinneoga", "éireann"}},
      {"italian", "abbandonata gattini", {"abbandon", "gattin"}},
      {"lithuanian", "namuose knygos", {"nam", "knyg"}},
      {"nepali", "किताबहरू घरमा", {"किताब", "घर"}},
      {"norwegian", "bilene hestene", {"bil", "hest"}},
      {"portuguese", "quilométricas gatinhos", {"quilométr", "gatinh"}},
      {"romanian", "frumoaselor cărțile", {"frumoas", "cărț"}},
      {"russian", "ВАГОНАМИ важнейшие", {"вагон", "важн"}},
      {"serbian", "kućama gradovima", {"kuć", "gradov"}},
      {"spanish", "chocolates corriendo", {"chocolat", "corr"}},
      {"swedish", "flickorna husen", {"flick", "hus"}},
      {"tamil", "புத்தகங்கள் வீடுகளில்", {"புத்தகம்", "வீடு"}},
      {"turkish", "kitaplardan evlerimizde", {"kitap", "ev"}},
      {"yiddish", "ביכער שטעטלעך", {"ביכ", "שטעט"}},
  };
  int languages = 0;
  for (const auto& c : cases) {
    const std::optional<Analyzer> a = Analyzer::fromName(c.analyzer);
    ASSERT_TRUE(a.has_value()) << c.analyzer;
    expectTerms(*a, {{c.text, c.terms}});
    EXPECT_NE(UNICODE.termList(c.text), c.terms) << c.analyzer;  // the stems are the stemmer's
    ++languages;
  }
  EXPECT_EQ(languages, Analyzer::KIND_COUNT - 3);  // every kind but simple, unicode and english
}

TEST(AnalyzerTest, TurkishEndsWordsAtApostrophesAndLowercasesTheIs) {
  const Analyzer turkish = *Analyzer::fromName("turkish");
  expectTerms(turkish, {
      {"NFL'de Türkiye'nin", {"nfl", "türki"}},  // the suffix after the apostrophe goes
      {"1990'larda ABD'nin'ki", {"1990", "abd"}},  // after digits too, and every suffix of the word
      {"Ankara\xE2\x80\x99ya 'NFL' '", {"ankar", "nfl"}},  // the typographic apostrophe alike; quotes go
      {"Irak IŞIK İstanbul Isparta", {"ırak", "ışık", "istanbul", "ıspar"}},  // I gives ı, İ gives i
      {"I\xCC\x87zmir", {"izmir"}},  // I with a combining dot above is İ
      {"kitaplardan", {"kitap"}},
  });
  // The other analyzers keep the apostrophe inside the word, and I as i.
  expectTerms(UNICODE, {{"NFL'de Irak İzmir", {"nfl'de", "irak", "i\xCC\x87zmir"}}});
  EXPECT_EQ(turkish.termFromWord("IRAK İzmir NFL'de"), "ırak izmir nfl'de");  // folded, not cut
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

TEST(AnalyzerTest, ThreadsOfEveryAnalyzerAnalyzeAlike) {
  const std::string text = "Die Häuser ΑΝΘΡΩΠΟΙ Москвы NFL'de Irak ภาษาไทย 東京 running knives ½ ";
  for (int kind = 1; kind < Analyzer::KIND_COUNT; ++kind) {
    const Analyzer a(static_cast<Analyzer::Kind>(kind));
    SCOPED_TRACE(a.name());
    const Terms expected = a.termList(text);
    std::vector<Terms> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) {
      threads.emplace_back([&r, &text, a] {
        for (int i = 0; i < 50; ++i) r = a.termList(text);
      });
    }
    for (auto& t : threads) t.join();
    for (const Terms& r : results) EXPECT_EQ(r, expected);
  }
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

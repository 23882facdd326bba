/*
 * Checks the tokenizer's scanner against hand-written token lists and against its own
 * regular-expression pipeline, which serves as the reference. Tables of examples come first. After
 * them compareWithRegex runs the examples, a corpus of sample texts and texts generated from seeds
 * through both splitters and both forms of termList. It returns the first difference as a string,
 * and the callers keep at most five of those per corpus or generator before reporting them with
 * their bytes escaped. One TermBuffer is passed from text to text, so terms left over from an
 * earlier text would show as a difference. Very large bodies go through the scanner alone, with
 * token counts worked out by hand.
 */
#include "text/simple_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "simdjson.h"

namespace {

using Tokens = std::vector<std::string>;
using namespace std::string_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros under its sanitizers, while Clang answers through __has_feature. That
// question sits in a nested #if because a compiler without __has_feature could not parse the call,
// even behind a defined() test on the same line.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Printable ASCII stays as it is and the rest, with the quote and the backslash, becomes \xHH, so
// control bytes and broken UTF-8 stay readable in a failure message. The loop variable is unsigned
// because a negative char would be widened with its sign: byte 0xC3 would print as FFFFFFC3
// instead of C3.
std::string escaped(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // An escape takes four characters and the terminating NUL, so eight bytes are enough.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

// Quoting the tokens keeps an empty list, [], apart from a list of one empty token, [""], and
// shows where a token holds a space or a comma.
std::string describe(const Tokens& tokens) {
  std::string out = "[";
  for (size_t i = 0; i < tokens.size(); ++i) out += (i ? ", " : "") + escaped(tokens[i]);
  return out + "]";
}

// Written out by hand so that neither the locale nor a byte of 0x80 or above plays a part: the
// expected terms must not depend on the lowercasing under test.
std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Applied to tokens after the split, because the split depends on case. "Ask Mr." gives "Mr." and
// then "mr.", while lowercasing the text first would give "mr" and "." apart.
Tokens lowered(const Tokens& tokens) {
  Tokens out;
  for (const auto& t : tokens) out.push_back(lowered(t));
  return out;
}

// Copies the terms into strings of their own, so the result stays valid when the next termList
// call overwrites the buffer.
Tokens toTokens(const TermBuffer& terms) {
  Tokens out;
  for (size_t i = 0; i < terms.size(); ++i) out.emplace_back(terms[i]);
  return out;
}

// Both helpers build a tokenizer with default settings, so contractions stay whole on either side
// of a comparison.
Tokens scannerSplit(const std::string& text) { return SimpleTokenizer{}.split(text); }
Tokens regexSplit(const std::string& text) { return SimpleTokenizer{}.splitWithRegex(text); }

struct SplitCase {
  const char* name;
  // A std::string and not a C string, since some cases hold a NUL in the middle. Those literals
  // carry the s suffix; without it the text would end at the first NUL.
  std::string text;
  Tokens tokens;
};

// splitContractions false.
const std::vector<SplitCase>& plainCases() {
  // The lists pin down how the rewrites meet. A full stop is cut from its word at the end of the
  // text or before a line feed, with spaces allowed between, but not before a tab or a carriage
  // return. That cut takes one full stop, and a run of three or more in what remains stands alone:
  // "x...." leaves "x..." and gives "x", "...", ".", while "Wait..." leaves just two and gives
  // "Wait..", ".". An abbreviation gets its full stop back, even across whitespace: "Mr ." gives
  // "Mr.".
  static const std::vector<SplitCase> cases = {
      {"comma and bang", "Hello, world!", {"Hello", ",", "world", "!"}},
      {"brackets and price",
       "The cat's toy costs $5.99 (on sale).",
       {"The", "cat's", "toy", "costs", "$", "5.99", "(", "on", "sale", ")", "."}},
      {"abbreviations mid text",
       "I met Mr. Smith and Dr. Who etc.",
       {"I", "met", "Mr.", "Smith", "and", "Dr.", "Who", "etc."}},
      {"final abbreviation", "Ask Mr.", {"Ask", "Mr."}},
      {"dotted abbreviation", "U.S.A.", {"U.S.A."}},
      {"abbreviation is case-sensitive", "Ask MR.", {"Ask", "MR", "."}},
      {"ellipsis mid text", "Wait... what?", {"Wait", "...", "what", "?"}},
      {"ellipsis at the end", "Wait...", {"Wait..", "."}},
      {"line ends", "end.\nNext line.  ", {"end", ".", "Next", "line", "."}},
      {"comma before space only", "a,b , c", {"a,b", ",", "c"}},
      {"hyphen slash ampersand", "e-mail/web & more", {"e-mail/web", "&", "more"}},
      {"decimal", "3.14 is pi.", {"3.14", "is", "pi", "."}},
      {"full stop mid text", "One. Two.", {"One.", "Two", "."}},
      {"tab after full stop", "end.\t", {"end."}},
      {"carriage return after full stop", "end.\r\nNext.", {"end.", "Next", "."}},
      {"quote semicolon colon", "say:\"hi\";x", {"say", ":", "\"", "hi", "\"", ";", "x"}},
      {"no contraction phase", "don't stop", {"don't", "stop"}},
      {"bytes of 0x80 and above", "caf\xC3\xA9 au lait", {"caf", "\xC3", "\xA9", "au", "lait"}},
      {"empty", "", {}},
      {"whitespace only", " \t\n\v\f\r ", {}},
      // Interplay of the rewrites.
      {"apostrophe before space", "dogs' toys", {"dogs", "'", "toys"}},
      {"apostrophe before a cut comma", "dogs', x", {"dogs", "'", ",", "x"}},
      {"apostrophe before a kept comma", "x',y", {"x',y"}},
      {"apostrophe before apostrophe", "x'' y", {"x'", "'", "y"}},
      {"apostrophe at the end", "x'", {"x'"}},
      {"comma at the end", "a,", {"a,"}},
      {"comma before punctuation", "a,\"", {"a", ",", "\""}},
      {"comma before comma", "a,, b", {"a,", ",", "b"}},
      {"comma before NUL", "a,\0b"s, {"a", ",", "\0"s, "b"}},
      {"thousands", "1,000,000 people", {"1,000,000", "people"}},
      {"full stop before NUL", "a.\0"s, {"a.", "\0"s}},
      {"full stop, spaces, line feed", "a.  \nb", {"a", ".", "b"}},
      {"full stop, spaces, end", "a.   ", {"a", "."}},
      {"full stop before vertical tab", "a.\v", {"a."}},
      {"full stop before comma at the end", "a.,", {"a.,"}},
      {"lone full stop", ".", {"."}},
      {"two full stops in mid text", "a.. b", {"a..", "b"}},
      {"four full stops in a word", "x....y", {"x", "....", "y"}},
      {"four full stops at the end", "x....", {"x", "...", "."}},
      {"three full stops then a line", "x...\ny", {"x..", ".", "y"}},
      {"ellipsis after space at the end", "x ...", {"x", "..", "."}},
      {"abbreviation across whitespace", "Mr .", {"Mr."}},
      {"abbreviation before tabbed full stop", "see Dr\t.\t", {"see", "Dr."}},
      {"only the last pair", "Mrs. Dr.", {"Mrs.", "Dr."}},
      {"not an abbreviation once dotted", "U.S.A...", {"U.S.A..", "."}},
      {"lowercase is no abbreviation", "ask mr.", {"ask", "mr", "."}},
      {"mid-text full stop stays on the abbreviation", "Mr. x", {"Mr.", "x"}},
      {"full stop alone is not joined", "etc", {"etc"}},
      {"underscore is a word byte", "snake_case_name!", {"snake_case_name", "!"}},
      {"control bytes", "a\001b\177c", {"a", "\x01", "b", "\x7F", "c"}},
  };
  return cases;
}

// splitContractions true.
const std::vector<SplitCase>& contractionCases() {
  // Some contractions are replaced by full words ("won't" gives "will", "not") and others are
  // merely cut ("We'll" gives "We", "'ll"), so a token's bytes need not occur in the text. A
  // replacement keeps the case of the first letter alone: "WON'T" gives "Will", not "WILL".
  static const std::vector<SplitCase> cases = {
      {"won't", "I won't go", {"I", "will", "not", "go"}},
      {"WON'T keeps its first letter", "WON'T", {"Will", "not"}},
      {"can't won't shan't",
       "They can't, won't and shan't",
       {"They", "can", "not", ",", "will", "not", "and", "shall", "not"}},
      {"n't", "It doesn't matter", {"It", "does", "not", "matter"}},
      {"cannot", "I cannot", {"I", "can", "not"}},
      {"'m and gonna", "I'm gonna", {"I", "'m", "gon", "na"}},
      {"ain't", "ain't", {"am", "not"}},
      {"whatcha", "whatcha", {"wha", "t", "cha"}},
      {"don't", "don't stop", {"do", "not", "stop"}},
      {"'ll and 're", "We'll see if they're in", {"We", "'ll", "see", "if", "they", "'re", "in"}},
      {"'tis", "'Tis true", {"'T", "is", "true"}},
      {"no contraction", "Hello, world!", {"Hello", ",", "world", "!"}},
  };
  return cases;
}

TEST(SimpleTokenizerTest, SplitExamples) {
  for (const auto& c : plainCases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + escaped(c.text));
    // Scanner and pipeline are each held to the written list, so a mistake they share still fails
    // here, which compareWithRegex could not notice. The message splits the text again, but
    // GoogleTest evaluates it on failure alone.
    EXPECT_EQ(scannerSplit(c.text), c.tokens) << describe(scannerSplit(c.text));
    EXPECT_EQ(regexSplit(c.text), c.tokens) << describe(regexSplit(c.text));
  }
}

TEST(SimpleTokenizerTest, SplitExamplesWithContractions) {
  SimpleTokenizer tokenizer;
  // The flag belongs to the object, so the same tokenizer has to serve both the scanner and the
  // pipeline below.
  tokenizer.splitContractions = true;
  for (const auto& c : contractionCases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + escaped(c.text));
    EXPECT_EQ(tokenizer.split(c.text), c.tokens) << describe(tokenizer.split(c.text));
    EXPECT_EQ(tokenizer.splitWithRegex(c.text), c.tokens);
  }
}

// The lists in plainCases rest on this default, since scannerSplit and regexSplit leave the flag
// untouched.
TEST(SimpleTokenizerTest, ContractionsAreOffByDefault) {
  SimpleTokenizer tokenizer;
  EXPECT_FALSE(tokenizer.splitContractions);
  EXPECT_EQ(tokenizer.split("I won't go"), (Tokens{"I", "won't", "go"}));
}

// A token is looked up without its final full stop: "U.S.A" is a member and "U.S.A." is not. The
// match is exact in case and length, so a trailing space or a trailing NUL makes a different
// token.
TEST(SimpleTokenizerTest, AbbreviationSet) {
  struct Case {
    std::string token;
    bool member;
  };
  const Case cases[] = {
      {"etc", true},  {"Mr", true},  {"Mrs", true},  {"Dr", true},    {"U.S.A", true},
      {"mr", false},  {"MR", false}, {"Etc", false}, {"etc.", false}, {"U.S.A.", false},
      {"USA", false}, {"", false},   {"Mr ", false}, {"Ms", false},   {"Mr\0"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.token));
    EXPECT_EQ(SimpleTokenizer::isAbbreviation(c.token), c.member);
  }
}

TEST(SimpleTokenizerTest, TermListLowercasesAsciiOnly) {
  struct Case {
    std::string text;
    Tokens terms;
  };
  // "Ask MR." and "Ask Mr." differ in case alone, yet give "mr", "." and "mr.": abbreviations are
  // recognised before the terms are lowercased.
  const Case cases[] = {
      {"Hello, WORLD!", {"hello", ",", "world", "!"}},
      {"Ask MR.", {"ask", "mr", "."}},
      {"Ask Mr.", {"ask", "mr."}},
      {"I met Mr. Smith", {"i", "met", "mr.", "smith"}},
      {"U.S.A.", {"u.s.a."}},
      // The neighbours of A and Z, and bytes that a non-classic tolower might fold.
      {"@AZ[ `az{", {"@", "az", "[", "`", "az", "{"}},
      {"\xC3\x89T\xC3\xA9 \xC0\xDE", {"\xC3", "\x89", "t", "\xC3", "\xA9", "\xC0", "\xDE"}},
      {"", {}},
  };
  // Shared by the cases on purpose: a call must replace the terms of the case before, and the
  // empty text at the end must leave none.
  TermBuffer buffer;
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.text));
    EXPECT_EQ(SimpleTokenizer::termList(c.text), c.terms);
    SimpleTokenizer::termList(c.text, buffer);
    EXPECT_EQ(toTokens(buffer), c.terms);
  }
}

TEST(SimpleTokenizerTest, TermBufferIsReplacedAndReused) {
  const std::string big = "Alpha beta, GAMMA... delta; Mr. epsilon 3.14 zeta\n";
  std::string text;
  for (int i = 0; i < 200; ++i) text += big;
  TermBuffer buffer;
  SimpleTokenizer::termList(text, buffer);
  const Tokens expected = lowered(scannerSplit(text));
  // Fatal on a difference, because the addresses taken next mean something only for a correctly
  // filled buffer.
  ASSERT_EQ(toTokens(buffer), expected);

  // Taken at the largest fill. Neither the two-term text nor the second run of the large one may
  // move the storage, so a caller that reuses a buffer pays for its growth once.
  const char* bytes = buffer.bytes.data();
  const uint32_t* ends = buffer.ends.data();
  SimpleTokenizer::termList("Ask Mr.", buffer);
  EXPECT_EQ(toTokens(buffer), (Tokens{"ask", "mr."}));
  SimpleTokenizer::termList(text, buffer);
  EXPECT_EQ(toTokens(buffer), expected);
  // Once grown, the buffers are reused in place.
  EXPECT_EQ(buffer.bytes.data(), bytes);
  EXPECT_EQ(buffer.ends.data(), ends);

  // Whitespace alone has no terms, and the terms of the large text must not linger.
  SimpleTokenizer::termList(" \n ", buffer);
  EXPECT_EQ(buffer.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Scanner against the regular-expression pipeline.

struct Mismatch {
  // Names the source of the text: file name and running number for a sample, such as "a.json#3",
  // or the seed for a generated one, from which its generator builds the text again.
  std::string origin;
  std::string text;
  std::string detail;
};

// Compares split, termList and termList into a reused buffer with the pipeline; returns an empty
// detail when they agree.
std::string compareWithRegex(const std::string& text, TermBuffer& buffer) {
  // The split is compared first, so a wrong token boundary is reported as such and not as a fault
  // of termList, whose terms would differ too.
  const Tokens reference = regexSplit(text);
  const Tokens scanned = scannerSplit(text);
  if (scanned != reference) {
    return "split: scanner " + describe(scanned) + " regex " + describe(reference);
  }
  // Derived from the pipeline's tokens, which keeps the scanner out of the expected side.
  const Tokens terms = lowered(reference);
  // The buffer still holds the previous text's terms here, so an incomplete reset would surface as
  // extra or wrong terms.
  SimpleTokenizer::termList(text, buffer);
  if (toTokens(buffer) != terms) {
    return "termList(buffer) " + describe(toTokens(buffer)) + " expected " + describe(terms);
  }
  const Tokens list = SimpleTokenizer::termList(text);
  if (list != terms) return "termList " + describe(list) + " expected " + describe(terms);
  return {};
}

void reportMismatches(const std::vector<Mismatch>& mismatches) {
  for (const auto& m : mismatches) {
    ADD_FAILURE() << m.origin << " text " << escaped(m.text) << ": " << m.detail;
  }
}

TEST(SimpleTokenizerTest, ScannerMatchesRegexOnExamples) {
  TermBuffer buffer;
  // Of the contraction cases just the texts matter here. Their token lists are not consulted, as
  // compareWithRegex runs with contractions off.
  for (const auto* cases : {&plainCases(), &contractionCases()}) {
    for (const auto& c : *cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + escaped(c.text));
      EXPECT_EQ(compareWithRegex(c.text, buffer), "");
    }
  }
}

std::vector<std::pair<std::string, std::string>> loadSampleTexts(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> texts;
  // One parser serves the files in turn. Its strings are views that do not outlive the next parse,
  // which is why a text is copied into a std::string as it is taken.
  simdjson::ondemand::parser parser;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // A directory is listed in no specified order. Sorting keeps the running numbers in the origins
  // the same from run to run.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // The on-demand parser reads this text lazily while values are requested, so it must live as
    // long as the document made from it.
    simdjson::padded_string json;
    if (simdjson::padded_string::load(file.string()).get(json)) {
      ADD_FAILURE() << "cannot read " << file;
      continue;
    }
    simdjson::ondemand::document doc;
    if (parser.iterate(json).get(doc)) {
      ADD_FAILURE() << "cannot parse " << file;
      continue;
    }
    auto take = [&](simdjson::ondemand::object object) {
      std::string_view text;
      // The getter returns an error code, and zero means success. An object without a string under
      // "text" is passed over without a failure.
      if (!object["text"].get_string().get(text)) {
        // The number counts texts over the whole directory, not within the file: if the first file
        // gives three texts, the second file starts at #3.
        texts.emplace_back(file.filename().string() + "#" + std::to_string(texts.size()),
                           std::string(text));
      }
    };
    simdjson::ondemand::json_type type;
    if (doc.type().get(type)) continue;
    // A file may hold an array of objects or a single object; other JSON types add no texts.
    if (type == simdjson::ondemand::json_type::array) {
      for (auto element : doc.get_array()) {
        simdjson::ondemand::object object;
        if (!element.get_object().get(object)) take(object);
      }
    } else if (type == simdjson::ondemand::json_type::object) {
      take(doc.get_object());
    }
  }
  return texts;
}

// Prose of the kinds a store holds (test/native/fixtures/tokenizer-sample: punctuation, numbers,
// addresses, accented and non-Latin letters, combining marks, full-width forms, emoji).
TEST(SimpleTokenizerTest, ScannerMatchesRegexOnSampleCorpus) {
  const std::filesystem::path dir =
      std::filesystem::path(VECFUSE_SOURCE_DIR) / "test" / "native" / "fixtures" / "tokenizer-sample";
  // Stops the test with the path in the message, before the directory iterator would throw on a
  // missing directory.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  const auto texts = loadSampleTexts(dir);
  // Without this check a directory that yields no texts would pass, as there would be nothing to
  // disagree on.
  ASSERT_FALSE(texts.empty());
  TermBuffer buffer;
  std::vector<Mismatch> mismatches;
  size_t bytes = 0;
  for (const auto& [origin, text] : texts) {
    bytes += text.size();
    std::string detail = compareWithRegex(text, buffer);
    // The remaining texts are still compared after five mismatches, but further ones are dropped
    // to keep the report short.
    if (!detail.empty() && mismatches.size() < 5) mismatches.push_back({origin, text, detail});
  }
  reportMismatches(mismatches);
  EXPECT_GT(bytes, 0u);
}

// splitmix64: a tiny generator that is cheap to seed once per case.
struct SplitMix {
  uint64_t state;
  uint64_t next() {
    // The state moves by a fixed odd step, so it runs through all 2^64 values before repeating and
    // any seed will do, zero included. The mixing below shapes the output without feeding back
    // into the state, and makes neighbouring seeds give unlike sequences.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// A short text built from the bytes and pieces that steer the rewrites.
std::string randomText(uint64_t seed) {
  // A plain char array has no terminator, so sizeof gives its 14 entries, the NUL among them.
  // kPunctuation is a string literal, and its draw subtracts one to leave the terminator out.
  static const char kSpecial[] = {'.',  ',',  '\'', '-',  '/',  '&',  ' ',
                                  '\t', '\n', '\r', '\v', '\f', '\0', '_'};
  static const char kPunctuation[] = "!?\"();:$#@*+=<>[]{}|\\^`~%\x01\x7F";
  static const char* const kPieces[] = {"Mr",  "Mrs", "Dr", "etc", "U.S.A", "mr", "MR", "ETC",
                                        "n't", "'s",  ", ", ". ",  ".\n",   " .", "',", "\r\n"};
  SplitMix rng{seed};
  // One text in ten has up to 63 items and the others up to 24. Zero items are possible, so the
  // empty text occurs as well.
  const size_t items = rng.below(10) == 0 ? rng.below(64) : rng.below(25);
  std::string text;
  for (size_t k = 0; k < items; ++k) {
    // Out of 100 draws about 40 give a special byte, 15 a letter, 5 a digit, 6 a byte of 0x80 or
    // above, 6 punctuation, 10 a run of full stops, 4 a run of spaces and 14 a whole piece.
    const size_t pick = rng.below(100);
    if (pick < 40) {
      text.push_back(kSpecial[rng.below(sizeof kSpecial)]);
    } else if (pick < 55) {
      text.push_back(static_cast<char>((rng.below(2) ? 'a' : 'A') + rng.below(26)));
    } else if (pick < 60) {
      text.push_back(static_cast<char>('0' + rng.below(10)));
    } else if (pick < 66) {
      text.push_back(static_cast<char>(0x80 + rng.below(128)));
    } else if (pick < 72) {
      text.push_back(kPunctuation[rng.below(sizeof kPunctuation - 1)]);
    } else if (pick < 82) {
      // Two to five full stops, which covers both sides of the three at which a run becomes a
      // token of its own.
      text.append(2 + rng.below(4), '.');
    } else if (pick < 86) {
      text.append(2 + rng.below(3), ' ');
    } else {
      text += kPieces[rng.below(std::size(kPieces))];
    }
  }
  return text;
}

// A longer text of words and whitespace with some punctuation: words run across the scanner's
// sixteen-byte blocks and its whole-block path takes most of the text.
std::string randomProse(uint64_t seed) {
  // Hyphen, slash and ampersand count as word bytes here because they do not end a token between
  // letters.
  static const char kWordBytes[] = "abcXYZ019_-/&";
  static const char* const kBreaks[] = {" ", " ", " ", " ", "  ", "\t", "\n", "\r\n", "\v", "\f"};
  static const char* const kPunctuation[] = {",", ", ", ".", ". ",   ".\n",  "...", "'", "', ",
                                             "!", "\"", "(", "\x80", "\xE9", "\0",  ";", ". \n"};
  SplitMix rng{seed};
  const size_t length = 32 + rng.below(160);
  std::string text;
  while (text.size() < length) {
    // One word in eight is 14 to 25 bytes long, to reach across a block boundary or fill a block;
    // the others have 1 to 9 bytes.
    const size_t word = rng.below(8) == 0 ? 14 + rng.below(12) : 1 + rng.below(9);
    for (size_t k = 0; k < word; ++k) text.push_back(kWordBytes[rng.below(sizeof kWordBytes - 1)]);
    if (rng.below(6) == 0) text += kPunctuation[rng.below(std::size(kPunctuation))];
    text += kBreaks[rng.below(std::size(kBreaks))];
  }
  // The loop leaves at least length bytes, so this can only shorten. Half of the texts are cut to
  // size and may stop inside a word, while the others end with whitespace.
  if (rng.below(2)) text.resize(length);
  return text;
}

struct RandomSource {
  const char* name;
  std::string (*make)(uint64_t);
  uint64_t count;
  uint64_t sanitizedCount;
  uint64_t firstSeed;
};

TEST(SimpleTokenizerTest, ScannerMatchesRegexOnRandomTexts) {
  // The pipeline is slow under the sanitizers; the full counts run in the normal build.
  const RandomSource sources[] = {
      {"short texts", randomText, 1'000'000, 100'000, 0x7E57'0000'0000ull},
      {"prose", randomProse, 100'000, 10'000, 0x9505'0000'0000ull},
  };
  TermBuffer buffer;
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    const uint64_t count = kSanitized ? source.sanitizedCount : source.count;
    const uint64_t firstSeed = source.firstSeed;
    std::vector<Mismatch> mismatches;
    // Stops at the fifth mismatch, as one fault of the scanner tends to fail for a great many
    // seeds.
    for (uint64_t seed = firstSeed; seed < firstSeed + count && mismatches.size() < 5; ++seed) {
      const std::string text = source.make(seed);
      std::string detail = compareWithRegex(text, buffer);
      if (!detail.empty()) {
        char origin[40];
        std::snprintf(origin, sizeof origin, "seed 0x%llx", static_cast<unsigned long long>(seed));
        mismatches.push_back({origin, text, detail});
      }
    }
    reportMismatches(mismatches);
    EXPECT_TRUE(mismatches.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Large bodies, scanner only: the pipeline's executor recurses per byte on bodies like these.

std::string repeatTo(std::string_view pattern, size_t size) {
  // The last copy is cut so that the result has exactly the requested size: 10 MiB of the 27-byte
  // word pattern is 388,361 whole copies and 13 bytes. The pattern must not be empty, or the loop
  // would not end.
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.append(pattern.substr(0, size - out.size()));
  return out;
}

TEST(SimpleTokenizerTest, LargeBodies) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* name;
    std::string text;
    size_t tokens;
  };
  // The counts follow from the split rules. A run of full stops gives up its last one and stays
  // whole otherwise, hence 2. Commas without a space after them stay together, hence 1, while ", "
  // yields one token for every two bytes.
  const Case cases[] = {
      {"10 MB word", repeatTo("Abcdefghij0123456789-_/&XYZ", 10 * kMiB), 1},
      {"1 MB of single-byte punctuation", repeatTo("!?;:()\"\x80", kMiB), kMiB},
      {"1 MB of full stops", std::string(kMiB, '.'), 2},
      {"1 MB of commas", std::string(kMiB, ','), 1},
      {"1 MB of cut commas", repeatTo(", ", kMiB), kMiB / 2},
      // Every "..." stands alone but the last, which gives up its final full stop.
      {"1 MB of ellipses", repeatTo("... ", kMiB), kMiB / 4 + 1},
      {"1 MB of full stops and spaces", repeatTo(". ", kMiB), kMiB / 2},
      {"1 MB of whitespace", repeatTo(" \t\n\v\f\r", kMiB), 0},
  };
  TermBuffer buffer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokens tokens = scannerSplit(c.text);
    EXPECT_EQ(tokens.size(), c.tokens);
    SimpleTokenizer::termList(c.text, buffer);
    ASSERT_EQ(buffer.size(), c.tokens);
    size_t bytes = 0;
    for (const auto& t : tokens) bytes += t.size();
    // Terms lie back to back without separators, and lowercasing keeps their length, so the totals
    // must agree. A lost or doubled byte shows here even when the count is right.
    EXPECT_EQ(buffer.bytes.size(), bytes);
  }
  // The loop above compares counts and total length; this compares the content of the longest term
  // byte for byte.
  const std::string word = repeatTo("Abcdefghij0123456789-_/&XYZ", 10 * kMiB);
  SimpleTokenizer::termList(word, buffer);
  ASSERT_EQ(buffer.size(), 1u);
  EXPECT_EQ(buffer[0], lowered(word));
}

}  // namespace

// Analyzer throughput on one thread (so per core) over a seeded mixed text: paragraphs of English,
// Russian and Japanese in turn, about a third of the bytes each, with a few percent of words that
// occur once (the per-thread word tables miss on them). Compared in the same run:
//
//   BM_Analyzer/simple|unicode|english   Analyzer::termList into a reused TermBuffer
//   BM_CutAndFold_utf8proc / _ICU        the part a Unicode library decides, without the word
//                                        tables: decode, general category of every character, and
//                                        case folding with NFKC of every word that is not ASCII,
//                                        by utf8proc and by ICU (nfkc_cf, the same mapping); ICU
//                                        only when the build found it
//
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true and compare the
// bytes_per_second medians.

#include <benchmark/benchmark.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "text/analyzer.h"

#if defined(VECFUSE_BENCH_ICU)
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#endif

namespace {

// Stems are joined to a suffix picked on its own, so results need not be real words ("study" and
// "ness" give "studyness"). Each entry must begin with a lower-case ASCII letter, because
// mixedTexts() capitalizes by arithmetic on the first byte.
const char* const ENGLISH_STEMS[] = {
    "patient", "treatment", "cell", "protein", "study", "result", "effect", "increase", "reduce", "gene",
    "express", "clinical", "risk", "model", "analysis", "response", "level", "factor", "disease", "growth",
    "signal", "receptor", "activity", "function", "control", "group", "sample", "method", "develop", "measure",
    "report", "observe", "suggest", "mechanism", "regulate", "tissue", "infection", "immune", "cancer", "tumor",
    "therapy", "survive", "mortality", "population", "compare", "associate", "determine", "identify", "mouse",
    "human", "blood", "brain", "heart", "liver", "kidney", "muscle", "bone", "vaccine", "virus", "bacteria",
    "drug", "dose", "trial", "outcome", "evidence", "data", "year", "week", "time", "rate", "change", "role",
    "structure", "process", "system", "network", "pathway", "target", "inhibit", "activate", "bind", "form"};
const char* const ENGLISH_SUFFIXES[] = {"", "", "", "s", "ed", "ing", "ly", "ation", "er", "ness", "al", "ive"};
const char* const ENGLISH_SMALL[] = {"the", "of", "and", "in", "to", "a", "with", "for", "was", "is", "that",
                                     "by", "were", "on", "as", "from", "at", "we", "this", "not"};
const char* const RUSSIAN_STEMS[] = {
    "пациент", "лечени", "клетк", "бел", "исследовани", "результат", "эффект", "увеличени", "ген", "риск",
    "модел", "анализ", "ответ", "уров", "фактор", "болезн", "рост", "сигнал", "рецептор", "функци",
    "контрол", "групп", "образ", "метод", "развити", "механизм", "ткан", "инфекци", "иммунитет", "опухол",
    "терапи", "смертност", "населени", "сравнени", "доказательств", "данн", "год", "недел", "врем", "изменени"};
const char* const RUSSIAN_ENDINGS[] = {"", "а", "ы", "ой", "ами", "ов", "ом", "е", "у", "ях", "ий", "ая"};
// "Москва" is the one source of upper case in the Russian paragraphs: the stems, the endings and
// the rare words are all lower case.
const char* const RUSSIAN_SMALL[] = {"и", "в", "на", "с", "по", "не", "что", "для", "из", "как", "Москва"};
const char* const JAPANESE_PARTICLES[] = {"の", "は", "を", "に", "が", "で", "と", "も", "から", "された", "します"};
const char* const KATAKANA_WORDS[] = {"タンパク質", "ウイルス", "ワクチン", "データ", "モデル", "システム", "グループ"};

// Four bytes hold the longest UTF-8 sequence. utf8proc_encode_char returns how many it wrote, and
// 0 for an invalid code point, which then appends nothing.
void appendUtf8(std::string& out, int32_t c) {
  utf8proc_uint8_t buffer[4];
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(utf8proc_encode_char(c, buffer)));
}

// Builds 6000 texts of one paragraph each, 2000 per language. The limit is in bytes, not
// characters, which is what keeps the three shares about equal although Cyrillic takes two bytes a
// letter and Japanese three. The seed is fixed, so runs with the same standard library get the
// same text.
std::vector<std::string> mixedTexts() {
  std::mt19937 rng(20240611);
  // The distribution's upper bound is inclusive, hence the size less one; the list must not be
  // empty.
  auto pick = [&rng](const auto& list) {
    return list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(rng)];
  };
  auto chance = [&rng](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  // Han characters of a few hundred in common use, with the long tail of the block now and then.
  std::vector<int32_t> han;
  // The draws cover 0x4E00 to 0x5DFF. A character drawn twice stays in the list twice and so turns
  // up more often.
  for (int i = 0; i < 400; ++i) han.push_back(0x4E00 + static_cast<int32_t>(rng() % 0x1000));
  // Draws each character from first up to, but not including, first + span: 'a' with 26 gives a to
  // z, 0x430 with 32 gives 0x430 to 0x44F.
  auto rareWord = [&](int32_t first, int32_t span, int length) {
    std::string w;
    for (int i = 0; i < length; ++i) appendUtf8(w, first + static_cast<int32_t>(rng() % span));
    return w;
  };
  std::vector<std::string> texts;
  for (int paragraph = 0; paragraph < 6000; ++paragraph) {
    std::string t;
    const int language = paragraph % 3;
    // The size is tested between sentences, so a text ends with a whole sentence or clause and
    // runs somewhat past 400 bytes.
    while (t.size() < 400) {
      if (language == 0) {
        const int words = 6 + static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w) {
          // The second chance applies to what the first leaves: 35% are small words, 3% of the
          // other 65% (about 2% of all) are rare ones, and the rest are stem and suffix.
          std::string word = chance(0.35) ? pick(ENGLISH_SMALL)
                           : chance(0.03) ? rareWord('a', 26, 4 + static_cast<int>(rng() % 6))
                                          : std::string(pick(ENGLISH_STEMS)) + pick(ENGLISH_SUFFIXES);
          if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
          // This must follow the capitalizing: the same arithmetic on a digit, say '5' (53 - 97 +
          // 65 = 21), would leave a control character.
          if (chance(0.03)) word = std::to_string(rng() % 1000);
          t += word;
          t += w + 1 == words ? ". " : chance(0.08) ? ", " : " ";
        }
      } else if (language == 1) {
        const int words = 6 + static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w) {
          // Here 3% of the remaining 70% are rare words, again about 2% of all.
          t += chance(0.3) ? std::string(pick(RUSSIAN_SMALL))
             : chance(0.03) ? rareWord(0x430, 32, 4 + static_cast<int>(rng() % 6))
                            : std::string(pick(RUSSIAN_STEMS)) + pick(RUSSIAN_ENDINGS);
          t += w + 1 == words ? ". " : chance(0.08) ? ", " : " ";
        }
      } else {
        // No spaces are written between the parts, so for cutAndFold() a whole clause is one run,
        // ended by the punctuation mark after it.
        const int parts = 3 + static_cast<int>(rng() % 5);
        for (int p = 0; p < parts; ++p) {
          if (chance(0.3)) t += pick(KATAKANA_WORDS);
          const int length = 1 + static_cast<int>(rng() % 3);
          for (int i = 0; i < length; ++i) appendUtf8(t, han[rng() % han.size()]);
          t += pick(JAPANESE_PARTICLES);
        }
        t += chance(0.5) ? "。" : "、";
      }
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

// Bodies like the JavaScript benchmarks' corpus (bench/corpus.mjs): 80-120 words a text drawn
// from a Zipfian vocabulary of 30,000 ASCII pseudo-words, capitalized at sentence starts.
std::vector<std::string> zipfTexts() {
  // This generator is separate from that of mixedTexts(), so a change to one corpus leaves the
  // other as it was.
  std::mt19937 rng(42);
  const char* const syllables[] = {"ka", "to", "ri", "men", "sa", "lo", "ver", "an", "di", "po", "ne", "tur",
                                   "el", "mi", "qua", "ro", "su", "ba", "lin", "te"};
  std::vector<std::string> words;
  while (words.size() < 30000) {
    std::string w;
    // The first 201 words have one to four syllables and later ones two to five, so the most
    // frequent ranks tend to be short. Duplicates are kept: a string made twice carries the weight
    // of both its ranks.
    const int k = 1 + static_cast<int>(rng() % 4) + (words.size() > 200 ? 1 : 0);
    for (int i = 0; i < k; ++i) w += syllables[rng() % std::size(syllables)];
    words.push_back(w);
  }
  std::vector<double> cdf(words.size());
  double acc = 0;
  // Running sums of 1/rank, left unnormalized: 1, 1.5, 1.833 and so on. The draws below are scaled
  // to the final sum instead.
  for (size_t r = 0; r < words.size(); ++r) cdf[r] = acc += 1.0 / static_cast<double>(r + 1);
  std::vector<std::string> texts;
  for (int d = 0; d < 20000; ++d) {
    std::string t;
    const int length = 80 + static_cast<int>(rng() % 41);
    for (int w = 0; w < length; ++w) {
      const double u = std::uniform_real_distribution<double>(0, acc)(rng);
      // Takes the first rank whose running sum is not below u: u = 1.2 passes 1 and stops at 1.5,
      // index 1. As u does not exceed the last sum, the index stays in range.
      std::string word = words[static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin())];
      // Sentences are 12 words long; the last is cut short when the length is not a multiple of
      // 12.
      if (w % 12 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      t += word;
      t += w % 12 == 11 ? ". " : " ";
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

// The initialization of a local static is thread-safe: with eight benchmark threads one builds the
// texts while the others wait, and all then read the same strings.
const std::vector<std::string>& zipfCorpus() {
  static const std::vector<std::string> texts = zipfTexts();
  return texts;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = mixedTexts();
  return texts;
}

int64_t corpusBytes() {
  int64_t bytes = 0;
  for (const auto& t : corpus()) bytes += static_cast<int64_t>(t.size());
  return bytes;
}

// One iteration is a pass over the whole corpus, so the reported time is per corpus and not per
// text. The argument is the numeric value of an Analyzer::Kind.
void BM_Analyzer(benchmark::State& state) {
  const Analyzer analyzer(static_cast<Analyzer::Kind>(state.range(0)));
  state.SetLabel(analyzer.name());
  TermBuffer terms;
  size_t count = 0;
  for (auto _ : state) {
    for (const auto& text : corpus()) {
      analyzer.termList(text, terms);
      count += terms.size();
      benchmark::DoNotOptimize(terms.bytes.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * corpusBytes());
  // Divided by the iterations, the count is terms per pass and does not depend on how long the
  // benchmark ran.
  state.counters["terms"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}

// The category must come from the library that icu names, as each has its own numbering. For
// utf8proc the test relies on the enum order, where letters, marks and numbers lie together from
// LU to NO; for ICU the category becomes a bit tested against the three group masks.
bool isWordCategory(int category, bool icu) {
  if (!icu) return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO;
#if defined(VECFUSE_BENCH_ICU)
  const uint32_t mask = U_MASK(category);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
#else
  // Reached only in a build without ICU, where BM_CutAndFold_ICU, the one caller that passes true,
  // is not compiled either.
  return false;
#endif
}

// Cuts text into runs of letters, marks and digits and hands each non-ASCII run to fold(run).
template <class Category, class Fold>
size_t cutAndFold(const std::string& text, bool icu, Category category, Fold fold) {
  // Unsigned bytes are needed for the comparison with 0x80: where char is signed, bytes from 0x80
  // up would be negative and pass for ASCII.
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t words = 0, i = 0;
  while (i < n) {
    size_t start = i;
    bool ascii = true;
    while (i < n) {
      int32_t c;
      size_t length;
      if (p[i] < 0x80) {
        c = p[i];
        length = 1;
      } else {
        utf8proc_int32_t d;
        const auto got = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &d);
        // Zero or a negative result means that no character could be decoded. That ends the
        // current run, and the bad byte is dealt with on the next turn of the outer loop.
        if (got <= 0) break;
        c = d;
        length = static_cast<size_t>(got);
        ascii = false;
      }
      if (!isWordCategory(category(c), icu)) break;
      i += length;
    }
    if (i > start) {
      if (!ascii) fold(text.data() + start, i - start);
      ++words;
    } else {
      // Without this step a character outside any word would hold the loop forever. It moves one
      // byte, not one character: "。" has three bytes, so it takes three turns, the last two
      // failing to decode on its continuation bytes.
      ++i;
    }
  }
  return words;
}

void BM_CutAndFold_utf8proc(benchmark::State& state) {
  // Holds code points, not bytes, and is allocated once so that the loop does not measure
  // allocation.
  std::vector<utf8proc_int32_t> buffer(1 << 16);
  // UTF8PROC_NULLTERM is left out because a word is a slice of its text with no terminator; the
  // length passed must bound it.
  constexpr auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE |
                                                          UTF8PROC_CASEFOLD | UTF8PROC_IGNORE);
  size_t out = 0;
  for (auto _ : state) {
    for (const auto& text : corpus()) {
      out += cutAndFold(text, false, [](int32_t c) { return static_cast<int>(utf8proc_category(c)); },
                        [&](const char* word, size_t length) {
                          // Decomposition and case folding come first, then the composition in
                          // place, which returns the new, possibly smaller, count.
                          auto n = utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(word),
                                                      static_cast<utf8proc_ssize_t>(length), buffer.data(),
                                                      static_cast<utf8proc_ssize_t>(buffer.size()), options);
                          n = utf8proc_normalize_utf32(buffer.data(), n, options);
                          utf8proc_uint8_t bytes[4];
                          // The encoded bytes are overwritten each time; only their number is
                          // kept. Together with the word counts it makes out a value that depends
                          // on all the work, not a figure to report.
                          for (utf8proc_ssize_t k = 0; k < n; ++k) out += static_cast<size_t>(utf8proc_encode_char(buffer[static_cast<size_t>(k)], bytes));
                        });
    }
  }
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}
BENCHMARK(BM_CutAndFold_utf8proc)->Unit(benchmark::kMillisecond);

#if defined(VECFUSE_BENCH_ICU)
void BM_CutAndFold_ICU(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance is a shared one that ICU owns, so it must not be deleted.
  const icu::Normalizer2* nfkc_cf = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) {
    state.SkipWithError("no nfkc_cf");
    return;
  }
  std::string folded;
  size_t out = 0;
  for (auto _ : state) {
    for (const auto& text : corpus()) {
      out += cutAndFold(text, true, [](int32_t c) { return static_cast<int>(u_charType(c)); },
                        [&](const char* word, size_t length) {
                          // The sink appends, so without this the words would pile up in one
                          // string. Clearing normally keeps the capacity, which spares an
                          // allocation per word.
                          folded.clear();
                          icu::StringByteSink<std::string> sink(&folded);
                          // ICU calls return at once when handed a code that already holds a
                          // failure, so a code shared by all words would let one failure skip the
                          // rest.
                          UErrorCode error = U_ZERO_ERROR;
                          nfkc_cf->normalizeUTF8(0, icu::StringPiece(word, static_cast<int32_t>(length)), sink,
                                                 nullptr, error);
                          out += folded.size();
                        });
    }
  }
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(state.iterations() * corpusBytes());
}
BENCHMARK(BM_CutAndFold_ICU)->Unit(benchmark::kMillisecond);
#endif

// The same on the Zipfian ASCII bodies, on one thread and on eight at once (each thread its own
// copy of the work; the word table is shared).
void BM_AnalyzerZipf(benchmark::State& state) {
  const Analyzer analyzer(static_cast<Analyzer::Kind>(state.range(0)));
  state.SetLabel(analyzer.name());
  TermBuffer terms;
  int64_t bytes = 0;
  // Counting here also builds the corpus before the timed loop starts.
  for (const auto& t : zipfCorpus()) bytes += static_cast<int64_t>(t.size());
  for (auto _ : state) {
    for (const auto& text : zipfCorpus()) {
      analyzer.termList(text, terms);
      benchmark::DoNotOptimize(terms.bytes.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_AnalyzerZipf)->Arg(Analyzer::SIMPLE)->Arg(Analyzer::UNICODE)->Arg(Analyzer::ENGLISH)->Unit(benchmark::kMillisecond)->UseRealTime();
// The library adds up the bytes of the eight threads, and with real time the rate is their joint
// throughput by the wall clock.
BENCHMARK(BM_AnalyzerZipf)->Arg(Analyzer::SIMPLE)->Arg(Analyzer::ENGLISH)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Analyzer)->Arg(Analyzer::SIMPLE)->Arg(Analyzer::UNICODE)->Arg(Analyzer::ENGLISH)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

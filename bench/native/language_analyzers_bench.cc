// Analyzing speed on one thread (so per core) of each language's own text: the documents of a
// collection translated into many languages (XQuAD's layout, DIR/<lang>/docs/*.json), cut by
// Analyzer::termList into a reused TermBuffer with 'simple', 'unicode' and the language's own
// analyzer where there is one.
//
//   language_analyzers_bench DIR [ROUNDS] [LANG...]
//
// Three figures per analyzer: the time its first use in the process takes (a one-word text: the
// table of remembered words made, 8 MiB written, and the stemmer), then the first pass over the
// language's documents, when the table is empty and every distinct word goes through utf8proc and
// the stemmer once, and the median of ROUNDS (default 15) later passes, the analyzers taking turns
// in an order that rotates from round to round, as a large load of the language meets words seen
// before. MB/s counts the bytes of the documents' texts.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "simdjson.h"
#include "text/analyzer.h"

namespace fs = std::filesystem;

namespace {

// The language analyzer of each language of the collection that has one.
const struct { const char* language; const char* analyzer; } OWN_ANALYZER[] = {
    {"ar", "arabic"},  {"de", "german"},   {"el", "greek"},   {"en", "english"}, {"es", "spanish"},
    {"hi", "hindi"},   {"ro", "romanian"}, {"ru", "russian"}, {"tr", "turkish"},
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The "text" of every document of the language's docs/ directory, files in name order.
std::vector<std::string> documentTexts(const fs::path& docs) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(docs)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  simdjson::ondemand::parser parser;
  for (const fs::path& file : files) {
    simdjson::padded_string json;
    if (simdjson::padded_string::load(file.string()).get(json)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      continue;
    }
    simdjson::ondemand::document document;
    simdjson::ondemand::array documents;
    if (parser.iterate(json).get(document) || document.get_array().get(documents)) continue;
    for (auto item : documents) {
      std::string_view text;
      if (!item["text"].get_string().get(text)) texts.emplace_back(text);
    }
  }
  return texts;
}

// Seconds of one pass of analyzer over texts.
double pass(Analyzer analyzer, const std::vector<std::string>& texts, TermBuffer& terms, size_t& term_count) {
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& text : texts) {
    analyzer.termList(text, terms);
    term_count += terms.size();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: language_analyzers_bench DIR [ROUNDS] [LANG...]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  std::vector<std::string> languages(argv + std::min(argc, 3), argv + argc);
  if (languages.empty()) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (fs::is_directory(entry.path() / "docs")) languages.push_back(entry.path().filename().string());
    }
    std::sort(languages.begin(), languages.end());
  }
  std::printf("language_analyzers_bench %s %d: one thread\n", dir.c_str(), rounds);
  std::printf("lang  analyzer     bytes      first use ms   first pass MB/s   later passes MB/s (median)\n");
  size_t term_count = 0;
  for (const std::string& language : languages) {
    if (!fs::is_directory(dir / language / "docs")) {
      std::fprintf(stderr, "no directory %s\n", (dir / language / "docs").c_str());
      return 2;
    }
    const std::vector<std::string> texts = documentTexts(dir / language / "docs");
    size_t bytes = 0;
    for (const std::string& text : texts) bytes += text.size();
    std::vector<Analyzer> analyzers = {Analyzer(Analyzer::SIMPLE), Analyzer(Analyzer::UNICODE)};
    for (const auto& own : OWN_ANALYZER) {
      if (language == own.language) analyzers.push_back(*Analyzer::fromName(own.analyzer));
    }
    TermBuffer terms;
    std::vector<double> first(analyzers.size()), first_use(analyzers.size());
    for (size_t a = 0; a < analyzers.size(); ++a) first_use[a] = pass(analyzers[a], {"Zq"}, terms, term_count);
    std::vector<std::vector<double>> later(analyzers.size());
    for (size_t a = 0; a < analyzers.size(); ++a) first[a] = pass(analyzers[a], texts, terms, term_count);
    // Passes of about 20 ms or more each, so that the clock's resolution does not count.
    const int repeat = std::max(1, static_cast<int>(0.02 / std::max(first[0], 1e-6)));
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < analyzers.size(); ++i) {
        const size_t a = (i + static_cast<size_t>(round)) % analyzers.size();
        double seconds = 0;
        for (int r = 0; r < repeat; ++r) seconds += pass(analyzers[a], texts, terms, term_count);
        later[a].push_back(seconds / repeat);
      }
    }
    for (size_t a = 0; a < analyzers.size(); ++a) {
      std::printf("%-5s %-12s %-10zu %8.2f     %10.1f        %10.1f\n", language.c_str(), analyzers[a].name(), bytes,
                  first_use[a] * 1e3, static_cast<double>(bytes) / first[a] / 1e6,
                  static_cast<double>(bytes) / median(later[a]) / 1e6);
    }
  }
  std::fprintf(stderr, "(%zu terms in all)\n", term_count);
  return 0;
}

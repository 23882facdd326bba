// libFuzzer target: the byte scanner against the regular-expression pipeline (both with
// splitContractions false), and both term-list forms against the lowercased pipeline tokens.
// Not part of the default build. From the repository root:
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
//     test/native/fuzz/tokenizer_fuzz.cc src/simple_tokenizer.cc -o tokenizer_fuzz
//   ./tokenizer_fuzz -max_len=512 -max_total_time=60
//
// Inputs are capped: the pipeline's regex executor recurses once per byte of a repeated match and
// would overflow the stack on a long run of whitespace or full stops.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/simple_tokenizer.h"

namespace {

constexpr size_t kMaxInput = 512;

void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s differs for input:", what);
  for (unsigned char c : text) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const SimpleTokenizer tokenizer;
  const std::vector<std::string> reference = tokenizer.splitWithRegex(text);
  if (tokenizer.split(text) != reference) fail("split", text);

  std::vector<std::string> lowered = reference;
  for (auto& token : lowered) {
    for (char& c : token) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (SimpleTokenizer::termList(text) != lowered) fail("termList", text);
  static TermBuffer buffer;  // reused across inputs, as ingestion does
  SimpleTokenizer::termList(text, buffer);
  if (buffer.size() != lowered.size()) fail("termList(buffer)", text);
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != lowered[i]) fail("termList(buffer)", text);
  }
  return 0;
}

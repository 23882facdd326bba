#include "store/compact_metadata.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/vector_store.h"

namespace {

// The texts of the numbers, each read as the store reads it: a double rounded to a float.
std::vector<float> read_floats(const std::vector<std::string>& numbers) {
  std::vector<float> floats;
  for (const std::string& n : numbers) floats.push_back(static_cast<float>(std::strtod(n.c_str(), nullptr)));
  return floats;
}

std::string join(const std::vector<std::string>& numbers, const std::string& between) {
  std::string out;
  for (size_t i = 0; i < numbers.size(); ++i) out += (i ? between : "") + numbers[i];
  return out;
}

std::vector<std::string> printed(const std::vector<float>& values, const char* format) {
  std::vector<std::string> out;
  for (const float v : values) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, static_cast<double>(v));
    out.push_back(buf);
  }
  return out;
}

struct Case {
  const char* name;
  std::string before, between, after;
  std::vector<std::string> numbers;
  double scale = 1;  // the floats are the numbers' times this (the text then is of those)
  bool compacts = true;
  bool all_written = true;  // every number in the document's form, within a step
};

// Writes text from the case's numbers and checks that its compact form gives it back from the
// raw floats (before finalize) and from the scaled ones (after), and its members with "[]".
void check_case(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::string text = c.before + join(c.numbers, c.between) + c.after;
  const std::vector<float> raw = read_floats(c.numbers);
  std::vector<float> scaled = raw;
  normalize_embedding(scaled.data(), scaled.size());
  std::string compact = "left";
  const bool made = compact_metadata(text, raw.data(), scaled.data(), raw.size(), compact);
  ASSERT_EQ(made, c.compacts);
  if (!made) {
    EXPECT_EQ(compact, "left");
    return;
  }
  compact.erase(0, 4);
  EXPECT_TRUE(is_compact_metadata(compact));
  EXPECT_LT(compact.size(), text.size());
  // The texts around the numbers, a few bytes of its own and two bits a number: every number is
  // written again, none kept or given a record.
  const size_t least = 1 + c.before.size() + c.between.size() + c.after.size() + 3 + 2 + 4 + (raw.size() + 3) / 4;
  if (c.all_written) EXPECT_EQ(compact.size(), least);
  EXPECT_TRUE(compact_metadata_valid(compact, raw.size()));
  std::string out = "x";
  ASSERT_TRUE(expand_metadata(compact, scaled.data(), scaled.size(), true, out));
  EXPECT_EQ(out, "x" + text);
  out.clear();
  ASSERT_TRUE(expand_metadata(compact, raw.data(), raw.size(), false, out));
  EXPECT_EQ(out, text);
  out.clear();
  ASSERT_TRUE(expand_metadata_members(compact, out));
  EXPECT_EQ(out, c.before + c.after);

  // Cut anywhere, the form is refused, and nothing is read past its end.
  for (size_t cut = 0; cut < compact.size(); ++cut) {
    const std::string part = compact.substr(0, cut);
    std::string ignored;
    EXPECT_FALSE(compact_metadata_valid(part, raw.size())) << cut;
    EXPECT_FALSE(expand_metadata(part, scaled.data(), scaled.size(), true, ignored)) << cut;
    EXPECT_TRUE(ignored.empty());
  }
  // With a byte changed it is read within its bounds (valid or not).
  for (size_t at = 1; at < compact.size(); ++at) {
    std::string changed = compact;
    changed[at] = static_cast<char>(changed[at] ^ 0xa5);
    std::string ignored;
    if (compact_metadata_valid(changed, raw.size())) (void)expand_metadata(changed, scaled.data(), scaled.size(), true, ignored);
  }
}

TEST(CompactMetadata, EveryWriterFormIsWrittenAgainFromTheFloats) {
  const std::vector<float> values = {0.1f, -0.25f, 1e-7f, 3.0f, -0.0f, 1.5e22f, 0.000123f, -7.5e-8f,
                                     123456.79f, 2e-5f, 0.3333333f, -1.0f, 1e16f, 0.70710678f, 0.0f, 42.0f};
  const std::vector<Case> cases = {
      // JavaScript: the shortest float32 text (String(Math.fround(x)) trimmed to its digits).
      {"javascript float32", "{\"embedding\":[", ",", "],\"n\":1}",
       {"0.1", "-0.25", "1e-7", "3", "0", "1.5e+22", "0.000123", "-7.5e-8", "123456.79", "0.00002", "0.3333333", "-1",
        "10000000000000000", "0.70710677", "0", "42"}},
      // JSON.stringify of a Float32Array's values: the shortest double text of each float.
      {"javascript double of a float32", "{\"tag\":\"x\",\"embedding\":[", ",", "]}",
       {"0.10000000149011612", "-0.25", "1.0000000116860974e-7", "3", "0", "1.4999999667294463e+22",
        "0.0001230000052601099", "-7.500000265281415e-8", "123456.7890625", "0.000019999999494757503",
        "0.3333333134651184", "-1", "10000000272564224", "0.7071067690849304", "0", "42"}},
      // Python's json.dumps of the same floats (repr), with its ", " between numbers.
      {"python repr", "{\"embedding\": [", ", ", "], \"source\": \"python\"}",
       {"0.10000000149011612", "-0.25", "1.0000000116860974e-07", "3.0", "-0.0", "1.4999999667294463e+22",
        "0.0001230000052601099", "-7.500000265281415e-08", "123456.7890625", "1.9999999494757503e-05",
        "0.3333333134651184", "-1.0", "1.0000000272564224e+16", "0.7071067690849304", "0.0", "42.0"}},
      {"printf %.9g", "{\"embedding\":[", ",", "]}", printed(values, "%.9g")},
      {"printf %.6f, pretty-printed", "{\n  \"embedding\": [\n    ", ",\n    ", "\n  ]\n}\n  ", printed(values, "%.6f")},
      {"numbers of no writer among them", "{\"embedding\":[", ",", "]}",
       {"0.10", "-0.25", "1E-7", "3.000", "0", "1.5e22", "0.000123", "-7.5e-8", "123456.79", "2e-5", "0.3333333",
        "-1", "1e16", "0.70710678", "0", "42"}, 1, true, false},
      {"odd spacing", "{ \"embedding\" :[ ", " ,\t", " ] , \"x\":{\"embedding\":[1,2]} }",
       {"0.5", "0.25", "-0.125", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}},
      {"not of unit length", "{\"embedding\":[", ",", "]}",
       {"1000.5", "-2500.25", "37", "0.001", "123456.79", "-98765.4", "3.5", "12", "7", "8", "9", "10", "11", "12", "13", "14"}},
      {"tiny", "{\"embedding\":[", ",", "]}",
       {"1e-30", "-2e-31", "3.5e-32", "1e-35", "4e-30", "5e-30", "6e-30", "7e-30", "8e-30", "9e-30", "1e-29", "2e-29",
        "3e-29", "4e-29", "5e-29", "6e-29"}},
      {"zeros", "{\"embedding\":[", ",", "]}", std::vector<std::string>(16, "0")},
  };
  for (const Case& c : cases) check_case(c);
}

TEST(CompactMetadata, TextsItCannotShortenOrDoesNotKnowStayText) {
  const std::vector<Case> cases = {
      {"uneven spacing", "{\"embedding\":[", ",", "]}", {"0.5", "0.25", "0.125 ", "1"}, 1, false},
      {"every number of no writer", "{\"embedding\":[", ",", "]}", {"0.50", "0.250", "1.0e0", "2.00"}, 1, false},
      {"too short to gain", "{\"embedding\":[", ",", "]}", {"1", "2"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.before + join(c.numbers, c.between) + c.after;
    std::vector<float> raw = read_floats(c.numbers), scaled = raw;
    normalize_embedding(scaled.data(), scaled.size());
    std::string out;
    EXPECT_FALSE(compact_metadata(text, raw.data(), scaled.data(), raw.size(), out));
    EXPECT_TRUE(out.empty());
  }
  // Floats that are not the text's numbers (another array of the same length): nothing of the
  // text is lost, whether or not a form is made.
  const std::string text = "{\"embedding\":[" + join(std::vector<std::string>(16, "0.5"), ",") + "]}";
  std::vector<float> raw(16, 0.25f), scaled = raw;
  normalize_embedding(scaled.data(), scaled.size());
  std::string out;
  if (compact_metadata(text, raw.data(), scaled.data(), 16, out)) {
    std::string back;
    ASSERT_TRUE(expand_metadata(out, scaled.data(), 16, true, back));
    EXPECT_EQ(back, text);
  }
  // Bytes that are not a compact form are refused.
  std::string ignored;
  EXPECT_FALSE(expand_metadata("{\"embedding\":[]}", scaled.data(), 16, true, ignored));
  EXPECT_FALSE(compact_metadata_valid("", 16));
}

}  // namespace

namespace {

// The shortest text of v in fixed notation, which is JavaScript's for 1e-6 <= |v| < 1e21.
std::string fixed_shortest(float v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

TEST(CompactMetadata, ShortestFloat32TextsAreToldFromTheirNeighbours) {
  // Many floats of every size from 1e-5 to 1e5, each as its shortest text and as texts one digit
  // off, longer or shorter (which read back as the same float or another): whichever of them the
  // compact form takes as written again from the float, every text comes back as it was.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> exponent(-5, 5), unit(-1, 1);
  constexpr size_t DIM = 256;
  size_t documents = 0, compacted = 0;
  for (int doc = 0; doc < 800; ++doc) {
    std::vector<std::string> numbers;
    for (size_t j = 0; j < DIM; ++j) {
      const float v = static_cast<float>((unit(random) < 0 ? -1 : 1) * std::pow(10.0, exponent(random)));
      std::string t = fixed_shortest(v);
      switch (random() % 8) {
        case 0: {  // the last digit one off
          char& last = t.back();
          if (last != '.') last = last == '9' ? '8' : static_cast<char>(last + 1);
          break;
        }
        case 1:  // a digit more
          t += t.find('.') == std::string::npos ? ".5" : "1";
          break;
        case 2:  // a digit fewer
          if (t.size() > 3 && t.find('.') != std::string::npos && t.back() != '.') t.pop_back();
          if (!t.empty() && t.back() == '.') t.pop_back();
          break;
        default:
          break;
      }
      numbers.push_back(t);
    }
    const std::string text = "{\"embedding\":[" + join(numbers, ",") + "]}";
    const std::vector<float> raw = read_floats(numbers);
    std::vector<float> scaled = raw;
    normalize_embedding(scaled.data(), scaled.size());
    std::string compact;
    ++documents;
    if (!compact_metadata(text, raw.data(), scaled.data(), DIM, compact)) continue;
    ++compacted;
    std::string back;
    ASSERT_TRUE(expand_metadata(compact, scaled.data(), DIM, true, back));
    ASSERT_EQ(back, text) << doc;
    back.clear();
    ASSERT_TRUE(expand_metadata(compact, raw.data(), DIM, false, back));
    ASSERT_EQ(back, text) << doc;
  }
  EXPECT_EQ(compacted, documents);

  // Their shortest texts alone: every one is written again from its float (no record).
  for (int doc = 0; doc < 200; ++doc) {
    std::vector<std::string> numbers;
    for (size_t j = 0; j < DIM; ++j) {
      numbers.push_back(fixed_shortest(static_cast<float>((unit(random) < 0 ? -1 : 1) * std::pow(10.0, exponent(random)))));
    }
    Case c{"shortest", "{\"embedding\":[", ",", "]}", numbers};
    c.all_written = false;  // steps of more than one may take records
    check_case(c);
    const std::string text = c.before + join(numbers, ",") + c.after;
    const std::vector<float> raw = read_floats(numbers);
    std::string compact;
    ASSERT_TRUE(compact_metadata(text, raw.data(), raw.data(), DIM, compact));  // unscaled: no steps
    EXPECT_EQ(compact.size(), 1 + c.before.size() + c.between.size() + c.after.size() + 3 + 2 + 4 + DIM / 4) << doc;
  }
}

}  // namespace

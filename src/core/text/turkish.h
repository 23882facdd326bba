#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The rules of TURKISH beyond its stemmer: its lowercase of I and İ, and the suffix an apostrophe
// sets off from a name ("Türkiye'nin"), which the cutter drops.
namespace analysis {

// Turkish's lowercase of I and İ, which case folding would make i and i̇: I gives ı, and İ, or
// I with a combining dot above (İ decomposed), gives i. The word itself when it holds neither;
// else the lowercased word, written into out.
std::string_view turkishLowercase(std::string_view word, std::string& out);

// Where the text p of n bytes goes on after the suffix that follows the apostrophe at i: past the
// apostrophe and the letters, marks and digits after it, and past any further apostrophe with a
// letter after it ("ABD'nin'ki"). kinds is bmpTable().
size_t pastSuffix(const unsigned char* p, size_t i, size_t n, const uint32_t* kinds);

}  // namespace analysis

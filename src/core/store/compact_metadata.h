#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A document's metadata text without its embedding's numbers written out a second time.
//
// A metadata text holds the embedding as an array of numbers, which the store also keeps as
// floats: about ten bytes of text a float, the larger part of a document. Most writers give a
// number a form fixed by its value (the shortest text that reads back as the same float32 or
// double, nine significant digits, a fixed number of decimals, in JavaScript's, Python's or C's
// layout), so the text of such a number can be written again from the float whenever it is
// asked for. The compact form keeps the text around the array, the separator between numbers,
// the document's usual form and, per number, two bits (or, for a number of another form or none,
// its form or its text), so that expand_metadata gives back the input byte for byte.
//
// The store's floats are scaled to unit length at finalize, after the text was taken: the float
// a number was read as is then recovered from the scaled one, by multiplying it by a factor the
// compact form keeps and stepping a recorded number of units in the last place (almost always
// 0 or one either way). Every step is checked when the form is made: a text the form cannot give
// back exactly is kept as text, number by number or whole.
//
// A compact text starts with the byte 0x01, which no JSON text starts with, so stored metadata of
// either kind tells which it is. All functions here are pure and may run on any thread.

inline constexpr char COMPACT_METADATA_TAG = '\x01';

inline bool is_compact_metadata(std::string_view stored) {
  return !stored.empty() && stored.front() == COMPACT_METADATA_TAG;
}

// The compact form of text, whose top-level "embedding" member is to be the array of the
// dimension floats raw (each number of it read as a double and rounded to float), which the
// store keeps as scaled, the floats that normalize_embedding makes of raw. Appends it to out and
// returns true when it is shorter than text; else leaves out as it was and returns false.
// numbers: null, or the dimension texts of the array's numbers as a parse found them, views into
// text in their order (else the array is found by a scan of text).
bool compact_metadata(std::string_view text, const float* raw, const float* scaled, uint64_t dimension,
                      std::string& out, const std::string_view* numbers = nullptr);

// Appends the text that compact_metadata was given to out, from the document's floats: the
// scaled ones (scaled true: the store is finalized) or the raw ones. False, with out as it was,
// for bytes that are not a whole compact form of dimension numbers.
bool expand_metadata(std::string_view compact, const float* floats, uint64_t dimension, bool scaled,
                     std::string& out);

// Appends the text with its embedding array written "[]": what readers of the other members take
// (filters, a hit's metadata without the embedding). False as expand_metadata.
bool expand_metadata_members(std::string_view compact, std::string& out);

// Whether compact is a whole compact form of dimension numbers that expand_metadata can read: its
// lengths inside its bytes, one record for every number that has one and no byte after them.
bool compact_metadata_valid(std::string_view compact, uint64_t dimension);

#pragma once

#include <cstddef>

// Largest text write_shortest writes: a sign, 17 digits, a point and an exponent, rounded up.
inline constexpr size_t SHORTEST_NUMBER_CHARS = 32;
// Writes value in the shortest form that reads back as the same double, exactly as
// std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value) writes it (fixed or scientific, whichever
// is shorter, fixed on a tie), and returns the end of the text. out must hold
// SHORTEST_NUMBER_CHARS bytes. The digits are {fmt}'s (Dragonbox); for the fractions that
// embeddings hold its text is mostly the answer as it stands, which makes this faster than
// std::to_chars for them.
char* write_shortest(double value, char* out) noexcept;

#pragma once

#include <cstddef>

// Largest text write_shortest writes: a sign, 17 digits, a point and an exponent, rounded up.
inline constexpr size_t SHORTEST_NUMBER_CHARS = 32;
// The most bytes it writes for any double, its scratch included: -d.ddddddddddddddde-ddd.
inline constexpr size_t SHORTEST_NUMBER_LENGTH = 24;
// Writes value in the shortest form that reads back as the same double, exactly as
// std::to_chars(out, out + SHORTEST_NUMBER_CHARS, value) writes it (fixed or scientific, whichever
// is shorter, fixed on a tie), and returns the end of the text. out must hold
// SHORTEST_NUMBER_CHARS bytes. The digits are {fmt}'s (Dragonbox); for the fractions that
// embeddings hold its text is mostly the answer as it stands, which makes this faster than
// std::to_chars for them.
char* write_shortest(double value, char* out) noexcept;

// A bound on the length write_shortest writes for value, from its binary exponent alone: at least
// that length, at most SHORTEST_NUMBER_LENGTH. For the fractions embeddings hold it is within a
// byte or two of it (their shortest digits are nearly always 16 or 17).
size_t shortest_length_bound(double value) noexcept;

// Eight bytes at a time: the head parser and writer screen every byte of
// every line, and most lines hold nothing they look for.
#pragma once

#include <stdint.h>
#include <string.h>

namespace wordscan {

constexpr size_t WORD = sizeof(uint64_t);
constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGH = 0x8080808080808080ULL;

inline uint64_t load(const char *p) {
  uint64_t w;
  memcpy(&w, p, WORD);
  return w;
}

// Nonzero exactly when some byte of w is below n (n at most 0x80).
inline uint64_t below(uint64_t w, unsigned char n) { return (w - ONES * n) & ~w & HIGH; }

// Nonzero exactly when some byte of w equals b.
inline uint64_t equal(uint64_t w, unsigned char b) { return below(w ^ (ONES * b), 1); }

}  // namespace wordscan

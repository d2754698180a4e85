// Regular expression matching on PCRE2 (native API, JIT).
#pragma once

#include <cstddef>
#include <string>

struct REGEX;

enum { REG_ICASE_FLAG = 1, REG_MULTILINE_FLAG = 2 };

// Null after logging "failed to compile regular expression: %s".
REGEX *reg_compile(const char *pattern, int flags);
// 0 when the expression matches somewhere in the text, non-zero otherwise.
int reg_exec(const REGEX *expression, const char *text);
int reg_exec_len(const REGEX *expression, const char *text, size_t len);
void reg_free(REGEX *expression);
// A configuration rule's pattern: case-insensitive; null when the text is
// empty (no condition) or does not compile (logged).
REGEX *reg_compile_rule(const std::string &pattern);

// Search for the expression in text[0..len) and report where it and its
// groups matched, for substitutions. Writes up to max_pairs (start, end)
// offset pairs into ovector (2 * max_pairs entries): pair 0 is the whole
// match, pair i group i; a group that did not take part holds (size_t)-1 in
// both offsets. Returns the number of pairs written (1 up to max_pairs; the
// highest group that matched bounds it), or 0 when there is no match or
// max_pairs < 1. Thread-safe; allocation-free once a thread has matched with
// that many pairs.
int reg_match(const REGEX *expression, const char *text, size_t len, size_t *ovector,
              int max_pairs);
// Number of capturing groups in the expression (0 for null).
int reg_groups(const REGEX *expression);

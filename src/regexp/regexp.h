// Regular expression matching on PCRE2 (native API, JIT).
#pragma once

#include <cstddef>

struct REGEX;

enum { REG_ICASE_FLAG = 1, REG_MULTILINE_FLAG = 2 };

// Null after logging "failed to compile regular expression: %s".
REGEX *reg_compile(const char *pattern, int flags);
// 0 when the expression matches somewhere in the text, non-zero otherwise.
int reg_exec(const REGEX *expression, const char *text);
int reg_exec_len(const REGEX *expression, const char *text, size_t len);
void reg_free(REGEX *expression);

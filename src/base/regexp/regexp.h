// Regular expression matching on PCRE2 (native API, JIT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/varmap/varmap.h"

struct REGEX;

enum { REG_ICASE_FLAG = 1, REG_MULTILINE_FLAG = 2 };

// Null after logging "failed to compile regular expression: %s".
REGEX *reg_compile(const char *pattern, int flags);

// What a search found. A search that reached one of the matcher's limits
// (below) or failed otherwise found neither a match nor its absence: the
// text was not checked, and a filter must not let it pass as if it had been.
enum class RegResult { NoMatch, Match, Failed };
// Searches text[0..len) for the expression; why, when given, says what a
// failed search ran into ("depth limit", ...). A null expression or text
// is no match.
RegResult reg_search(const REGEX *expression, const char *text, size_t len, const char **why = nullptr);
// A filter rule's pattern tested on text: true for a match. A search that
// gave up counts as what keeps content out, a match for a deny rule (deny)
// and none for an allow rule, and is logged at warning level naming the
// section, the kind of rule, its comment and the field.
bool reg_rule_holds(const REGEX *pattern, const char *text, size_t len, bool deny, const char *section,
                    const std::string &comment, const char *field);

// 0 when the expression matches somewhere in the text, non-zero otherwise;
// a failed search is logged at warning level and counts as no match. For
// searches where that is harmless (pages, listings); filters use
// reg_search or reg_rule_holds.
int reg_exec(const REGEX *expression, const char *text);
int reg_exec_len(const REGEX *expression, const char *text, size_t len);
void reg_free(REGEX *expression);
// A configuration rule's pattern: case-insensitive; null when the text is
// empty (no condition) or does not compile (logged).
REGEX *reg_compile_rule(const std::string &pattern);

// How a configured pattern is compiled: a rule's condition (as
// reg_compile_rule) or a substitution's search (as reg_sub_compile with
// REG_SUB_RULE_OPTIONS).
enum class RegKind { Rule, Substitution };
// Why a pattern does not compile: PCRE2's message and the offset in the
// pattern where it gave up.
struct RegCompileError {
  std::string message;
  size_t offset = 0;
};
// Whether the pattern compiles as kind would compile it (an empty one is no
// condition and always does); fills error when it does not. Logs nothing,
// keeps nothing: configuration checks call it before a pattern goes live.
bool reg_check(const std::string &pattern, RegKind kind, RegCompileError *error);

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

// Every match runs under the same limits (PCRE2 match and depth limits and
// a heap limit), so that a hostile pattern and text pair gives up instead of
// spinning: reg_search reports that as RegResult::Failed; reg_exec,
// reg_match and the substitutions count it as no match.
constexpr uint32_t REG_MATCH_LIMIT = 1000000;
constexpr uint32_t REG_DEPTH_LIMIT = 10000;
constexpr uint32_t REG_HEAP_LIMIT_KIB = 20000;

// ---- substitution (rewrite and redirect rules) -----------------------------

// reg_sub_compile option bits as the configuration writes them; the rule
// sections pass REG_SUB_RULE_OPTIONS (all four).
enum {
  REG_SUB_CASELESS = 1,
  REG_SUB_MULTILINE = 2,
  REG_SUB_DOTALL = 4,
  REG_SUB_EXTENDED = 8,  // white space in the pattern ignored, "#" starts a comment
  REG_SUB_RULE_OPTIONS = REG_SUB_CASELESS | REG_SUB_MULTILINE | REG_SUB_DOTALL | REG_SUB_EXTENDED,
};
// Null after logging when the pattern does not compile (or is empty).
REGEX *reg_sub_compile(const char *pattern, int options);

// One match: the whole match and up to REG_SUB_CAPTURES - 1 groups, as
// offsets into the subject (an unset group holds (size_t)-1 twice).
constexpr int REG_SUB_CAPTURES = 16;
struct regmatch_sub_t {
  size_t start = 0, end = 0;
  int count = 0;  // captured strings, whole match included
  size_t offsets[2 * REG_SUB_CAPTURES];
};
// The first match in text[0..len) at or after offset; the text is the
// subject as a whole (its bytes before offset count for "^", lookbehind and
// \b), NUL bytes included. not_empty_here: a match may not be empty at
// offset (the step after an empty match). False when there is none or a
// limit was reached.
bool reg_sub_exec(const REGEX *expression, const char *text, size_t len, size_t offset,
                  regmatch_sub_t *match, bool not_empty_here = false);

// reg_sub_parse flags.
enum {
  // For heads and URLs: CR, LF and NUL coming from variable values are
  // dropped, and from captured text NUL and any CR that ends no line (the
  // template's own escapes are kept). A capture across lines of the
  // subject keeps their line ends, so they stay apart.
  REG_SUB_NO_CONTROLS = 1,
};
// Appends the expansion of a replacement template for one match, in one
// left-to-right pass: "@@" gives "@", "@NAME@" the variable's value;
// "$d" captured string d ("$0" the whole match; nothing when the match has
// no such string), "$$" and a final "$" a "$", "$" and any other character
// nothing; a backslash with "\\", a, e, f, n, r or t the control it names,
// with any other character that character. Variable values and captured
// text are inserted as they are: a "$", "\" or "@" in them is never
// expanded.
void reg_sub_parse(std::string *out, const regmatch_sub_t &match, const char *subject,
                   const char *replacement, const VariableMap *variables,
                   int flags = 0);
// Replaces every match in text[0..len) with the template's expansion (no
// template: the match is deleted). Matching goes on from the end of each
// match in the same subject, so "^" matches only at the start (or after a
// new line in multi-line mode); an empty match is never taken twice at one
// offset. Returns the number of matches; out receives the new text only
// when there was one.
int reg_replace(const char *text, size_t len, const REGEX *expression, const char *replacement,
                const VariableMap *variables, std::string *out, int flags = 0);

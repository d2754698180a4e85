#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regexp/regexp.h"

#include <pcre2.h>
#include <stdlib.h>
#include <string.h>

#include "base/log/log.h"
#include "base/mem/mem.h"

static constexpr const char *KV_MODULE = "src/base/regexp";

struct REGEX {
  pcre2_code *code;
  bool jit;  // compiled to machine code: matched through the JIT fast path
  // A code unit every match starts with (-1: none known), and whether
  // matches start only at offset 0. Most rules are "^literal...": a text
  // that does not start with the literal is turned away without the matcher.
  int first;
  bool anchored;
};

// PCRE2's words for a compile error code.
static std::string compile_error_text(int err) {
  PCRE2_UCHAR msg[256];
  if (pcre2_get_error_message(err, msg, sizeof msg) < 0) return "unknown error";
  return reinterpret_cast<const char *>(msg);
}

// Compiles (JIT when it can) with the PCRE2 options; null after logging why.
// No first code unit or anchoring is known yet.
static REGEX *compile_with(const char *pattern, uint32_t options) {
  int err = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   options, &err, &erroff, nullptr);
  if (!code) {
    putlog(L_ERROR, "failed to compile regular expression: %s", compile_error_text(err).c_str());
    return nullptr;
  }
  // Without JIT support (or with it refused) pcre2_match interprets.
  bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  auto *re = static_cast<REGEX *>(xmalloc(sizeof(REGEX)));
  if (!re) assertion_failure(KV_MODULE, __LINE__, __func__, sizeof(REGEX));
  re->code = code;
  re->jit = jit;
  re->first = -1;
  re->anchored = false;
  return re;
}

REGEX *reg_compile(const char *pattern, int flags) {
  if (!pattern) return nullptr;
  uint32_t options = 0;
  if (flags & REG_ICASE_FLAG) options |= PCRE2_CASELESS;
  if (flags & REG_MULTILINE_FLAG) options |= PCRE2_MULTILINE;
  REGEX *re = compile_with(pattern, options);
  if (!re) return nullptr;
  pcre2_code *code = re->code;
  uint32_t type = 0, unit = 0, all = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type) == 0 && type == 1 &&
      pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0 && unit < 128)
    re->first = static_cast<int>(unit);
  re->anchored = pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &all) == 0 && (all & PCRE2_ANCHORED);
  return re;
}

void reg_free(REGEX *expression) {
  if (!expression) return;
  pcre2_code_free(expression->code);
  free(expression);
}

int reg_groups(const REGEX *expression) {
  uint32_t n = 0;
  if (!expression || pcre2_pattern_info(expression->code, PCRE2_INFO_CAPTURECOUNT, &n) != 0)
    return 0;
  return static_cast<int>(n);
}

namespace {
// Per-thread match data, grown to the largest pair count asked for and then
// reused, so matching allocates nothing after a thread's first calls.
struct MatchData {
  pcre2_match_data *data = nullptr;
  uint32_t pairs = 0;
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data *get(uint32_t want) {
    if (want > pairs) {
      pcre2_match_data *d = pcre2_match_data_create(want, nullptr);
      if (!d) assertion_failure(KV_MODULE, __LINE__, "reg_match", want * 2 * sizeof(PCRE2_SIZE));
      pcre2_match_data_free(data);
      data = d;
      pairs = want;
    }
    return data;
  }
};
thread_local MatchData match_data;

int fold(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// False only when no match can exist: the first code unit is missing where
// a match would have to start. Letters are always compared without case
// (an inline (?i) makes a pattern caseless in part), which can only let
// more texts through to the matcher.
bool may_match(const REGEX *re, const char *text, size_t len) {
  if (re->first < 0) return true;
  int lower = fold(re->first);
  if (re->anchored) return len > 0 && fold(static_cast<unsigned char>(text[0])) == lower;
  if (memchr(text, lower, len)) return true;
  return lower >= 'a' && lower <= 'z' && memchr(text, lower - ('a' - 'A'), len) != nullptr;
}

// The limits every match runs under; read-only once made, so shared by
// all threads.
pcre2_match_context *limits() {
  static pcre2_match_context *context = [] {
    pcre2_match_context *c = pcre2_match_context_create(nullptr);
    if (!c) assertion_failure(KV_MODULE, __LINE__, "limits", sizeof(void *));
    pcre2_set_match_limit(c, REG_MATCH_LIMIT);
    pcre2_set_depth_limit(c, REG_DEPTH_LIMIT);
    pcre2_set_heap_limit(c, REG_HEAP_LIMIT_KIB);
    return c;
  }();
  return context;
}

// Callers have asked may_match first. pcre2 result: > 0 pairs set, 0 match
// with more pairs than room, < 0 no match or error.
int run(const REGEX *re, const char *text, size_t len, pcre2_match_data *md, size_t offset = 0,
        uint32_t options = 0) {
  // The JIT entry skips the checks pcre2_match makes on every call: with a
  // hundred rules per request those cost more than the matching itself.
  // The JIT code cannot take PCRE2_ANCHORED at match time; those go to the
  // interpreter.
  int rc = re->jit && !(options & PCRE2_ANCHORED)
               ? pcre2_jit_match(re->code, reinterpret_cast<PCRE2_SPTR>(text), len, offset, options, md, limits())
               : pcre2_match(re->code, reinterpret_cast<PCRE2_SPTR>(text), len, offset, options, md, limits());
  // The JIT stack is small by default; a deep pattern still gets an answer
  // from the interpreter (under the depth limit).
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(re->code, reinterpret_cast<PCRE2_SPTR>(text), len, offset, options | PCRE2_NO_JIT, md,
                     limits());
  return rc;
}

const char *failure_text(int rc);

// A search that counts a failure as no match says so, so that a pattern
// too costly for its texts is found and fixed.
void gave_up(int rc, size_t len) {
  putlog(L_WARN, "regular expression gave up at its %s on %zu bytes; taken as no match", failure_text(rc), len);
}

// What a failed search ran into, in words.
const char *failure_text(int rc) {
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
      return "match limit";
    case PCRE2_ERROR_DEPTHLIMIT:
      return "depth limit";
    case PCRE2_ERROR_HEAPLIMIT:
      return "heap limit";
    case PCRE2_ERROR_NOMEMORY:
      return "no memory";
    default:
      return "matcher error";
  }
}
}  // namespace

RegResult reg_search(const REGEX *expression, const char *text, size_t len, const char **why) {
  if (!expression || !text) return RegResult::NoMatch;
  if (!may_match(expression, text, len)) return RegResult::NoMatch;
  int rc = run(expression, text, len, match_data.get(1));
  if (rc >= 0) return RegResult::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return RegResult::NoMatch;
  if (why) *why = failure_text(rc);
  return RegResult::Failed;
}

bool reg_rule_holds(const REGEX *pattern, const char *text, size_t len, bool deny, const char *section,
                    const std::string &comment, const char *field) {
  const char *why = nullptr;
  RegResult found = reg_search(pattern, text, len, &why);
  if (found != RegResult::Failed) return found == RegResult::Match;
  putlog(L_WARN, "%s %s rule \"%s\": the %s pattern gave up at its %s; taken as %s", section, deny ? "deny" : "allow",
         log_escaped(comment.c_str()).c_str(), field, why, deny ? "a match" : "no match");
  return deny;
}

int reg_exec_len(const REGEX *expression, const char *text, size_t len) {
  if (!expression || !text || !may_match(expression, text, len)) return 1;
  int rc = run(expression, text, len, match_data.get(1));
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) gave_up(rc, len);
  return rc >= 0 ? 0 : 1;
}

int reg_exec(const REGEX *expression, const char *text) {
  return reg_exec_len(expression, text, text ? strlen(text) : 0);
}

int reg_match(const REGEX *expression, const char *text, size_t len, size_t *ovector,
              int max_pairs) {
  if (!expression || !text || !ovector || max_pairs < 1) return 0;
  if (!may_match(expression, text, len)) return 0;
  pcre2_match_data *md = match_data.get(static_cast<uint32_t>(max_pairs));
  int rc = run(expression, text, len, md);
  if (rc < 0) {
    if (rc != PCRE2_ERROR_NOMATCH) gave_up(rc, len);
    return 0;
  }
  int pairs = (rc == 0 || rc > max_pairs) ? max_pairs : rc;
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  for (int i = 0; i < 2 * pairs; i++)
    ovector[i] = ov[i] == PCRE2_UNSET ? static_cast<size_t>(-1) : static_cast<size_t>(ov[i]);
  return pairs;
}

REGEX *reg_compile_rule(const std::string &pattern) {
  return pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REG_ICASE_FLAG);
}

// ---- substitution ------------------------------------------------------------

static uint32_t sub_options(int options) {
  uint32_t o = 0;
  if (options & REG_SUB_CASELESS) o |= PCRE2_CASELESS;
  if (options & REG_SUB_MULTILINE) o |= PCRE2_MULTILINE;
  if (options & REG_SUB_DOTALL) o |= PCRE2_DOTALL;
  if (options & REG_SUB_EXTENDED) o |= PCRE2_EXTENDED;
  return o;
}

REGEX *reg_sub_compile(const char *pattern, int options) {
  if (!pattern || !*pattern) return nullptr;
  // Substitutions search from offsets inside the subject: no shortcut.
  return compile_with(pattern, sub_options(options));
}

// ---- configuration check -----------------------------------------------------

bool reg_check(const std::string &pattern, RegKind kind, RegCompileError *error) {
  if (pattern.empty()) return true;
  // The options the rule sections compile with: the same pattern may be
  // valid under one set and not another (EXTENDED makes "#" a comment).
  uint32_t options = kind == RegKind::Rule ? PCRE2_CASELESS : sub_options(REG_SUB_RULE_OPTIONS);
  int err = 0;
  PCRE2_SIZE offset = 0;
  // A NUL inside the text would end the pattern the rule compiles.
  pcre2_code *code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, options, &err, &offset, nullptr);
  if (code) {
    pcre2_code_free(code);
    return true;
  }
  if (error) {
    error->message = compile_error_text(err);
    error->offset = static_cast<size_t>(offset);
  }
  return false;
}

bool reg_sub_exec(const REGEX *expression, const char *text, size_t len, size_t offset, regmatch_sub_t *match,
                  bool not_empty_here) {
  if (!expression || !text || !match || offset > len) return false;
  pcre2_match_data *md = match_data.get(REG_SUB_CAPTURES);
  uint32_t options = not_empty_here ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  int rc = run(expression, text, len, md, offset, options);
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) gave_up(rc, len);
  // 0: more groups than room; such a match gives none.
  if (rc <= 0) return false;
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  match->count = rc;
  for (int i = 0; i < 2 * rc; i++)
    match->offsets[i] = ov[i] == PCRE2_UNSET ? static_cast<size_t>(-1) : static_cast<size_t>(ov[i]);
  match->start = match->offsets[0];
  match->end = match->offsets[1];
  // \K can put the start after the end; such a match is taken as empty.
  if (match->end < match->start) match->end = match->start;
  return true;
}

namespace {
void append_text(std::string *out, const char *text, size_t len, int flags) {
  if (!(flags & REG_SUB_NO_CONTROLS)) {
    out->append(text, len);
    return;
  }
  for (size_t i = 0; i < len; i++)
    if (text[i] != '\r' && text[i] != '\n' && text[i] != '\0') out->push_back(text[i]);
}

// Captured text of a head keeps the head's own line ends (LF, or CR LF), so
// a capture across lines leaves them apart instead of merging them; a CR
// that ends no line and NUL are dropped.
void append_capture(std::string *out, const char *text, size_t len, int flags) {
  if (!(flags & REG_SUB_NO_CONTROLS)) {
    out->append(text, len);
    return;
  }
  for (size_t i = 0; i < len; i++) {
    char c = text[i];
    if (c == '\0' || (c == '\r' && !(i + 1 < len && text[i + 1] == '\n'))) continue;
    out->push_back(c);
  }
}
}  // namespace

void reg_sub_parse(std::string *out, const regmatch_sub_t &match, const char *subject, const char *replacement,
                   const VariableMap *variables, int flags) {
  if (!replacement) return;
  const char *p = replacement;
  while (*p) {
    char c = *p;
    if (c == '@') {
      if (p[1] == '@') {
        out->push_back('@');
        p += 2;
        continue;
      }
      const char *close = strchr(p + 1, '@');
      if (close && close - p - 1 <= 64) {
        if (variables) {
          if (const std::string *v = variables->get(std::string_view(p + 1, static_cast<size_t>(close - p - 1))))
            append_text(out, v->data(), v->size(), flags);
        }
        p = close + 1;
        continue;
      }
      out->push_back('@');
      p++;
      continue;
    }
    if (c == '$') {
      char d = p[1];
      if (d == '\0') {
        out->push_back('$');
        p++;
        continue;
      }
      p += 2;
      if (d == '$') {
        out->push_back('$');
      } else if (d >= '0' && d <= '9') {
        int i = d - '0';
        if (i < match.count && subject) {
          size_t s = match.offsets[2 * i], e = match.offsets[2 * i + 1];
          if (s != static_cast<size_t>(-1) && e != static_cast<size_t>(-1) && e >= s)
            append_capture(out, subject + s, e - s, flags);
        }
      }
      continue;
    }
    if (c == '\\') {
      char d = p[1];
      if (d == '\0') {
        out->push_back('\\');
        p++;
        continue;
      }
      p += 2;
      switch (d) {
        case 'a': out->push_back('\a'); break;
        case 'e': out->push_back('\x1b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        default: out->push_back(d); break;
      }
      continue;
    }
    out->push_back(c);
    p++;
  }
}

int reg_replace(const char *text, size_t len, const REGEX *expression, const char *replacement,
                const VariableMap *variables, std::string *out, int flags) {
  if (!expression || !text || !out) return 0;
  std::string result;
  int count = 0;
  size_t copied = 0;  // text before this offset is in result
  size_t offset = 0;
  bool after_empty = false;
  regmatch_sub_t m;
  while (offset <= len) {
    if (!reg_sub_exec(expression, text, len, offset, &m, after_empty)) {
      if (!after_empty) break;
      // Nothing non-empty here after an empty match: step over one byte
      // (a CR LF pair as one, as PCRE2's own global matching does).
      after_empty = false;
      if (offset >= len) break;
      offset += (text[offset] == '\r' && offset + 1 < len && text[offset + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (count == 0) result.reserve(len + 64);
    count++;
    result.append(text + copied, m.start - copied);
    reg_sub_parse(&result, m, text, replacement, variables, flags);
    copied = m.end;
    after_empty = m.end == m.start;
    offset = m.end;
  }
  if (count) {
    result.append(text + copied, len - copied);
    out->swap(result);
  }
  return count;
}

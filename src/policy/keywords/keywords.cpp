/*
 * Scores responses against keyword rules and refuses a page whose score reaches the threshold.
 * update() builds one immutable KeywordSettings snapshot: compiled rules, MIME patterns shared by
 * index, and a literal set holding the text each keyword's match must contain. For each request,
 * keyword_buffcheck asks check_match whether the body must be held, and keyword_respcheck then
 * calls check_and_block. check_and_block sums score() over the applicable rules, searching the raw
 * body and, when it looks like UTF-16, a UTF-8 copy of it. The "score" and "htmltree" URL commands
 * replace the response with diagnostic pages, through hooks that run before and after response
 * modification.
 */
#include "policy/keywords/keywords.h"
#include "base/misc/misc.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <map>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/regexp/regexp.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/request/request.h"
#include "core/urlcommand/urlcommand.h"
#include "http/html/html.h"
#include "http/protocol/protocol.h"
#include "policy/filter/filter.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/policy/keywords";

KeywordSection *keyword_section = nullptr;

// Global option positions.
enum { G_ENABLED, G_THRESHOLD, G_TEMPLATE };
// Rule field positions.
enum { R_ENABLED, R_COMMENT, R_GROUPS, R_PROFILES, R_MIME, R_KEYWORD, R_SCORE };

namespace {

// Requests to the proxy's own interface host are never buffered or scored; each callback and
// score() tests this first.
bool web_interface(const CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  return req && is_interface_host(req->host);
}

// Writes the code point as 1 to 4 UTF-8 bytes, for example U+00E9 as 0xC3 0xA9. The caller only
// passes values up to 0x10FFFF, because a surrogate pair tops out there and lone surrogates become
// U+FFFD.
void put_utf8(std::string *out, unsigned long cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

// Returns a UTF-8 copy of a UTF-16 body, or an empty string when the data does not look like
// UTF-16; with an empty result the caller searches only the raw bytes.
std::string keyword_utf16_text(const char *data, size_t len, const char *content_type) {
  if (!data || len < 2) return "";
  const unsigned char *b = reinterpret_cast<const unsigned char *>(data);
  int order = 0;  // 1 little-endian, 2 big-endian
  size_t start = 0;
  // A byte order mark fixes the order, and start = 2 keeps the mark out of the text.
  if (b[0] == 0xff && b[1] == 0xfe) {
    order = 1;
    start = 2;
  } else if (b[0] == 0xfe && b[1] == 0xff) {
    order = 2;
    start = 2;
  } else if (content_type && strcasestr(content_type, "utf-16")) {
    order = strcasestr(content_type, "utf-16be") ? 2 : 1;
  } else {
    // No mark: NUL bytes in most odd (or even) places and few in the others.
    size_t sample = len < 512 ? len & ~static_cast<size_t>(1) : 512;
    size_t even = 0, odd = 0;
    for (size_t i = 0; i < sample; i++)
      if (!b[i]) (i & 1 ? odd : even)++;
    size_t pairs = sample / 2;
    if (pairs >= 2) {
      // Little-endian ASCII-range text has its NULs in odd places. With 256 pairs, it needs at
      // least 103 odd NULs and at most 25 even ones; pairs >= 2 asks for at least 4 bytes.
      if (odd * 10 >= pairs * 4 && even * 10 <= pairs) order = 1;
      else if (even * 10 >= pairs * 4 && odd * 10 <= pairs) order = 2;
    }
  }
  if (!order) return "";
  std::string out;
  out.reserve(len / 2);
  // A trailing odd byte is dropped, since i + 1 < len only takes whole units.
  for (size_t i = start; i + 1 < len; i += 2) {
    unsigned long u = order == 1 ? (b[i] | (b[i + 1] << 8)) : ((b[i] << 8) | b[i + 1]);
    // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and i skips the second unit.
    if (u >= 0xd800 && u < 0xdc00 && i + 3 < len) {
      unsigned long l = order == 1 ? (b[i + 2] | (b[i + 3] << 8)) : ((b[i + 2] << 8) | b[i + 3]);
      if (l >= 0xdc00 && l < 0xe000) {
        put_utf8(&out, 0x10000 + ((u - 0xd800) << 10) + (l - 0xdc00));
        i += 2;
        continue;
      }
    }
    // Unpaired surrogates, including a high surrogate in the last unit, become U+FFFD.
    if (u >= 0xd800 && u < 0xe000) u = 0xfffd;
    put_utf8(&out, u);
  }
  return out;
}

// keyword is null when the pattern does not compile. Such a rule adds its score whenever it
// applies, without reading the body. mime, literal and position are set by update(), not here.
Keyword::Keyword(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  keyword = reg_compile_rule(f[R_KEYWORD].string_value);
  score = f[R_SCORE].int_value;
}

Keyword::~Keyword() {
  if (keyword) reg_free(keyword);
}

// The snapshot owns the compiled MIME patterns, while each rule frees its own keyword pattern.
KeywordSettings::~KeywordSettings() {
  for (REGEX *re : mimes) reg_free(re);
}

// mime_cache holds one entry per MIME pattern: -1 for not yet run, then 0 or 1. Each pattern is
// therefore run at most once per pass against the response content type, which is taken as "" when
// missing. A rule.mime below 0 means the rule has no MIME condition.
bool KeywordSettings::applicable(const Keyword &rule, const CONNECTION_T *conn,
                                 std::vector<signed char> *mime_cache) const {
  if (!rule.enabled) return false;
  if (!profile_find(conn->tx->user_groups, rule.user_groups) || !profile_find(conn->tx->profiles, rule.profiles))
    return false;
  if (rule.mime >= 0) {
    signed char &known = (*mime_cache)[rule.mime];
    if (known < 0) {
      const HEADER *resp = conn->tx->response;
      const char *type = resp && resp->content_type ? resp->content_type : "";
      known = reg_exec(mimes[rule.mime], type) == 0 ? 1 : 0;
    }
    if (!known) return false;
  }
  return true;
}

// ---- registered callbacks -------------------------------------------------------

static int keyword_respcheck(CONNECTION_T *conn, Filebuf *body) {
  if (!keyword_section || web_interface(conn)) return 0;
  return keyword_section->check_and_block(conn, body) ? 1 : 0;
}

// Returning 1 has the body buffered; keyword rules can only search a held body.
static int keyword_buffcheck(CONNECTION_T *conn, Filebuf *) {
  if (!keyword_section || web_interface(conn)) return 0;
  // The "score" page needs the body.
  if (url_command_get(conn, "score")) return 1;
  return keyword_section->check_match(conn) ? 1 : 0;
}

// Returning 1 means the score page has replaced the response.
static int keyword_prerespmod(void *first, void *second) {
  CONNECTION_T *conn = static_cast<CONNECTION_T *>(first);
  if (!keyword_section || !conn || !url_command_get(conn, "score")) return 0;
  keyword_section->score_show(conn, static_cast<Filebuf *>(second));
  return 1;
}

static int htmltree_postrespmod(void *first, void *second) {
  CONNECTION_T *conn = static_cast<CONNECTION_T *>(first);
  if (!conn || !url_command_get(conn, "htmltree")) return 0;
  htmltree_show(conn, static_cast<Filebuf *>(second));
  return 1;
}

const SettingsKey<KeywordSettings> KeywordSection::key;

// The first update() runs under the write lock before the callbacks are registered, so a snapshot
// is staged before any callback reads it.
KeywordSection::KeywordSection() : Section("keywords-filtering") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_THRESHOLD, {FIELD_INT});
  require_field(-1, G_TEMPLATE, {FIELD_STRING});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_GROUPS, {FIELD_STRING_LIST});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  require_field(0, R_MIME, {FIELD_STRING});
  require_field(0, R_KEYWORD, {FIELD_STRING});
  require_field(0, R_SCORE, {FIELD_INT});
  write_lock();
  update();
  unlock();
  processors.Add(keyword_respcheck, STAGE_RESPONSE_CHECK);
  processors.Add(keyword_buffcheck, STAGE_BUFFER_CHECK);
  hooks.Add(keyword_prerespmod, HOOK_PRE_RESPONSE);
  hooks.Add(htmltree_postrespmod, HOOK_POST_RESPONSE);
}

KeywordSection::~KeywordSection() {
  processors.Remove(keyword_respcheck);
  processors.Remove(keyword_buffcheck);
  hooks.Remove(keyword_prerespmod);
  hooks.Remove(htmltree_postrespmod);
}

void KeywordSection::update() {
  auto next = std::make_shared<KeywordSettings>();
  next->on = fields[G_ENABLED].int_value != 0;
  next->threshold = fields[G_THRESHOLD].int_value;
  next->template_name = fields[G_TEMPLATE].string_value;
  std::map<std::string, int> mime_index;
  for (const auto &item : subsections[0].items) {
    auto rule = std::make_shared<Keyword>(item);
    // position is 1-based and names the rule in failure messages as "#3".
    rule->position = static_cast<int>(next->rules.size()) + 1;
    const std::string &mime = item.fields[R_MIME].string_value;
    if (!mime.empty()) {
      // Equal MIME strings share one compiled pattern: three rules with "text/html" give a single
      // entry in mimes, and all three get mime 0.
      auto it = mime_index.find(mime);
      if (it != mime_index.end()) {
        rule->mime = it->second;
      } else if (REGEX *re = reg_compile_rule(mime)) {
        // A pattern that does not compile leaves the rule without it.
        rule->mime = static_cast<int>(next->mimes.size());
        mime_index[mime] = rule->mime;
        next->mimes.push_back(re);
      }
    }
    if (rule->keyword) {
      // A rule whose required literal is absent from the body skips its regex search. literal
      // holds the literal's index in the set.
      std::string literal = keyword_required_literal(item.fields[R_KEYWORD].string_value);
      if (!literal.empty()) rule->literal = next->literals.add(literal);
    }
    next->rules.push_back(std::move(rule));
  }
  // The literal set is built once, after every literal has been added and before the snapshot is
  // staged.
  next->literals.build();
  settings_stage(key, std::shared_ptr<const KeywordSettings>(std::move(next)));
}

// True only when some applicable rule has a compiled keyword, because rules without one score
// without the body.
bool KeywordSection::check_match(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const KeywordSettings *s = view.get(key);
  if (!s || !s->on || (conn->tx->bypass & BYPASS_KEYWORD)) return false;
  std::vector<signed char> mime_cache(s->mimes.size(), -1);
  for (const auto &rule : s->rules)
    if (rule->keyword && s->applicable(*rule, conn, &mime_cache)) return true;
  return false;
}

KeywordScore KeywordSettings::score(CONNECTION_T *conn, const char *text, size_t len, bool with_body) const {
  KeywordScore result;
  if (!on || (conn->tx->bypass & BYPASS_KEYWORD) || web_interface(conn)) return result;
  if (!text) text = "";
  std::string utf16;
  // The UTF-16 copy is made lazily, once, and only when a keyword rule reaches the body search.
  bool utf16_done = false;
  std::vector<char> present;
  bool scanned = false;
  std::vector<signed char> mime_cache(mimes.size(), -1);
  for (const auto &rule : rules) {
    if (!applicable(*rule, conn, &mime_cache)) continue;
    if (!rule->keyword) {
      result.score += rule->score;
      continue;
    }
    if (!with_body) continue;
    if (!utf16_done) {
      const HEADER *resp = conn->tx->response;
      utf16 = keyword_utf16_text(text, len, resp ? resp->content_type : nullptr);
      utf16_done = true;
    }
    if (rule->literal >= 0) {
      // One scan over both the raw text and the UTF-16 copy sets present[] for every literal, and
      // later rules reuse it.
      if (!scanned) {
        present.assign(literals.count(), 0);
        literals.scan(text, len, &present);
        if (!utf16.empty()) literals.scan(utf16.data(), utf16.size(), &present);
        scanned = true;
      }
      if (!present[rule->literal]) continue;
    }
    // A search that gave up is neither: the rule is not checked.
    const char *why = nullptr;
    // why keeps the reason from the first failed search. A Match or Failed result on the UTF-8
    // copy replaces a raw NoMatch, but a wide NoMatch leaves a raw Failed as it is.
    RegResult found = reg_search(rule->keyword, text, len, &why);
    if (found != RegResult::Match && !utf16.empty()) {
      RegResult wide = reg_search(rule->keyword, utf16.data(), utf16.size(), why ? nullptr : &why);
      if (wide != RegResult::NoMatch) found = wide;
    }
    if (found == RegResult::Match) {
      result.score += rule->score;
    } else if (found == RegResult::Failed) {
      // Only positive scores count as unchecked, because a negative rule could only have lowered
      // the sum.
      if (rule->score > 0) result.unchecked += rule->score;
      std::string which = "#" + std::to_string(rule->position);
      if (!rule->comment.empty()) which += " (" + rule->comment + ")";
      result.failed.push_back({which, why ? why : "matcher error"});
    }
  }
  return result;
}

KeywordScore KeywordSection::score(CONNECTION_T *conn, const Filebuf *body) {
  SettingsView view(conn->tx.get());
  const KeywordSettings *s = view.get(key);
  if (!s) return {};
  // Without a body, with_body is false: keyword rules are skipped and only keywordless rules
  // score.
  return s->score(conn, body ? body->data() : nullptr, body ? body->size() : 0, body != nullptr);
}

int KeywordSection::check(CONNECTION_T *conn, const Filebuf *body) { return score(conn, body).score; }

bool KeywordSection::check_and_block(CONNECTION_T *conn, const Filebuf *body) {
  KeywordScore s = score(conn, body);
  // A zero score with no failed search cannot block.
  if (s.score == 0 && s.failed.empty()) return false;
  SettingsView view(conn->tx.get());
  const KeywordSettings *settings = view.get(key);
  if (!settings) return false;
  int threshold = settings->threshold;
  // An empty template name falls back to "blocked".
  std::string name = settings->template_name.empty() ? std::string("blocked") : settings->template_name;
  const char *ip = conn->client_ip ? conn->client_ip : "";
  const HEADER *req = conn->tx->request;
  std::string url = std::string(req && req->host ? req->host : "") + (req && req->path ? req->path : "");
  for (const KeywordScore::Unchecked &u : s.failed)
    putlog(L_WARN | L_KEYWORD, "[IP: %s] keyword rule %s could not be checked on %s: %s", ip,
           log_escaped(u.rule.c_str()).c_str(), log_escaped(url.c_str()).c_str(), u.why.c_str());
  conn->tx->variables["THRESHOLD"] = std::to_string(threshold);
  conn->tx->variables["SCORE"] = std::to_string(s.score);
  // A score of 0 never blocks; a negative sum neither.
  bool over = s.score > 0 && s.score >= threshold;
  // Rules not checked might have added what they score: unless even that
  // stays under the threshold, the check has failed and the page is
  // refused.
  int most = s.score + s.unchecked;
  // With threshold 50, score 30 and one failed rule worth 25, most is 55, so the page is refused
  // as scan_failed; had the failed rule been worth 10, most would be 40 and the page would pass.
  bool failed = !over && !s.failed.empty() && most > 0 && most >= threshold;
  if (!over && !failed) return false;
  std::string reason;
  if (over) {
    char text[96];
    snprintf(text, sizeof text, "score: %d exceeded threshold: %d", s.score, threshold);
    reason = text;
    putlog(L_KEYWORD, "blocked: [IP: %s] score:%d threshold:%d", ip, s.score, threshold);
  } else {
    reason = "keyword rule " + s.failed.front().rule + " could not be checked: " + s.failed.front().why;
    putlog(L_WARN | L_KEYWORD, "blocked: [IP: %s] %s: keyword check failed, score:%d threshold:%d", ip,
           log_escaped(url.c_str()).c_str(), s.score, threshold);
  }
  // The access log reason is the score when over the threshold, and scan_failed otherwise.
  refuse_request(conn, name.c_str(), 403, "keyword-filter", over ? std::to_string(s.score) : std::string("scan_failed"),
                 "KeyWord Filter", reason);
  return true;
}

// ---- pages ------------------------------------------------------------------------------

static std::string page(const std::string &title, const std::string &content) {
  std::string t = html_escaped(title);
  return "<!DOCTYPE html>\n<html>\n<head>\n<title>" + t + "</title>\n</head>\n<body>\n<h1>" + t + "</h1>\n" + content +
         "</body>\n</html>\n";
}

static std::string where(const CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  return std::string(req && req->host ? req->host : "") + (req && req->path ? req->path : "");
}

void KeywordSection::score_show(CONNECTION_T *conn, const Filebuf *body) {
  KeywordScore s = score(conn, body);
  SettingsView view(conn->tx.get());
  const KeywordSettings *settings = view.get(key);
  int threshold = settings ? settings->threshold : 0;
  char line[128];
  snprintf(line, sizeof line, "<p>Score: <b>%d</b> (threshold: %d)</p>\n", s.score, threshold);
  std::string content = line;
  for (const KeywordScore::Unchecked &u : s.failed)
    content += "<p>Not checked: rule " + html_escaped(u.rule) + ": " + html_escaped(u.why) + "</p>\n";
  filter_page_send(conn, page("Keyword score for " + where(conn), content));
}

void htmltree_show(CONNECTION_T *conn, const Filebuf *body) {
  // The HTML stream fed while the body was read is used when it holds data.
  HTMLStream *stream = static_cast<HTMLStream *>(connection_slot(conn, SLOT_HTML_STREAM));
  HTMLStream local;
  if (!stream || stream->size() == 0) {
    // Built here when the body was not fed while it was read (an encoded
    // body is fed only once decoded).
    stream = &local;
    if (body && body->size()) stream->Add(body->data(), body->size());
  }
  // Finish completes the tree before root() is rendered.
  stream->Finish();
  filter_page_send(conn, page("HTML tree for " + where(conn), htmlstream_tree_html(stream->root())));
}

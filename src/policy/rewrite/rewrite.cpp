/*
 * Rewrites request heads, response heads, response bodies and held request bodies with regular
 * expression rules, and builds the "diff" page for response bodies. Five stage processors and one
 * post-response hook are registered in the constructor, and each one gives up at once for the web
 * interface's own host. update() builds an immutable RewriteSettings snapshot from the configured
 * items and stages it. Each request reads the snapshot through SettingsView, so a configuration
 * edit never changes the rules under a running request. When the diff command is present,
 * rewrite_respmod keeps a copy of the body before rewriting it, and rewrite_diff_page later
 * compares that copy with the final body.
 */
#include "policy/rewrite/rewrite.h"
#include "base/misc/misc.h"

#include <string.h>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "core/headio/header_io.h"
#include "base/regexp/regexp.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/request/request.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "policy/filter/filter.h"

static constexpr const char *KV_MODULE = "src/policy/rewrite";

// Null until it is set; every callback returns 0 while it is null.
RewriteSection *rewrite_section = nullptr;

// Options every rewrite and redirect pattern is compiled with: caseless,
// multi-line, dot matches new line, extended.
static constexpr int SUB_OPTIONS = REG_SUB_RULE_OPTIONS;

// These positions index the global fields and each item's fields, so they must follow the order of
// the require_field calls in the constructor.
enum { G_ENABLED };
enum { R_ENABLED, R_COMMENT, R_PROFILES, R_MIME, R_PATTERN, R_REPLACE, R_WHERE };

// The response body as it was before the rewrite, kept for the "diff"
// page of the same request; it ends with the request.
struct RewriteDiff : ModuleContext {
  // A Dup of the response body taken before any rule ran on it.
  std::unique_ptr<Filebuf> before;
};
static const ContextKey<RewriteDiff> diff_key;

namespace {

// Requests to the interface host are never rewritten and never given a diff page, so the proxy's
// own pages stay as they were built.
bool web_interface(const CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  return req && is_interface_host(req->host);
}

// A rule applies when it is enabled, its where bits include this place, and profile_find accepts
// its profiles. The mime pattern is only tested when there is a request, and only a response body
// has a type to test: in every other place the subject is "", so a rule with a mime pattern
// applies there only if that pattern matches the empty string. reg_exec returns 0 on a match.
bool applicable(const Rewrite &rule, const CONNECTION_T *conn, int where) {
  if (!rule.enabled || !(rule.where & where)) return false;
  if (!profile_find(conn->tx->profiles, rule.profiles)) return false;
  if (conn->tx->request && rule.mime) {
    const char *type = "";
    if (where == REWRITE_RESPONSE_BODY) {
      const HEADER *resp = conn->tx->response;
      if (resp && resp->content_type) type = resp->content_type;
    }
    if (reg_exec(rule.mime, type) != 0) return false;
  }
  return true;
}

// Label used in the log line; any value other than the three head and body codes,
// REWRITE_REQUEST_BODY included, reads "post body".
const char *where_name(int where) {
  switch (where) {
    case REWRITE_REQUEST_HEAD: return "client header";
    case REWRITE_RESPONSE_HEAD: return "server header";
    case REWRITE_RESPONSE_BODY: return "body";
    default: return "post body";
  }
}

}  // namespace

// Compiles both patterns once per configuration update. check_match and rewrite_do skip a rule
// whose pattern is null.
Rewrite::Rewrite(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  profiles = f[R_PROFILES].string_list;
  mime = reg_compile_rule(f[R_MIME].string_value);
  pattern_text = f[R_PATTERN].string_value;
  pattern = reg_sub_compile(pattern_text.c_str(), SUB_OPTIONS);
  replacement = f[R_REPLACE].string_value;
  where = f[R_WHERE].int_value;
}

// Each Rewrite is the only owner of its compiled patterns, which is why copying is deleted.
Rewrite::~Rewrite() {
  if (mime) reg_free(mime);
  if (pattern) reg_free(pattern);
}

// ---- registered callbacks -----------------------------------------------------

static int rewrite_reqmod(CONNECTION_T *conn, Filebuf *body) {
  // A body relayed as it arrives is not held: only its first part could be
  // rewritten.
  if (!rewrite_section || web_interface(conn) || !body || !body->size() || (conn->tx->flags & CONN_STREAM_BODY)) return 0;
  // Whatever rewrite_do reports, this stage answers 0.
  rewrite_section->rewrite_do(conn, body, REWRITE_REQUEST_BODY);
  return 0;
}

static int rewrite_respmod(CONNECTION_T *conn, Filebuf *body) {
  if (!rewrite_section || web_interface(conn) || !body) return 0;
  // The copy must be taken before rewrite_do changes the body. Without the command, any copy left
  // in this transaction is dropped, so a later diff page never shows an old body.
  if (url_command_get(conn, "diff"))
    conn->tx->context(diff_key).before.reset(body->Dup());
  else
    conn->tx->drop(diff_key);
  rewrite_section->rewrite_do(conn, body, REWRITE_RESPONSE_BODY);
  return 0;
}

// Answers 1 when some applicable rule could rewrite a response body, so the body is held whole for
// stage 3.
static int rewrite_buffcheck(CONNECTION_T *conn, Filebuf *) {
  if (!rewrite_section || web_interface(conn)) return 0;
  return rewrite_section->check_match(conn, REWRITE_RESPONSE_BODY) ? 1 : 0;
}

static int rewrite_reqheader(CONNECTION_T *conn, Filebuf *head) {
  if (!rewrite_section || web_interface(conn) || !head) return 0;
  rewrite_section->rewrite_do(conn, head, REWRITE_REQUEST_HEAD);
  return 0;
}

static int rewrite_respheader(CONNECTION_T *conn, Filebuf *head) {
  if (!rewrite_section || web_interface(conn) || !head) return 0;
  rewrite_section->rewrite_do(conn, head, REWRITE_RESPONSE_HEAD);
  return 0;
}

// Runs after the response stages. When no copy was kept, the body itself stands as the old text,
// so the table lists no changes. Host and path are escaped before they enter the title. The
// context is dropped before the page is sent, and returning 1 marks the page as sent.
static int rewrite_diff_page(void *first, void *second) {
  CONNECTION_T *conn = static_cast<CONNECTION_T *>(first);
  Filebuf *body = static_cast<Filebuf *>(second);
  if (!conn || !url_command_get(conn, "diff")) return 0;
  const RewriteDiff *diff = conn->tx->find(diff_key);
  const Filebuf *old = diff ? diff->before.get() : nullptr;
  const char *old_text = old ? old->data() : (body ? body->data() : nullptr);
  size_t old_len = old ? old->size() : (body ? body->size() : 0);
  const HEADER *req = conn->tx->request;
  std::string where = std::string(req && req->host ? req->host : "") + (req && req->path ? req->path : "");
  std::string title = "Rewrite diff for " + html_escaped(where);
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<title>" + title + "</title>\n</head>\n<body>\n<h1>" + title +
                     "</h1>\n" +
                     rewrite_diff_html(old_text ? old_text : "", old_len, body && body->data() ? body->data() : "",
                                       body ? body->size() : 0) +
                     "</body>\n</html>\n";
  conn->tx->drop(diff_key);
  filter_page_send(conn, page);
  return 1;
}

RewriteSection::RewriteSection() : Section("rewrite") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  for (int p : {R_MIME, R_PATTERN, R_REPLACE}) require_field(0, p, {FIELD_STRING});
  require_field(0, R_WHERE, {FIELD_INT});
  // Settings are staged before any callback is registered, so the first callback already finds a
  // snapshot.
  write_lock();
  update();
  unlock();
  processors.Add(rewrite_reqmod, STAGE_REQUEST_MODIFY);
  processors.Add(rewrite_respmod, STAGE_RESPONSE_MODIFY);
  processors.Add(rewrite_buffcheck, STAGE_BUFFER_CHECK);
  processors.Add(rewrite_reqheader, STAGE_REQUEST_HEADER);
  processors.Add(rewrite_respheader, STAGE_RESPONSE_HEADER);
  hooks.Add(rewrite_diff_page, HOOK_POST_RESPONSE);
}

RewriteSection::~RewriteSection() {
  processors.Remove(rewrite_reqmod);
  processors.Remove(rewrite_respmod);
  processors.Remove(rewrite_buffcheck);
  processors.Remove(rewrite_reqheader);
  processors.Remove(rewrite_respheader);
  hooks.Remove(rewrite_diff_page);
}

const SettingsKey<RewriteSettings> RewriteSection::key;

// Every update compiles every rule anew into a fresh snapshot. Requests that still hold the
// previous snapshot keep its rules alive through the shared pointers.
void RewriteSection::update() {
  auto s = std::make_shared<RewriteSettings>();
  s->on = fields[G_ENABLED].int_value;
  for (const auto &item : subsections[0].items) s->rules.push_back(std::make_shared<const Rewrite>(item));
  settings_stage(key, std::shared_ptr<const RewriteSettings>(std::move(s)));
}

// Uses the same gate and the same rule test as rewrite_do, so buffering is only asked for when
// rewrite_do would try a rule.
bool RewriteSection::check_match(CONNECTION_T *conn, int where) {
  SettingsView view(conn->tx.get());
  const RewriteSettings *s = view.get(key);
  if (!s || !s->on || (conn->tx->bypass & BYPASS_REWRITE)) return false;
  for (const auto &rule : s->rules)
    if (rule->pattern && applicable(*rule, conn, where)) return true;
  return false;
}

// Rules run in configuration order, and each one sees the buffer as the rules before it left it.
// The result is true when any rule was tried, even when nothing matched.
bool RewriteSection::rewrite_do(CONNECTION_T *conn, Filebuf *buffer, int where) {
  SettingsView view(conn->tx.get());
  const RewriteSettings *s = view.get(key);
  if (!s || !s->on || (conn->tx->bypass & BYPASS_REWRITE)) return false;
  bool head = where == REWRITE_REQUEST_HEAD || where == REWRITE_RESPONSE_HEAD;
  bool tried = false;
  const char *ip = conn->client_ip ? conn->client_ip : "";
  for (const auto &rule : s->rules) {
    if (!rule->pattern || !applicable(*rule, conn, where)) continue;
    tried = true;
    std::string out;
    // An empty replacement goes to reg_replace as nullptr. For heads, REG_SUB_NO_CONTROLS is
    // passed so that inserted text cannot bring CR, LF or NUL into a head.
    int count = reg_replace(buffer->data() ? buffer->data() : "", buffer->size(), rule->pattern,
                            rule->replacement.empty() ? nullptr : rule->replacement.c_str(), &conn->tx->variables, &out,
                            head ? REG_SUB_NO_CONTROLS : 0);
    // With no match, the buffer is left untouched and the next rule runs on the same text.
    if (!count) continue;
    // The buffer is replaced whole with the rewritten text; out may be shorter or longer than the
    // buffer.
    buffer->Resize(0);
    buffer->Add(out.data(), out.size());
    putlog(L_REWRITE, "[IP:%s] %s matched %d times in %s", ip, log_escaped(rule->pattern_text.c_str()).c_str(), count,
           where_name(where));
    if (head)
      putlog(L_DEBUG | L_HEADER, "[IP:%s] modified: %s headers:\n%s", ip,
             where == REWRITE_REQUEST_HEAD ? "request" : "response", head_for_log(std::string(out).c_str()).c_str());
  }
  // true here can also mean rules were tried but none of them matched.
  return tried;
}

// ---- the diff page -----------------------------------------------------------------

namespace {
// Splits on '\n' alone, so a CR stays at the end of its line. "a\n\nb" gives "a", "" and "b"; a
// final "\n" adds no empty line.
std::vector<std::string> lines_of(const char *text, size_t len) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < len; i++)
    if (text[i] == '\n') {
      out.emplace_back(text + start, i - start);
      start = i + 1;
    }
  if (start < len) out.emplace_back(text + start, len - start);
  return out;
}

// Whether old from i and new from j agree for three lines, or up to the
// end of one of them after at least three.
bool agree(const std::vector<std::string> &a, size_t i, const std::vector<std::string> &b, size_t j) {
  // k counts the lines that agree, up to 3. Both texts ending together after 1 or 2 equal lines
  // also counts as agreement, so a short common tail can still resynchronise the two texts.
  size_t k = 0;
  while (k < 3 && i + k < a.size() && j + k < b.size() && a[i + k] == b[j + k]) k++;
  return k == 3 || (k > 0 && i + k == a.size() && j + k == b.size());
}
}  // namespace

// A greedy walk over both texts. Equal lines are skipped. At a difference, the nearest old
// position x (and then the nearest new position y) where agree() holds is taken, and the lines in
// between are listed as removed and added. With old p,q,r,s,t and new p,X,r,s,t the walk stops at
// index 1, finds agreement at 2 and 2, removes q and adds X.
std::string rewrite_diff_html(const char *old_text, size_t old_len, const char *new_text, size_t new_len) {
  std::vector<std::string> a = lines_of(old_text, old_len), b = lines_of(new_text, new_len);
  std::string out = "<table class=\"list\">\n";
  auto row = [&](const char *cls, const std::string &line) {
    out += std::string("<tr class=\"") + cls + "\"><td><pre>" + html_escaped(line) +
           "</pre></td></tr>\n";
  };
  size_t i = 0, j = 0;
  // A bound on the search: the page is a diagnosis, not a diff tool.
  const size_t window = 2000;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      i++;
      j++;
      continue;
    }
    // When nothing agrees within the window, si and sj stay at the ends, so all remaining old
    // lines are listed as removed and all remaining new lines as added.
    size_t si = a.size(), sj = b.size();
    bool found = false;
    for (size_t x = i; x < a.size() && x < i + window && !found; x++)
      for (size_t y = j; y < b.size() && y < j + window; y++)
        if (agree(a, x, b, y)) {
          si = x;
          sj = y;
          found = true;
          break;
        }
    // The label uses the 0-based index into the old text.
    out += "<tr class=\"diffline\"><td>Line " + std::to_string(i) + "</td></tr>\n";
    for (; i < si; i++) row("diffremoved", a[i]);
    for (; j < sj; j++) row("diffadded", b[j]);
  }
  out += "</table>\n";
  return out;
}

/*
 * Rewrites URLs with regex rules at two points: when a request head is checked and when a response
 * carries a Location. redirect_do builds a subject (the request's absolute URL or path, or the
 * Location) and finds the first enabled rule for that phase whose groups, profiles and pattern
 * match. redirect_target then expands that rule's replacement into a target. In the request phase
 * the target is sent as a 302 by send_302 or applied in place by rewrite_request; in the response
 * phase it replaces the Location. update() rebuilds the rule list as a new snapshot, which each
 * request reads through a SettingsView.
 */
#include "policy/redirect/redirect.h"

#include <stdlib.h>
#include <string.h>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/regexp/regexp.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/headio/header_io.h"
#include "core/request/request.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/policy/redirect";

RedirectSection *redirect_section = nullptr;

static constexpr int SUB_OPTIONS = REG_SUB_RULE_OPTIONS;
// Subjects longer than this are cut before matching, so a 1500-byte URL is matched on its first
// 1023 bytes only.
static constexpr size_t SUBJECT_MAX = 1023;

enum { G_ENABLED };
enum { R_ENABLED, R_COMMENT, R_GROUPS, R_PROFILES, R_PATTERN, R_REPLACE, R_PORT, R_SEND302, R_CODING, R_APPLIES };

namespace {

// Phase 0 is the request and phase 1 the response. applies 1 means request only, 0 response only
// and 2 both; any other value never applies.
bool applies_to(const Redirect &rule, int phase) {
  if (phase == 0) return rule.applies == 1 || rule.applies == 2;
  return rule.applies == 0 || rule.applies == 2;
}

// Takes a malloc'd string from the URL helpers, frees it, and turns null into an empty string.
std::string owned(char *text) {
  std::string out = text ? text : "";
  free(text);
  return out;
}

// Bytes no request target or Location can carry, even escaped by a rule:
// taking them out would name another resource.
bool holds_line_bytes(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// Offset of the path: the first "/" after "://", or the first "/" when
// there is no "://"; npos when there is none.
size_t path_start(const std::string &url) {
  size_t scheme = url.find("://");
  return url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
}

}  // namespace

// Expands the replacement with the match's captures and the request's variables. Coding bit 1
// encodes everything after the path's first slash; otherwise bit 4 unescapes it. The slash and
// everything before it stay as they are. Returns false, with target untouched, when the expansion
// holds CR, LF or NUL, tested before any recoding.
bool redirect_target(const Redirect &rule, const char *subject, void *match, const VariableMap *variables,
                     std::string *target) {
  std::string url;
  reg_sub_parse(&url, *static_cast<regmatch_sub_t *>(match), subject, rule.replacement.c_str(), variables, 0);
  if (holds_line_bytes(url)) return false;
  size_t path = path_start(url);
  if ((rule.coding & 5) && path != std::string::npos) {
    std::string rest = url.substr(path + 1);
    // Decoded bytes that may not stand raw are escaped again below: the
    // flag normalises the spelling, never what is named.
    std::string coded = (rule.coding & 1) ? owned(url_encode(rest.c_str(), -1)) : url_unescape(rest);
    url = url.substr(0, path + 1) + coded;
  }
  *target = url_escape_unsafe(url);
  return true;
}

Redirect::Redirect(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  // A null pattern makes redirect_do skip the rule.
  pattern = reg_sub_compile(f[R_PATTERN].string_value.c_str(), SUB_OPTIONS);
  replacement = f[R_REPLACE].string_value;
  port = f[R_PORT].int_value;
  send302 = f[R_SEND302].int_value;
  coding = f[R_CODING].int_value;
  applies = f[R_APPLIES].int_value;
}

Redirect::~Redirect() {
  if (pattern) reg_free(pattern);
}

// Returns 1 when redirect_do answered the request itself with a 302 or a refusal page. An internal
// rewrite gives 0, so the request goes on.
static int redirect_request(CONNECTION_T *conn) {
  return redirect_section && redirect_section->redirect_do(conn, 0) ? 1 : 0;
}

// Always 0: the response phase only rewrites the Location header.
static int redirect_response(CONNECTION_T *conn) {
  if (redirect_section) redirect_section->redirect_do(conn, 1);
  return 0;
}

RedirectSection::RedirectSection() : Section("redirect") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_GROUPS, {FIELD_STRING_LIST});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  require_field(0, R_PATTERN, {FIELD_STRING});
  require_field(0, R_REPLACE, {FIELD_STRING});
  for (int p : {R_PORT, R_SEND302, R_CODING, R_APPLIES}) require_field(0, p, {FIELD_INT});
  write_lock();
  update();
  unlock();
  head_checks.Add(redirect_request, HEAD_REQUEST_REDIRECT);
  head_checks.Add(redirect_response, HEAD_RESPONSE_REDIRECT);
}

RedirectSection::~RedirectSection() {
  head_checks.Remove(redirect_request);
  head_checks.Remove(redirect_response);
}

const SettingsKey<RedirectSettings> RedirectSection::key;

void RedirectSection::update() {
  auto s = std::make_shared<RedirectSettings>();
  s->on = fields[G_ENABLED].int_value;
  // Rules keep the order of the items, and redirect_do tries them in that order.
  for (const auto &item : subsections[0].items) s->rules.push_back(std::make_shared<const Redirect>(item));
  settings_stage(key, std::shared_ptr<const RedirectSettings>(std::move(s)));
}

// Answers the client with a 302 to url.
static void send_302(CONNECTION_T *conn, const std::string &url) {
  HEADER *head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->status = 302;
  head->keep_alive = 1;
  head->flags |= HEADER_CONTENT_LENGTH;
  head->content_length = 0;
  header_set(&head->location, url.c_str());
  header_set(&head->cache_control, "no-cache");
  // The new head is the transaction's response only while keep-alive is decided and the head is
  // sent. The earlier response is then restored and the new head freed.
  HEADER *saved = conn->tx->response;
  conn->tx->response = head;
  // The connection stays open as the request allows; then a body the
  // client announced and has not sent is read and dropped (or keep-alive
  // ends), so the next request never starts inside it.
  keepalive_check_client(conn);
  request_body_drop(conn);
  header_send(head, conn, 0, SEND_CLIENT);
  conn->tx->response = saved;
  http_header_free(head);
  // The access log records the 302 as a direct miss with no body and the target as its reason.
  if (LogEntry *log = conn->tx->log) {
    log->set_cachecode(TCP_MISS);
    log->set_peercode(DIRECT);
    LogEntry::set(log->peer_host, "korvane");
    LogEntry::set(log->filter, "redirect");
    LogEntry::set(log->reason, url.c_str());
    log->size = 0;
    log->status = 302;
  }
}

// Applies an internal redirect to the request; false (nothing changed)
// when the new URL names a host or port that cannot be used.
static bool rewrite_request(CONNECTION_T *conn, const std::string &url, int rule_port) {
  HEADER *req = conn->tx->request;
  std::string scheme, host, path;
  size_t sep = url.find("://");
  size_t rest = 0;
  if (sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = sep + 3;
  }
  size_t slash = url.find('/', rest);
  bool has_path = slash != std::string::npos;
  int port = -1;
  bool new_host = has_path ? (slash > 0 && (sep != std::string::npos || url[0] != '/')) : true;
  if (sep == std::string::npos && !url.empty() && url[0] == '/') new_host = false;
  if (new_host) {
    host = url.substr(rest, has_path ? slash - rest : std::string::npos);
    // The port after the last colon must be all digits within 1..65535, so "h:" or "h:80x" refuses
    // the whole rewrite.
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      char *end = nullptr;
      long p = strtol(host.c_str() + colon + 1, &end, 10);
      if (!end || *end || p <= 0 || p > 65535) return false;
      port = static_cast<int>(p);
      host.resize(colon);
    }
    // The host is lowercased before it is checked and stored.
    for (char &c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!host_valid(host.c_str())) return false;
  }
  // The form a parsed request's path has (no fragment).
  path = has_path ? owned(url_path_fix(url.c_str() + slash)) : "/";
  if (!scheme.empty()) header_set(&req->scheme, scheme.c_str());
  if (new_host) {
    header_set(&req->host, host.c_str());
    // An explicit port clears the default-port flag. A scheme alone takes that scheme's known
    // port, if it has one, and sets the flag; with neither, the old port stays.
    if (port > 0) {
      req->port = port;
      req->flags &= ~HEADER_DEFAULT_PORT;
    } else if (!scheme.empty()) {
      int p = protocol_port(scheme.c_str());
      if (p > 0) req->port = p;
      req->flags |= HEADER_DEFAULT_PORT;
    }
  }
  header_set(&req->path, path.c_str());
  // The rule's own port, when within 1..65535, overrides any port taken from the URL.
  if (rule_port != -1 && rule_port > 0 && rule_port <= 65535) {
    req->port = rule_port;
    req->flags &= ~HEADER_DEFAULT_PORT;
  }
  return true;
}

bool RedirectSection::redirect_do(CONNECTION_T *conn, int phase) {
  HEADER *req = conn->tx->request;
  // The view holds the rules across the fiber switches of a 302 or a
  // refusal page below.
  SettingsView view(conn->tx.get());
  const RedirectSettings *s = view.get(key);
  // Nothing happens without a request or snapshot, with the section off, or when the request
  // bypasses redirects.
  if (!req || !s || !s->on || (conn->tx->bypass & BYPASS_REDIRECT)) return false;
  std::string subject;
  // The request subject is scheme (http when unset), host and path; a request with no host is
  // matched on its path alone.
  if (phase == 0) {
    if (req->host && *req->host)
      subject = std::string(req->scheme ? req->scheme : "http") + "://" + req->host + (req->path ? req->path : "");
    else
      subject = req->path ? req->path : "";
  } else {
    HEADER *resp = conn->tx->response;
    if (!resp || !resp->location) return false;
    subject = resp->location;
  }
  if (subject.size() > SUBJECT_MAX) subject.resize(SUBJECT_MAX);

  const char *ip = conn->client_ip ? conn->client_ip : "";
  std::string decoded;
  // Only the first rule whose pattern matches acts, since every branch after a match returns; a
  // later rule is never tried, even when this one's target is unusable.
  for (const auto &rule : s->rules) {
    if (!rule->enabled || !rule->pattern || !applies_to(*rule, phase)) continue;
    if (!profile_find(conn->tx->user_groups, rule->user_groups) || !profile_find(conn->tx->profiles, rule->profiles)) continue;
    const std::string *text = &subject;
    // Coding bit 2 matches against the URL-decoded subject, decoded on first need and reused by
    // later rules. Captures then come from the decoded text.
    if (rule->coding & 2) {
      if (decoded.empty()) decoded = owned(url_decode(subject.c_str(), -1));
      text = &decoded;
    }
    regmatch_sub_t m;
    if (!reg_sub_exec(rule->pattern, text->data(), text->size(), 0, &m)) continue;
    std::string url;
    bool usable = redirect_target(*rule, text->data(), &m, &conn->tx->variables, &url);
    int send302 = rule->send302, port = rule->port;
    std::string comment = rule->comment;
    // A line end or NUL the client's URL brought is its fault; one the
    // rule's template or a variable put in is the rule's.
    bool from_client = holds_line_bytes(*text);

    // In the response phase the Location stays as the server sent it; in the request phase the
    // request is refused with the badrequest template.
    if (!usable) {
      putlog(L_WARN | L_REDIRECT, "[IP:%s] redirect rule \"%s\" for %s: the target would hold CR, LF or NUL: %s", ip,
             log_escaped(comment.c_str()).c_str(), log_escaped(subject.c_str()).c_str(),
             phase == 1 ? "Location left as the server sent it" : "request refused");
      if (phase == 1) return false;
      const char *reason = "target with CR, LF or NUL";
      refuse_request(conn, "badrequest", from_client ? 400 : 500, "redirect", reason, "Redirect", reason);
      return true;
    }

    if (phase == 1) {
      putlog(L_REDIRECT, "[IP:%s] 302 redirect for %s to %s", ip, log_escaped(subject.c_str()).c_str(),
             log_escaped(url.c_str()).c_str());
      header_set(&conn->tx->response->location, url.c_str());
      return false;
    }
    // A send302 of exactly 1 answers the client; any other value makes an internal redirect.
    if (send302 == 1) {
      putlog(L_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", ip, log_escaped(subject.c_str()).c_str(),
             log_escaped(url.c_str()).c_str());
      url_command_t **commands = url_commands_of(conn);
      if (commands && !url.empty() && url[0] != '/') {
        std::string prefix = url_command_string(commands);
        size_t sep = url.find("://");
        if (sep != std::string::npos)
          url = url.substr(0, sep + 3) + prefix + url.substr(sep + 3);
        else
          url = prefix + url;
      }
      send_302(conn, url);
      return true;
    }
    // Internal redirect.
    bool origin_form = req->type == HEADER_ORIGIN;
    // On an unusable host or port the request is left exactly as it was and goes on without a
    // redirect.
    if (!rewrite_request(conn, url, port)) {
      putlog(L_WARN | L_REDIRECT, "[IP:%s] redirect for %s to %s: not a usable URL", ip,
             log_escaped(subject.c_str()).c_str(), log_escaped(url.c_str()).c_str());
      return false;
    }
    // A request that now names a host becomes a proxy request and is completed by header_complete;
    // the log's URL then takes req->url.
    if (req->host && *req->host) {
      if (origin_form) {
        putlog(L_WARN | L_HEADER, "this was a HTTP request, it's now a proxy request");
        req->type = HEADER_PROXY;
      }
      header_complete(req);
      putlog(L_REDIRECT, "[IP:%s] request for %s to %s://%s%s", ip, log_escaped(subject.c_str()).c_str(),
             req->scheme ? req->scheme : "", log_escaped(req->host).c_str(), log_escaped(req->path).c_str());
    } else {
      putlog(L_REDIRECT, "[IP:%s] request for %s to %s", ip, log_escaped(subject.c_str()).c_str(),
             log_escaped(url.c_str()).c_str());
    }
    if (LogEntry *log = conn->tx->log) LogEntry::set(log->url, req->url);
    return false;
  }
  return false;
}

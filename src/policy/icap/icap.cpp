#include "policy/icap/icap.h"

#include <openssl/evp.h>
#include <string.h>

#include <utility>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "base/timers/timers.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/request/request.h"
#include "http/protocol/protocol.h"
#include "settings/templates/templates.h"

[[maybe_unused]] static constexpr const char *KV_MODULE = "src/policy/icap";

ICAPSection *icap_section = nullptr;

enum { G_ENABLED };
enum { R_ENABLED, R_COMMENT, R_PROFILES, R_HOST, R_SERVICE, R_PORT, R_MODE, R_FAILURE };
// Longest user name sent in X-Authenticated-User.
static constexpr size_t ICAP_USER_MAX = 255;

static bool interface_request(const CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  return req && is_interface_host(req->host);
}

static int icap_reqmod(CONNECTION_T *conn, Filebuf *body) {
  if (!icap_section || interface_request(conn)) return 0;
  icap_section->process(conn, body, ICAP_REQMOD);
  return conn->tx->response ? 1 : 0;
}

static int icap_respmod(CONNECTION_T *conn, Filebuf *body) {
  if (!icap_section || interface_request(conn) || !body) return 0;
  if (HEADER *resp = conn->tx->response) {
    resp->flags |= HEADER_CONTENT_LENGTH;
    resp->content_length = body->size();
    resp->chunked = 0;
  }
  icap_section->process(conn, body, ICAP_RESPMOD);
  return 1;
}

static int icap_unbuffered(CONNECTION_T *conn) {
  if (!icap_section || interface_request(conn)) return 0;
  return icap_section->unbuffered(conn) ? 1 : 0;
}

static int icap_buffcheck(CONNECTION_T *conn, Filebuf *) {
  if (!icap_section || interface_request(conn)) return 0;
  return icap_section->check_match(conn, ICAP_RESPMOD) ? 1 : 0;
}

// Idle ICAP connections are swept this often.
static constexpr int ICAP_CLEAN_INTERVAL = ICAP_POOL_TTL;

static void icap_pool_cleanup(void *) { icappool.Clean(false); }

static int icap_configure(void *, void *) {
  if (global && global->timers) timers_add(global->timers, ICAP_CLEAN_INTERVAL, 1, icap_pool_cleanup, nullptr);
  return 0;
}

const SettingsKey<IcapSettings> ICAPSection::key;

ICAPSection::ICAPSection() : Section("icap") {
  require_field(-1, G_ENABLED, {FIELD_BOOL});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  require_field(0, R_HOST, {FIELD_STRING});
  require_field(0, R_SERVICE, {FIELD_STRING});
  require_field(0, R_PORT, {FIELD_INT});
  require_field(0, R_MODE, {FIELD_STRING_SELECT_MANY});
  require_field(0, R_FAILURE, {FIELD_STRING_SELECT_ONE});
  write_lock();
  update();
  unlock();
  processors.Add(icap_reqmod, STAGE_REQUEST_MODIFY);
  processors.Add(icap_respmod, STAGE_RESPONSE_MODIFY);
  processors.Add(icap_buffcheck, STAGE_BUFFER_CHECK);
  head_checks.Add(icap_unbuffered, HEAD_RESPONSE_UNBUFFERED);
  hooks.Add(icap_configure, HOOK_CONFIGURE);
}

ICAPSection::~ICAPSection() {
  processors.Remove(icap_reqmod);
  processors.Remove(icap_respmod);
  processors.Remove(icap_buffcheck);
  head_checks.Remove(icap_unbuffered);
  hooks.Remove(icap_configure);
}

void ICAPSection::update() {
  auto r = std::make_shared<IcapSettings>();
  r->on = fields[G_ENABLED].int_value != 0;
  for (const Item &item : subsections[0].items) {
    const FieldVector &f = item.fields;
    ICAP rule;
    rule.enabled = f[R_ENABLED].int_value;
    rule.comment = f[R_COMMENT].string_value;
    rule.profiles = f[R_PROFILES].string_list;
    rule.host = f[R_HOST].string_value;
    rule.service = f[R_SERVICE].string_value;
    if (!rule.service.empty() && rule.service[0] != '/') rule.service.insert(0, "/");
    rule.port = f[R_PORT].int_value;
    rule.mode = f[R_MODE].int_value & (ICAP_REQMOD | ICAP_RESPMOD);
    rule.on_failure = f[R_FAILURE].int_value;
    // The OPTIONS query waits for the first request that needs it: no
    // network I/O under the write lock.
    rule.server = std::make_shared<IcapService>(rule.host, rule.port, rule.service, rule.mode);
    r->rules.push_back(std::move(rule));
  }
  settings_stage(key, std::shared_ptr<const IcapSettings>(std::move(r)));
}

bool ICAPSection::check_match(CONNECTION_T *conn, int mode) {
  if (conn->tx->bypass & BYPASS_ICAP) return false;
  SettingsView view(conn->tx.get());
  const IcapSettings *r = view.get(key);
  if (!r || !r->on) return false;
  for (const ICAP &rule : r->rules)
    if (rule.usable() && (rule.mode & mode) && profile_find(conn->tx->profiles, rule.profiles)) return true;
  return false;
}

// Double quotes become apostrophes and blanks underscores: the values go
// into log fields and page variables as one word.
static std::string one_word(std::string text) {
  for (char &c : text) {
    if (c == '"') c = '\'';
    if (c == ' ' || c == '\t') c = '_';
  }
  return text;
}

std::string icap_reason(const IcapAnswer &a) {
  return a.has_virus_id ? one_word(a.virus_id) : std::string("Missing_X-Virus-ID_header");
}

std::string icap_filter(const IcapAnswer &a, int mode) {
  if (!a.has_istag) return "Missing_ISTag_header";
  return one_word("ICAP/" + a.istag + "/" + (mode == ICAP_REQMOD ? "REQMOD" : "RESPMOD"));
}

// The heads as the service sees them: written like the real ones, but
// with no credentials for a parent proxy and no effect on the connection's
// keep-alive state.
static std::string serialise(const HEADER *head, CONNECTION_T *conn, int mode) {
  Filebuf buf;
  HEADER_SEND_CONTEXT ctx;
  ctx.keepalive_server = 1;
  ctx.client_request_type = conn->tx->request ? conn->tx->request->type : -1;
  ctx.request_host = conn->tx->request ? conn->tx->request->host : nullptr;
  if (header_serialise(&buf, head, &ctx, mode) < 0) return "";
  return std::string(buf.data() ? buf.data() : "", buf.size());
}

// Puts head's contents in place of *slot's: the engine keeps pointers to
// the connection's heads, so the records stay where they are. head is
// freed (with the old contents).
static void head_replace(HEADER **slot, HEADER *head) {
  if (!*slot) {
    *slot = head;
    return;
  }
  std::swap(**slot, *head);
  http_header_free(head);
}

// Replaces body's contents.
static void body_replace(Filebuf *body, const std::string &data) {
  body->Resize(0);
  if (!data.empty()) body->Add(data.data(), data.size());
}

// A response that refuses the message, for a service that could not be
// used by a rule that says so.
static void refuse(CONNECTION_T *conn, Filebuf *body, const ICAP &rule, const std::string &why) {
  conn->tx->variables.erase("FILTER");
  conn->tx->variables.erase("REASON");
  conn->tx->variables["FILTER"] = "ICAP";
  conn->tx->variables["REASON"] = why;
  conn->tx->variables["AVSCANNER"] = "ICAP service " + rule.server->url();
  int code = -1;
  std::string mime;
  Filebuf *page = template_section ? template_section->get(conn, "scanfailed", &code, &mime) : nullptr;
  HEADER *head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->status = code != -1 ? code : 503;
  head->headers.push_back(HTTP_HEADER{1, "X-Template", "scanfailed"});
  header_set(&head->content_type, mime.empty() ? "text/html" : mime.c_str());
  header_set(&head->cache_control, "no-cache");
  if (body) {
    body->Resize(0);
    if (page && page->size()) body->Add(page->data(), page->size());
  }
  head->flags |= HEADER_CONTENT_LENGTH;
  head->content_length = body ? body->size() : 0;
  delete page;
  head_replace(&conn->tx->response, head);
  if (LogEntry *log = conn->tx->log) {
    LogEntry::set(log->filter, "ICAP");
    LogEntry::set(log->reason, "scan_failed");
  }
}

bool ICAPSection::unbuffered(CONNECTION_T *conn) {
  if (conn->tx->bypass & BYPASS_ICAP) return false;
  SettingsView view(conn->tx.get());
  const IcapSettings *r = view.get(key);
  if (!r || !r->on) return false;
  const HEADER *request = conn->tx->request;
  const char *url = request && request->url ? request->url : "";
  const char *why = "response above the download buffer, not checked";
  for (const ICAP &rule : r->rules) {
    if (!rule.usable() || !(rule.mode & ICAP_RESPMOD) || !profile_find(conn->tx->profiles, rule.profiles)) continue;
    if (rule.on_failure != ICAP_FAILURE_REFUSE) {
      putlog(L_WARN | L_ICAP, "RESPMOD: %s: %s: %s passed unchecked", rule.server->url().c_str(), why,
             log_escaped(url).c_str());
      continue;
    }
    putlog(L_WARN | L_ICAP, "RESPMOD: %s: %s: %s refused", rule.server->url().c_str(), why, log_escaped(url).c_str());
    // The head has not gone out: the page answers in its place.
    conn->tx->variables["AVSCANNER"] = "ICAP service " + rule.server->url();
    refuse_request(conn, "scanfailed", 503, "ICAP", "scan_failed", "ICAP", why);
    return true;
  }
  return false;
}

bool ICAPSection::process(CONNECTION_T *conn, Filebuf *body, int mode) {
  if (conn->tx->bypass & BYPASS_ICAP) return false;
  // The view keeps the rules alive while the servers are asked; no lock is
  // held across the network.
  SettingsView view(conn->tx.get());
  const IcapSettings *r = view.get(key);
  if (!r || !r->on) return false;
  const char *name = mode == ICAP_REQMOD ? "REQMOD" : "RESPMOD";
  // A request body above the upload buffer is relayed as it arrives, after
  // this check: the service cannot see it, which is a failure of the check
  // like any other, never a pass. The service still sees the head.
  const HEADER *request = conn->tx->request;
  bool unchecked_body = mode == ICAP_REQMOD && (conn->tx->flags & CONN_STREAM_BODY) && request &&
                        (request->flags & HEADER_REQUEST_BODY);
  for (const ICAP &rule : r->rules) {
    if (!rule.usable() || !(rule.mode & mode) || !profile_find(conn->tx->profiles, rule.profiles)) continue;
    putlog(L_DEBUG | L_ICAP, "%s%s processing %s", rule.host.c_str(), rule.service.c_str(),
           mode == ICAP_REQMOD ? "requests" : "response");
    if (unchecked_body) {
      const char *url = request->url ? request->url : "";
      const char *why = "request body above the upload buffer, not checked";
      if (rule.on_failure == ICAP_FAILURE_REFUSE) {
        putlog(L_WARN | L_ICAP, "%s: %s: %s: %s refused", name, rule.server->url().c_str(), why,
               log_escaped(url).c_str());
        refuse(conn, body, rule, why);
        return true;
      }
      putlog(L_WARN | L_ICAP, "%s: %s: %s: %s passed unchecked", name, rule.server->url().c_str(), why,
             log_escaped(url).c_str());
    }
    IcapRequest req;
    req.mode = mode;
    if (conn->client_ip) req.headers.emplace_back("X-Client-IP", conn->client_ip);
    if (conn->user && *conn->user) {
      std::string user = conn->user;
      if (user.size() > ICAP_USER_MAX) user.resize(ICAP_USER_MAX);
      req.headers.emplace_back("X-Authenticated-User", base64_encode("Local://" + user));
    }
    if (conn->tx->request) req.request_head = serialise(conn->tx->request, conn, SEND_PARENT);
    if (mode == ICAP_RESPMOD && conn->tx->response)
      req.response_head = serialise(conn->tx->response, conn, SEND_CLIENT);
    // What part of a relayed body was read ahead is not the body: only the
    // head goes to the service.
    req.body = !unchecked_body && body && body->size() ? body->data() : nullptr;
    req.body_size = !unchecked_body && body ? body->size() : 0;
    IcapAnswer ans = icap_exchange(*rule.server, req);

    if (ans.outcome == ICAP_UNMODIFIED) continue;
    if (ans.outcome != ICAP_MODIFIED) {
      const char *url = conn->tx->request && conn->tx->request->url ? conn->tx->request->url : "";
      if (rule.on_failure == ICAP_FAILURE_REFUSE) {
        putlog(L_WARN | L_ICAP, "%s: %s failed (%s): %s refused", name, rule.server->url().c_str(),
               ans.error.c_str(), log_escaped(url).c_str());
        refuse(conn, body, rule, ans.error);
        return true;
      }
      putlog(L_WARN | L_ICAP, "%s: %s failed (%s): %s passed unchanged", name, rule.server->url().c_str(),
             ans.error.c_str(), log_escaped(url).c_str());
      continue;
    }

    // Status 200: the transaction was handled by the service.
    std::string reason = icap_reason(ans), filter = icap_filter(ans, mode);
    if (ans.has_virus_id) putlog(L_ICAP, "%s: %s", name, log_escaped(reason.c_str()).c_str());
    conn->tx->variables["REASON"] = reason;
    conn->tx->variables["FILTER"] = filter;
    if (LogEntry *log = conn->tx->log) {
      LogEntry::set(log->reason, reason.c_str());
      LogEntry::set(log->filter, filter.c_str());
    }
    if (ans.http_head.empty()) return true;
    if (!ans.head_is_request) {
      HEADER *head = http_header_parse_response(ans.http_head.c_str());
      if (!head) {
        putlog(L_ERROR | L_ICAP, "%s: parsing header from ICAP server", name);
        return true;
      }
      head->flags |= HEADER_CONTENT_LENGTH;
      head->content_length = ans.body.size();
      head->chunked = 0;
      head_replace(&conn->tx->response, head);
      if (body) body_replace(body, ans.body);
      if (mode == ICAP_REQMOD) {
        // The service answered the request: nothing goes upstream.
        if (LogEntry *log = conn->tx->log) {
          log->set_cachecode(TCP_DENIED);
          log->set_peercode(DIRECT);
          LogEntry::set(log->peer_host, "korvane");
          log->status = conn->tx->response->status;
        }
      }
      putlog(L_ICAP, mode == ICAP_REQMOD ? "%s: request modified" : "%s: response modified", name);
      return true;
    }
    if (mode == ICAP_RESPMOD) {
      putlog(L_ICAP, "%s: got request modification when expecting response modification", name);
      return true;
    }
    HEADER *head = http_header_parse_request(ans.http_head.c_str());
    if (!head) {
      putlog(L_ERROR | L_ICAP, "%s: parsing header from ICAP server", name);
      return true;
    }
    // A relayed body keeps its framing and its bytes: what the service
    // could not see it cannot replace.
    if (ans.has_body && !unchecked_body) {
      head->flags |= HEADER_CONTENT_LENGTH;
      head->content_length = ans.body.size();
    }
    head_replace(&conn->tx->request, head);
    if (body && !unchecked_body) body_replace(body, ans.body);
    putlog(L_ICAP, "%s: request ok but uselessly modified", name);
    return true;
  }
  return false;
}

#include "policy/headers/headers.h"

#include <strings.h>

#include "base/log/log.h"
#include "base/regexp/regexp.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "http/protocol/protocol.h"

HeaderSection *header_section = nullptr;

// Global option positions.
enum { G_ENABLED, G_MODE };
// Subsections.
enum { S_ALLOW, S_DENY, S_ADD };
// Rule field positions.
enum { R_ENABLED, R_COMMENT, R_GROUPS, R_PROFILES, R_NAME, R_VALUE, R_DIRECTION };

Header::Header(const Item &item, bool add) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  name = f[R_NAME].string_value;
  value = f[R_VALUE].string_value;
  direction = f[R_DIRECTION].int_value;
  if (!add) {
    name_pattern = reg_compile_rule(name);
    value_pattern = reg_compile_rule(value);
  }
}

Header::~Header() {
  if (name_pattern) reg_free(name_pattern);
  if (value_pattern) reg_free(value_pattern);
}

// ---- dedicated fields ------------------------------------------------------

namespace {

// Headers the parser lifts into a field of the head and the serialiser
// writes from that field, not from the line list: a filter that only
// touched the list would leave them on the wire, or write them twice.
struct Dedicated {
  const char *name;
  char *HEADER::*field;
};
const Dedicated dedicated[] = {
    {"Content-Type", &HEADER::content_type},
    {"Content-Encoding", &HEADER::content_encoding},
    {"Accept-Encoding", &HEADER::accept_encoding},
    {"Location", &HEADER::location},
    {"Referer", &HEADER::referer},
    {"User-Agent", &HEADER::user_agent},
    {"Cache-Control", &HEADER::cache_control},
    {"Expires", &HEADER::expires},
    {"If-Modified-Since", &HEADER::if_modified_since},
    {"Last-Modified", &HEADER::last_modified},
    {"Range", &HEADER::range},
    {"Via", &HEADER::via},
    {"Encapsulated", &HEADER::encapsulated},
    {"X-Forwarded-For", &HEADER::x_forwarded_for},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate},
    {"Proxy-Authorization", &HEADER::proxy_authorization},
    {"WWW-Authenticate", &HEADER::www_authenticate},
    {"Authorization", &HEADER::authorization},
    {"X-Cache", &HEADER::x_cache},
};

const Dedicated *dedicated_find(const std::string &name) {
  for (const Dedicated &d : dedicated)
    if (!strcasecmp(d.name, name.c_str())) return &d;
  return nullptr;
}

// Framing, the target host and connection management: the proxy writes
// these itself from what it does; a configured line beside them would
// contradict the framing the body is actually sent with.
bool proxy_owned(const std::string &name) {
  static const char *owned[] = {"Content-Length", "Transfer-Encoding", "Host", "Connection",
                                "Proxy-Connection", "Keep-Alive", "TE", "Trailers", "Upgrade"};
  for (const char *o : owned)
    if (!strcasecmp(o, name.c_str())) return true;
  return false;
}

// Values that are credentials or session tokens: never written to the log.
bool secret(const std::string &name) {
  return !strcasecmp(name.c_str(), "Authorization") || !strcasecmp(name.c_str(), "Proxy-Authorization") ||
         !strncasecmp(name.c_str(), "Cookie", 6) || !strncasecmp(name.c_str(), "Set-Cookie", 10);
}

void field_set(HEADER *head, const Dedicated &d, const char *value) {
  header_set(&(head->*d.field), value);
  if (d.field == &HEADER::content_type) {
    std::string mime = value ? value : "";
    header_set(&head->mime_type, value ? mime.substr(0, mime.find(';')).c_str() : nullptr);
  }
  if (value && (d.field == &HEADER::www_authenticate || d.field == &HEADER::authorization))
    head->flags |= HEADER_AUTHENTICATION;
}

// After lines of a dedicated header were removed, its field holds what the
// kept lines of that name say, or nothing when none is left.
void field_rebuild(HEADER *head, const Dedicated &d) {
  std::string value;
  bool any = false;
  bool joined = d.field == &HEADER::www_authenticate;
  for (const HTTP_HEADER &line : head->filtered_headers) {
    if (line.pass_through || !header_line_is(line, d.name)) continue;
    if (joined && any) {
      value += "\r\nWWW-Authenticate: ";
      value += line.value;
    } else if (!(any && d.field == &HEADER::x_cache)) {  // X-Cache: the first one
      value = line.value;
    }
    any = true;
  }
  field_set(head, d, any ? value.c_str() : nullptr);
}

}  // namespace

// ---- section -----------------------------------------------------------------

static int header_reqfilter(CONNECTION_T *conn) {
  header_filter(conn, HEADER_DIR_REQUEST);
  return 0;
}

static int header_respfilter(CONNECTION_T *conn) {
  header_filter(conn, HEADER_DIR_RESPONSE);
  return 0;
}

HeaderSection::HeaderSection() : Section("header-filtering") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_MODE, {FIELD_STRING_SELECT_ONE, FIELD_INT});
  for (int sub : {S_ALLOW, S_DENY, S_ADD}) {
    require_field(sub, R_ENABLED, {FIELD_BOOL});
    require_field(sub, R_COMMENT, {FIELD_STRING});
    require_field(sub, R_GROUPS, {FIELD_STRING_LIST});
    require_field(sub, R_PROFILES, {FIELD_STRING_LIST});
    require_field(sub, R_NAME, {FIELD_STRING});
    require_field(sub, R_VALUE, {FIELD_STRING});
    require_field(sub, R_DIRECTION, {FIELD_STRING_SELECT_MANY, FIELD_INT});
  }
  write_lock();
  update();
  unlock();
  head_checks.Add(header_reqfilter, HEAD_REQUEST_FILTER);
  head_checks.Add(header_respfilter, HEAD_RESPONSE_FILTER);
}

HeaderSection::~HeaderSection() {
  head_checks.Remove(header_reqfilter);
  head_checks.Remove(header_respfilter);
}

const SettingsKey<HeaderSettings> HeaderSection::key;

void HeaderSection::update() {
  auto s = std::make_shared<HeaderSettings>();
  s->enabled = fields[G_ENABLED].int_value;
  s->load(fields[G_MODE].int_value, subsections[S_ALLOW].items, subsections[S_DENY].items, false);
  for (const auto &item : subsections[S_ADD].items) s->add.push_back(std::make_shared<const Header>(item, true));
  settings_stage(key, std::shared_ptr<const HeaderSettings>(std::move(s)));
}

namespace {

bool applies(const Header &rule, const StringList &groups, const StringList &profiles, int direction) {
  return rule.enabled && (rule.direction & direction) && profile_find(groups, rule.user_groups) &&
         profile_find(profiles, rule.profiles);
}

// deny: the list is the deny list (a pattern the matcher gives up on then
// counts as a match, else as none).
bool line_matches(const std::vector<std::shared_ptr<const Header>> &list, const std::string &name,
                  const std::string &value, const StringList &groups, const StringList &profiles, int direction,
                  bool deny) {
  for (const auto &rule : list) {
    if (!applies(*rule, groups, profiles, direction)) continue;
    if (rule->name_pattern &&
        !reg_rule_holds(rule->name_pattern, name.data(), name.size(), deny, "header-filtering", rule->comment, "name"))
      continue;
    if (rule->value_pattern && !reg_rule_holds(rule->value_pattern, value.data(), value.size(), deny,
                                               "header-filtering", rule->comment, "value"))
      continue;
    return true;
  }
  return false;
}

}  // namespace

void HeaderSettings::filter_head(HEADER *head, const StringList &groups, const StringList &profiles,
                                 int direction) const {
  const char *side = direction == HEADER_DIR_REQUEST ? "client" : "server";
  // Most heads keep every line and gain none: the list as received then
  // stays in force and nothing is copied. The filtered list is built from
  // the first line removed or added on.
  head->flags = (head->flags & ~HEADER_FILTERED) | HEADER_FILTERED_AS_IS;
  head->filtered_headers.clear();
  auto diverge = [&](size_t kept) {
    if (head->flags & HEADER_FILTERED) return;
    head->flags = (head->flags & ~HEADER_FILTERED_AS_IS) | HEADER_FILTERED;
    head->filtered_headers.reserve(head->headers.size() + add.size());
    head->filtered_headers.assign(head->headers.begin(), head->headers.begin() + static_cast<std::ptrdiff_t>(kept));
  };
  std::vector<const Dedicated *> touched;
  for (size_t i = 0; i < head->headers.size(); i++) {
    const HTTP_HEADER &line = head->headers[i];
    bool keep = passes([&](const List &list, bool deny) {
      return line_matches(list, line.name, line.value, groups, profiles, direction, deny);
    });
    if (keep) {
      if (head->flags & HEADER_FILTERED) head->filtered_headers.push_back(line);
      continue;
    }
    diverge(i);
    putlog(L_HEADER, "removed: from %s: %s: %s", side, line.name.c_str(),
           secret(line.name) ? "(withheld)" : line.value.c_str());
    if (line.pass_through) continue;
    if (const Dedicated *d = dedicated_find(line.name)) touched.push_back(d);
  }
  for (const Dedicated *d : touched) field_rebuild(head, *d);

  for (const auto &rule : add) {
    if (!applies(*rule, groups, profiles, direction) || rule->name.empty() || rule->value.empty()) continue;
    if (proxy_owned(rule->name)) {
      putlog(L_HEADER | L_WARN, "not added: to %s: %s: the proxy writes this header itself", side,
             rule->name.c_str());
      continue;
    }
    // A dedicated header replaces the field; its list entry is a record
    // only, so the line is written once.
    const Dedicated *d = dedicated_find(rule->name);
    if (d) field_set(head, *d, rule->value.c_str());
    diverge(head->headers.size());
    head->filtered_headers.push_back(HTTP_HEADER{d ? 0 : 1, rule->name, rule->value});
    putlog(L_HEADER, "added: to %s: %s: %s", side, rule->name.c_str(),
           secret(rule->name) ? "(withheld)" : rule->value.c_str());
  }
}

void HeaderSection::filter(CONNECTION_T *conn, int direction) {
  if (!conn) return;
  HEADER *head = direction == HEADER_DIR_REQUEST ? conn->tx->request : conn->tx->response;
  if (!head) return;
  SettingsView view(conn->tx.get());
  const HeaderSettings *s = view.get(key);
  if (s && s->enabled && !(conn->tx->bypass & BYPASS_HEADER))
    s->filter_head(head, conn->tx->user_groups, conn->tx->profiles, direction);
}

void header_filter(CONNECTION_T *conn, int direction) {
  if (header_section) header_section->filter(conn, direction);
}

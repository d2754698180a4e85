/*
 * Decides whether a request may pass the URL filter and answers blocked requests with a 403 page.
 * Each rule tests user groups, profiles, a host pattern, a file pattern on the normalised path,
 * and the destination address. FilterSettings::check runs first_match over the lists through
 * refusing, sharing one PathForms and one Lookup, so normalising and the DNS lookup happen at most
 * once per check. filter_reqcheck blocks at the request check stage, and filter_page shows the
 * deciding rule for the "filter" URL command. Callers hold a SettingsView while they use a
 * returned rule, because the rule lives in that snapshot.
 */
#include "policy/filter/filter.h"

#include <arpa/inet.h>
#include <string.h>

#include "base/log/log.h"
#include "base/regexp/regexp.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/request/request.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/policy/filter";

FilterSection *filter_section = nullptr;

// Global option positions.
enum { G_ENABLED, G_MODE, G_TEMPLATE };
// Rule field positions.
enum { R_ENABLED, R_COMMENT, R_GROUPS, R_PROFILES, R_HOST, R_FILE, R_DESTINATIONS, R_TEMPLATE };
// Subsections.
enum { S_ALLOW, S_DENY };

namespace {

// A destination lookup done at most once per check.
struct Lookup {
  // Set on the first rule that needs the destination, so a failed lookup is not retried for later
  // rules.
  bool done = false;
  HOSTENT *entry = nullptr;
  // The value (size_t)-1 marks the length as not measured yet.
  size_t host_len = static_cast<size_t>(-1);  // measured once for all rules
  size_t host_length(const char *host) {
    if (host_len == static_cast<size_t>(-1)) host_len = strlen(host);
    return host_len;
  }
  ~Lookup() {
    if (entry) hostent_free(entry);
  }
};

bool destination_matches(const Filter &rule, CONNECTION_T *conn, Lookup &lookup) {
  // A rule without destination ranges passes this test without a lookup. So does any rule while
  // the connection is offline.
  if (rule.destinations.empty() || (conn->tx->flags & CONN_OFFLINE)) return true;
  if (!lookup.done) {
    lookup.done = true;
    const HEADER *req = conn->tx->request;
    // A request without a host gets no lookup, and so passes the destination test below.
    lookup.entry = req && req->host ? net_dns(req->host) : nullptr;
  }
  // An address that cannot be learnt cannot be excluded.
  if (!lookup.entry || !lookup.entry->addr) return true;
  char dotted[INET_ADDRSTRLEN];
  // The entry's addr is formatted as IPv4 dotted text; if formatting fails, the rule matches.
  if (!inet_ntop(AF_INET, lookup.entry->addr, dotted, sizeof dotted)) return true;
  try {
    return rule.destinations.has(dotted);
  } catch (const ConfigError &) {
    // Ranges that cannot compare the address make the rule not match.
    return false;
  }
}

// A null path normalises to an empty string; slash selects whether %2F is decoded too.
std::string normalise(const char *path, bool slash) { return path ? url_path_normalise(path, slash) : ""; }

bool pattern_holds(const Filter &rule, const REGEX *pattern, const char *text, size_t len, bool deny,
                   const char *field) {
  return reg_rule_holds(pattern, text, len, deny, "url-filtering", rule.comment, field);
}

bool matches(const Filter &rule, CONNECTION_T *conn, const std::string &path, Lookup &lookup, bool deny) {
  if (!rule.enabled) return false;
  // An empty group or profile list places no restriction; otherwise profile_find must succeed for
  // the request's own groups or profiles.
  if ((!rule.user_groups.empty() && !profile_find(conn->tx->user_groups, rule.user_groups)) ||
      (!rule.profiles.empty() && !profile_find(conn->tx->profiles, rule.profiles)))
    return false;
  const HEADER *req = conn->tx->request;
  // A host pattern fails a request without a host, and a file pattern fails one without a path.
  if (rule.host &&
      (!req || !req->host || !pattern_holds(rule, rule.host, req->host, lookup.host_length(req->host), deny, "host")))
    return false;
  if (rule.file && (!req || !req->path || !pattern_holds(rule, rule.file, path.data(), path.size(), deny, "file")))
    return false;
  // The destination test comes last, so the DNS lookup is made only for a rule whose other tests
  // already hold.
  return destination_matches(rule, conn, lookup);
}

// The forms a path may take at the server: as written, and with %2F
// decoded (most servers decode it before they look the file up). A deny
// rule matches when any form does, an allow rule only when every form does,
// so no spelling slips past a rule.
// Both are made when a list with rules first needs them: most requests
// meet empty lists only.
struct PathForms {
  explicit PathForms(const char *path) : raw(path) {}
  const PathForms &made() {
    if (!done) {
      plain = normalise(raw, false);
      slashes = normalise(raw, true);
      done = true;
    }
    return *this;
  }
  const char *raw;
  bool done = false;
  std::string plain, slashes;
};

const Filter *first_match(const std::vector<std::shared_ptr<const Filter>> &list, CONNECTION_T *conn,
                          PathForms &forms, bool deny, Lookup &lookup) {
  if (list.empty()) return nullptr;
  const PathForms &path = forms.made();
  // Example: "/a%2Fb" differs between the two forms, so each rule is tried on both. "/a/b" gives
  // equal forms and a single pass per rule.
  bool two = path.plain != path.slashes;
  for (const auto &rule : list) {
    bool a = matches(*rule, conn, path.plain, lookup, deny);
    if (!two) {
      if (a) return rule.get();
      continue;
    }
    bool b = matches(*rule, conn, path.slashes, lookup, deny);
    // For the deny list, one matching form is enough to block; an allow rule must hold for both
    // forms.
    if (deny ? (a || b) : (a && b)) return rule.get();
  }
  return nullptr;
}

// The client address for log lines, or an empty string when unknown.
const char *ip_of(const CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : ""; }

}  // namespace

std::string filter_path_normalise(const char *path) { return normalise(path, false); }

// ---- rules -----------------------------------------------------------------

Filter::Filter(const Item &item) : item(std::make_unique<const Item>(item)) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  // The host and file patterns are compiled once per rule and released by the destructor.
  host = reg_compile_rule(f[R_HOST].string_value);
  file = reg_compile_rule(f[R_FILE].string_value);
  destinations = f[R_DESTINATIONS].ip_range_list;
  template_name = f[R_TEMPLATE].string_value;
}

Filter::~Filter() {
  if (host) reg_free(host);
  if (file) reg_free(file);
}

// ---- section ---------------------------------------------------------------

FilterSection::FilterSection() : Section("url-filtering") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_MODE, {FIELD_STRING_SELECT_ONE, FIELD_INT, FIELD_BOOL});
  require_field(-1, G_TEMPLATE, {FIELD_STRING});
  for (int sub : {S_ALLOW, S_DENY}) {
    require_field(sub, R_ENABLED, {FIELD_BOOL});
    require_field(sub, R_COMMENT, {FIELD_STRING});
    require_field(sub, R_GROUPS, {FIELD_STRING_LIST});
    require_field(sub, R_PROFILES, {FIELD_STRING_LIST});
    require_field(sub, R_HOST, {FIELD_STRING});
    require_field(sub, R_FILE, {FIELD_STRING});
    require_field(sub, R_DESTINATIONS, {FIELD_IP_RANGE_LIST});
    require_field(sub, R_TEMPLATE, {FIELD_STRING});
  }
  // The first snapshot is staged before the processor and the command page are registered.
  write_lock();
  update();
  unlock();
  processors.Add(filter_reqcheck, STAGE_REQUEST_CHECK);
  command_pages.Add(filter_page, "filter", PAGE_REQUEST);
}

FilterSection::~FilterSection() {
  processors.Remove(filter_reqcheck);
  command_pages.Remove(filter_page);
}

const SettingsKey<FilterSettings> FilterSection::key;

const Filter &FilterSection::global_policy() {
  // A function-local static: check_show recognises the global policy by this address.
  static const Filter policy;
  return policy;
}

void FilterSection::update() {
  auto s = std::make_shared<FilterSettings>();
  s->on = fields[G_ENABLED].int_value;
  s->template_name = fields[G_TEMPLATE].string_value;
  // load receives the mode together with both item lists and builds the rule lists the checks
  // walk.
  s->load(fields[G_MODE].int_value, subsections[S_ALLOW].items, subsections[S_DENY].items);
  settings_stage(key, std::shared_ptr<const FilterSettings>(std::move(s)));
}

const Filter *FilterSettings::check(CONNECTION_T *conn) const {
  // A disabled section or a bypass flag lets the request pass without any rule being examined.
  if (!on || (conn->tx->bypass & BYPASS_URLFILTER)) return nullptr;
  const HEADER *req = conn->tx->request;
  PathForms path(req ? req->path : nullptr);
  Lookup lookup;
  // path and lookup are captured by reference. Every list that refusing walks therefore reuses the
  // same normalised forms and the same DNS answer.
  return refusing([&](const List &list, bool deny) { return first_match(list, conn, path, deny, lookup); },
                  &FilterSection::global_policy());
}

const Filter *FilterSection::check(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const FilterSettings *s = view.get(key);
  return s ? s->check(conn) : nullptr;
}

bool FilterSection::check_and_block(CONNECTION_T *conn) {
  // The view keeps the snapshot, and with it the returned rule, alive until the refusal is sent.
  SettingsView view(conn->tx.get());
  const FilterSettings *s = view.get(key);
  const Filter *rule = s ? s->check(conn) : nullptr;
  if (!rule) return false;
  const HEADER *req = conn->tx->request;
  putlog(L_FILTER, "[IP:%s] blocked: %s%s", ip_of(conn), log_escaped(req ? req->host : "").c_str(),
         log_escaped(req ? req->path : "").c_str());
  // The page is the rule's own template, else the section's, else "blocked".
  std::string name = !rule->template_name.empty() ? rule->template_name
                     : !s->template_name.empty()  ? s->template_name
                                                  : std::string("blocked");
  refuse_request(conn, name.c_str(), 403, "url-filter", "-", "URL Filter");
  return true;
}

void FilterSection::check_show(CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  std::string title = std::string("URL filter match for ") + (req && req->host ? req->host : "") +
                      (req && req->path ? req->path : "");
  SettingsView view(conn->tx.get());
  const FilterSettings *s = view.get(key);
  const Filter *rule = s ? s->check(conn) : nullptr;
  // A null rule gives "None". The global policy has no item and gives "Global Policy".
  std::string html = filter_match_html(title, rule ? rule->item.get() : nullptr, rule == &global_policy());
  filter_page_send(conn, html);
}

void filter_page(CONNECTION_T *conn) {
  if (filter_section) filter_section->check_show(conn);
}

int filter_reqcheck(CONNECTION_T *conn, Filebuf *) {
  // Requests for the proxy's own interface are never filtered.
  if (!filter_section || isthis_interface_request(conn)) return 0;
  return filter_section->check_and_block(conn) ? 1 : 0;
}

/*
 * Builds the profile rules from the section's items and runs them on a connection. update() turns
 * each item into a Profile, with its patterns compiled once and freed with it, and stages the list
 * as ProfileSettings under key. profiles_update() reads that snapshot through the connection's
 * transaction and tests each enabled rule's conditions in order. A rule that passes adds names to,
 * and removes names from, the transaction's profiles, so later rules see the list as earlier ones
 * left it. After the rules, the filters are told, the log record gets the joined list and the
 * general settings are applied.
 */
#include "settings/profiles/profiles.h"

#include <string.h>
#include <time.h>

#include <algorithm>

#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/regexp/regexp.h"
#include "base/runtime/globals.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/extensions/filter.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "settings/general/general.h"

ProfileSection *profile_section = nullptr;


// Field positions of a profile rule.
enum {
  P_ENABLED,
  P_COMMENT,
  P_LOG,
  P_GROUPS,
  P_PROFILES,
  P_PROTOCOL,
  P_HOST,
  P_FILE,
  P_MIME,
  P_PORTS,
  P_URLCOMMANDS,
  P_PROXYHOST,
  P_REQUEST_HEADER,
  P_RESPONSE_HEADER,
  P_MONTH,
  P_MDAY,
  P_WDAY,
  P_HOUR,
  P_MINUTE,
  P_TIME_MODE,
  P_ADD,
  P_REMOVE,
  P_COUNT
};

// A pattern field left null is treated by profiles_update as no condition; the destructor frees
// only the non-null ones.
Profile::Profile(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[P_ENABLED].int_value;
  comment = f[P_COMMENT].string_value;
  log_changes = f[P_LOG].int_value;
  user_groups = f[P_GROUPS].string_list;
  profiles = f[P_PROFILES].string_list;
  protocol = reg_compile_rule(f[P_PROTOCOL].string_value);
  host = reg_compile_rule(f[P_HOST].string_value);
  file = reg_compile_rule(f[P_FILE].string_value);
  mime = reg_compile_rule(f[P_MIME].string_value);
  ports = f[P_PORTS].port_range_list;
  url_commands = f[P_URLCOMMANDS].string_list;
  proxy_host = reg_compile_rule(f[P_PROXYHOST].string_value);
  request_header = reg_compile_rule(f[P_REQUEST_HEADER].string_value);
  response_header = reg_compile_rule(f[P_RESPONSE_HEADER].string_value);
  // Member pointers in the same order as P_MONTH to P_MINUTE, so field P_MONTH + i fills parts[i].
  tm_part tm_partial::*parts[] = {&tm_partial::month, &tm_partial::mday, &tm_partial::wday,
                                  &tm_partial::hour, &tm_partial::min};
  for (int i = 0; i < 5; i++) {
    const Field &range = f[P_MONTH + i];
    // A range that is not set leaves that part of both bounds as constructed. A set one marks the
    // part present, with its low end in time_lower and its high end in time_upper: hours 8 to 17
    // give hour {true, 8} and {true, 17}.
    if (!range.active) continue;
    time_lower.*parts[i] = tm_part{true, range.int_value};
    time_upper.*parts[i] = tm_part{true, range.int_value2};
  }
  time_mode = f[P_TIME_MODE].int_value;
  add = f[P_ADD].string_list;
  remove = f[P_REMOVE].string_list;
}

// Copying is deleted in the header, so each REGEX here has a single owner and is freed once.
Profile::~Profile() {
  for (REGEX *r : {protocol, host, file, mime, proxy_host, request_header, response_header})
    if (r) reg_free(r);
}

// A non-zero time_mode picks in_alltimerange and zero picks in_absolutetimerange; both take the
// same two bounds.
bool Profile::time_check(const struct tm &now) const {
  return time_mode ? in_alltimerange(now, time_lower, time_upper)
                   : in_absolutetimerange(now, time_lower, time_upper);
}

// Several positions accept more than one field type (the log flag as int or bool, the time mode
// also as a selection); update() then stages settings at construction.
ProfileSection::ProfileSection() : Section("profiles") {
  require_field(0, P_ENABLED, {FIELD_BOOL});
  require_field(0, P_COMMENT, {FIELD_STRING});
  require_field(0, P_LOG, {FIELD_INT, FIELD_BOOL});
  require_field(0, P_GROUPS, {FIELD_STRING_LIST});
  require_field(0, P_PROFILES, {FIELD_STRING_LIST});
  for (int p : {P_PROTOCOL, P_HOST, P_FILE, P_MIME, P_PROXYHOST, P_REQUEST_HEADER, P_RESPONSE_HEADER})
    require_field(0, p, {FIELD_STRING});
  require_field(0, P_PORTS, {FIELD_PORT_RANGE_LIST});
  require_field(0, P_URLCOMMANDS, {FIELD_STRING_LIST});
  for (int p = P_MONTH; p <= P_MINUTE; p++) require_field(0, p, {FIELD_INT_RANGE, FIELD_STRING_RANGE});
  require_field(0, P_TIME_MODE, {FIELD_INT, FIELD_BOOL, FIELD_STRING_SELECT_ONE});
  require_field(0, P_ADD, {FIELD_STRING_LIST});
  require_field(0, P_REMOVE, {FIELD_STRING_LIST});
  update();
}

const SettingsKey<ProfileSettings> ProfileSection::key;

// Each call builds a new settings object instead of changing the one requests may still read; the
// shared_ptr keeps an older snapshot alive until its last holder drops it.
void ProfileSection::update() {
  auto s = std::make_shared<ProfileSettings>();
  for (const auto &item : subsections[0].items) s->rules.push_back(std::make_shared<const Profile>(item));
  settings_stage(key, std::shared_ptr<const ProfileSettings>(std::move(s)));
}

// A rule's pattern tested on the request. Which profiles restrict and
// which open is the configuration's business, not the matcher's: a
// pattern that gives up neither adds nor removes anything, the rule is
// passed over as if it did not match (the profiles stay as the rules
// before it left them), and the error names the rule and the field.
// Whether one of the request's URL commands is named in names.
static bool url_command_named(url_command_t **commands, const StringList &names) {
  // commands is a null-terminated array; a null array means no commands, so a rule that lists
  // commands is skipped.
  if (!commands) return false;
  for (url_command_t **c = commands; *c; c++)
    if (names.has((*c)->name)) return true;
  return false;
}

// Null text is a non-match without a search. Only RegResult::Match counts, so a Failed search is
// logged with the rule's comment, the field and the reason, and then skips the rule like a
// mismatch.
static bool pattern_holds(const Profile &rule, const REGEX *pattern, const char *text, const char *field) {
  if (!text) return false;
  const char *why = nullptr;
  RegResult found = reg_search(pattern, text, strlen(text), &why);
  if (found == RegResult::Failed)
    putlog(L_ERROR | L_PROFILES, "profiles rule \"%s\": the %s pattern gave up at its %s; rule not applied",
           log_escaped(rule.comment.c_str()).c_str(), field, why);
  return found == RegResult::Match;
}

void ProfileSection::profiles_update(CONNECTION_T *conn) {
  // The local time only for a rule that gets as far as its time check.
  struct tm local;
  bool have_local = false;
  // Either header may be null; a pattern condition on a missing header fails the rule. The port
  // condition is tested only when there is a request, so with none it passes.
  const HEADER *request = conn->tx->request;
  const HEADER *response = conn->tx->response;

  SettingsView view(conn->tx.get());
  const ProfileSettings *s = view.get(key);
  // With no settings in the view, the loop runs over this empty list and no rule applies.
  static const std::vector<std::shared_ptr<const Profile>> none;
  for (const auto &rule : s ? s->rules : none) {
    const Profile &p = *rule;
    if (!p.enabled) continue;
    if (!profile_find(conn->tx->user_groups, p.user_groups)) continue;
    if (!profile_find(conn->tx->profiles, p.profiles)) continue;
    if (!p.ports.empty() && request && !p.ports.has(request->port)) continue;
    if (p.mime && !(response && pattern_holds(p, p.mime, response->content_type, "mime"))) continue;
    if (p.request_header && !(request && pattern_holds(p, p.request_header, request->raw_text, "request header")))
      continue;
    if (p.response_header && !(response && pattern_holds(p, p.response_header, response->raw_text, "response header")))
      continue;
    if (p.protocol && !(request && pattern_holds(p, p.protocol, request->scheme, "protocol"))) continue;
    if (p.host && !(request && pattern_holds(p, p.host, request->host, "host"))) continue;
    if (p.file && !(request && pattern_holds(p, p.file, request->path, "file"))) continue;
    if (!p.url_commands.empty() && !url_command_named(url_commands_of(conn), p.url_commands)) continue;
    if (p.proxy_host) {
      // Looked up per rule and only for rules with a proxy host pattern.
      std::string self = proxy_hostname();
      if (!pattern_holds(p, p.proxy_host, self.c_str(), "proxy host")) continue;
    }
    // Read once, at the first rule that passes every other condition, so all later rules test the
    // same moment.
    if (!have_local) {
      local = local_time(time(nullptr));
      have_local = true;
    }
    if (!p.time_check(local)) continue;

    // Empty names and names already present are skipped, so this loop adds no duplicates; only
    // log_changes equal to 1 logs.
    for (const auto &name : p.add) {
      if (name.empty() || conn->tx->profiles.has(name)) continue;
      conn->tx->profiles.push_back(name);
      if (p.log_changes == 1) StringList::show_p("Added", name);
    }
    // Every copy of name is erased. The log line is written whenever log_changes is 1, whether or
    // not the name was present.
    for (const auto &name : p.remove) {
      if (p.log_changes == 1) StringList::show_p("Removed", name);
      auto &list = conn->tx->profiles;
      list.erase(std::remove(list.begin(), list.end(), name), list.end());
    }
  }

  // Runs after all rules, so the filters see the final list.
  filters.profiles_updated(*conn->tx);

  // The extended log's profiles column: the list settled on here.
  if (conn->tx->log) {
    // Profiles a and b give "a,b". Text longer than PROFILES_LOG_MAX (2045) bytes is cut to that
    // length, and an empty list is logged as "-".
    std::string joined = conn->tx->profiles.join(',');
    if (joined.size() > PROFILES_LOG_MAX) joined.resize(PROFILES_LOG_MAX);
    conn->tx->log->profiles = joined.empty() ? "-" : joined;
  }

  // Skipped when there is no general section.
  if (general_section) general_section->set_general_properties(conn);
}

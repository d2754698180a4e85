/*
 * Turns the general section's global options and its ordered rules into a GeneralSettings
 * snapshot, and answers per-connection questions from it. validate refuses bad staged values with
 * a FieldError. update pushes several values (line length, pool limits, stop grace, head waits,
 * Via name, syslog) into their modules before staging the snapshot. Getters read the snapshot
 * through a SettingsView without locking. Rule getters use the first enabled rule matching the
 * connection's groups and profiles, and fall back to fixed defaults when none matches. A General
 * owns its compiled MIME pattern, and the snapshot's shared pointers keep it alive while any view
 * holds it.
 */
#include "settings/general/general.h"

#include <iterator>

#include "base/log/syslog.h"
#include "base/misc/misc.h"
#include "base/regexp/regexp.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"
#include "core/headio/header_io.h"
#include "core/serverpool/serverpool.h"
#include "net/ssl/ssl.h"

GeneralSection *general_section = nullptr;

// Global option positions.
enum {
  G_HOSTNAME,
  G_TMPDIR,
  G_LINELENGTH,
  G_POOLSIZE,
  G_POOLTIMEOUT,
  G_VERIFYSERVERS,
  G_STOPGRACE,
  G_HEADWAITS,
  G_METRICSCLIENTS,
  G_SYSLOG,
  G_SYSLOGSERVER,
  G_SYSLOGFACILITY
};

// RFC 5424 facility codes of the schema's choices, in their order.
constexpr int syslog_facilities[] = {3, 1, 16, 17, 18, 19, 20, 21, 22, 23};

// Rule field positions.
enum {
  R_ENABLED,
  R_COMMENT,
  R_GROUPS,
  R_PROFILES,
  R_CTIMEOUT,
  R_TIMEOUT,
  R_KEEPTIMEOUT,
  R_MAXDBUFFER,
  R_MAXUBUFFER,
  R_BUFFERWAIT,
  R_CPORTS,
  R_ENCODEMIME,
  R_COMPRESSOUT,
  R_COMPRESSIN,
  R_XFORWARDEDFOR,
  R_VIA
};

// Used for all three time-outs when no rule matches a connection; the in-class defaults of General
// are overwritten by the constructor's field values.
constexpr int DEFAULT_TIMEOUT = 60;

// Copies one rule item's fields by position and compiles the encodemime text, so each General owns
// its pattern; copying is deleted so that pointer has one owner.
General::General(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  ctimeout = f[R_CTIMEOUT].int_value;
  timeout = f[R_TIMEOUT].int_value;
  keeptimeout = f[R_KEEPTIMEOUT].int_value;
  maxdbuffer = f[R_MAXDBUFFER].uint_value;
  maxubuffer = f[R_MAXUBUFFER].uint_value;
  bufferwait = f[R_BUFFERWAIT].int_value;
  cportrange = f[R_CPORTS].port_range_list;
  encodemime = reg_compile_rule(f[R_ENCODEMIME].string_value);
  compressout = f[R_COMPRESSOUT].int_value;
  compressin = f[R_COMPRESSIN].int_value;
  xforwardedfor = f[R_XFORWARDEDFOR].int_value;
  via = f[R_VIA].int_value;
}

// Frees the pattern once the last shared pointer to this rule goes, which may be after a newer
// snapshot has replaced the one that built it.
General::~General() {
  if (encodemime) reg_free(encodemime);
}

// Position -1 declares global options and 0 the rule subsection; buffer limits accept either a
// file size or a plain unsigned number.
GeneralSection::GeneralSection() : Section("general") {
  require_field(-1, G_HOSTNAME, {FIELD_STRING});
  require_field(-1, G_TMPDIR, {FIELD_STRING});
  for (int p : {G_LINELENGTH, G_POOLSIZE, G_POOLTIMEOUT}) require_field(-1, p, {FIELD_INT});
  require_field(-1, G_VERIFYSERVERS, {FIELD_BOOL});
  require_field(-1, G_STOPGRACE, {FIELD_INT});
  require_field(-1, G_HEADWAITS, {FIELD_INT});
  require_field(-1, G_METRICSCLIENTS, {FIELD_IP_RANGE_LIST});
  require_field(-1, G_SYSLOG, {FIELD_STRING_SELECT_MANY});
  require_field(-1, G_SYSLOGSERVER, {FIELD_STRING});
  require_field(-1, G_SYSLOGFACILITY, {FIELD_STRING_SELECT_ONE});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_GROUPS, {FIELD_STRING_LIST});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  for (int p : {R_CTIMEOUT, R_TIMEOUT, R_KEEPTIMEOUT, R_BUFFERWAIT}) require_field(0, p, {FIELD_INT});
  for (int p : {R_MAXDBUFFER, R_MAXUBUFFER}) require_field(0, p, {FIELD_FILE_SIZE, FIELD_UINT});
  require_field(0, R_CPORTS, {FIELD_PORT_RANGE_LIST});
  require_field(0, R_ENCODEMIME, {FIELD_STRING});
  for (int p : {R_COMPRESSOUT, R_COMPRESSIN, R_XFORWARDEDFOR, R_VIA}) require_field(0, p, {FIELD_BOOL, FIELD_INT});
  // Stages a snapshot from the schema's defaults at construction, so getters have one before any
  // load.
  update();
}

void GeneralSection::validate(const SectionLoad &staged) {
  const Field &f = staged.fields[G_LINELENGTH];
  // Line length is only refused when the option is enabled; stop grace is refused when negative
  // whatever its state.
  if (f.enabled && f.int_value <= 0) refuse_option(f, "a positive integer");
  const Field &grace = staged.fields[G_STOPGRACE];
  if (grace.int_value < 0) refuse_option(grace, "a number of seconds, 0 or more");
  SyslogTarget target;
  std::string why;
  const Field &receiver = staged.fields[G_SYSLOGSERVER];
  // Uses the same parser as update, so a receiver accepted here is one update can configure.
  if (!syslog_target_parse(receiver.string_value, &target, &why)) {
    FieldError flaw = FieldError::of(receiver, why);
    flaw.section = name;
    throw flaw;
  }
  // A time-out of 0 or below would make every wait endless (poll) or fail
  // every body at once.
  if (staged.items.empty()) return;
  // Rule numbers in the error start at 1: a flaw in the first rule reports rule 1.
  int position = 0;
  for (const Item &item : staged.items[0]) {
    position++;
    for (int p : {R_CTIMEOUT, R_TIMEOUT, R_KEEPTIMEOUT}) {
      const Field &t = item.fields[p];
      // The three time-outs are checked in order, and the first one at 0 or below throws; a rule
      // with ctimeout 30 and timeout 0 is refused on timeout.
      if (t.int_value > 0) continue;
      FieldError flaw;
      flaw.section = name;
      flaw.element = item.subsection;
      flaw.rule = position;
      flaw.rule_comment = item.fields[R_COMMENT].string_value;
      flaw.field = t.name;
      flaw.value = t.string_value;
      flaw.problem = "must be a number of seconds above 0";
      flaw.line = item.line;
      throw flaw;
    }
  }
}

void GeneralSection::update() {
  // A non-positive line length leaves html_line_length at its previous value rather than setting
  // 0.
  if (fields[G_LINELENGTH].int_value > 0) html_line_length = fields[G_LINELENGTH].int_value;
  ssl_verify_server = fields[G_VERIFYSERVERS].int_value != 0;
  serverpool_limits_set(fields[G_POOLSIZE].int_value, fields[G_POOLTIMEOUT].int_value);
  requests_stop_grace_set(fields[G_STOPGRACE].int_value);
  head_wait_cap_set(fields[G_HEADWAITS].int_value);
  // A host name given on the command line wins over the configured one.
  via_name_set(proxyhost[0] ? proxyhost : fields[G_HOSTNAME].string_value);
  SyslogTarget target;
  std::string why;
  // facility is the index of the chosen entry; an index outside syslog_facilities falls back to
  // its first code, 3.
  int facility = fields[G_SYSLOGFACILITY].int_value;
  // A check (--check) beside a running daemon says nothing to its syslog.
  if (!check_only && syslog_target_parse(fields[G_SYSLOGSERVER].string_value, &target, &why))
    syslog_configure(static_cast<unsigned>(fields[G_SYSLOG].int_value), target,
                     facility >= 0 && facility < static_cast<int>(std::size(syslog_facilities))
                         ? syslog_facilities[facility]
                         : syslog_facilities[0]);
  auto s = std::make_shared<GeneralSettings>();
  s->hostname = fields[G_HOSTNAME].string_value;
  s->tmpdir = fields[G_TMPDIR].string_value;
  s->linelength = fields[G_LINELENGTH].int_value;
  s->poolsize = fields[G_POOLSIZE].int_value;
  s->pooltimeout = fields[G_POOLTIMEOUT].int_value;
  s->metrics_clients = fields[G_METRICSCLIENTS].ip_range_list;
  // Rules keep their configured order, and find returns the first match, so order is priority.
  for (const auto &item : subsections[0].items) s->rules.push_back(std::make_shared<const General>(item));
  settings_stage(key, std::shared_ptr<const GeneralSettings>(std::move(s)));
}

const SettingsKey<GeneralSettings> GeneralSection::key;

// Both the group list and the profile list must match; disabled rules are skipped however well
// they match.
const General *GeneralSettings::find(const CONNECTION_T *conn) const {
  for (const auto &g : rules)
    if (g->enabled && profile_find(conn->tx->user_groups, g->user_groups) &&
        profile_find(conn->tx->profiles, g->profiles))
      return g.get();
  return nullptr;
}

// Every getter reads the snapshot: no lock, and a request sees one version
// of the section from its start to its end.
static const General *rule_of(const SettingsView &view, const CONNECTION_T *conn) {
  // Null when no snapshot is staged or no rule matches, which sends every rule getter to its
  // fallback.
  const GeneralSettings *s = view.get(GeneralSection::key);
  return s ? s->find(conn) : nullptr;
}

std::string GeneralSection::hostname_get() {
  // Global getters pass nullptr, while rule getters pass the connection's transaction to the view.
  SettingsView view(nullptr);
  const GeneralSettings *s = view.get(key);
  return s ? s->hostname : "";
}

bool GeneralSection::metrics_client(const std::string &address) {
  SettingsView view(nullptr);
  const GeneralSettings *s = view.get(key);
  if (!s) return false;
  // An empty list names nobody here (an empty range list elsewhere means
  // every address).
  if (s->metrics_clients.empty()) return false;
  // An address the list cannot parse raises ConfigError and is treated as not a metrics client.
  try {
    return s->metrics_clients.has(address);
  } catch (const ConfigError &) {
    return false;
  }
}

std::string proxy_hostname() {
  // proxyhost comes from the command line; before general_section exists the answer is an empty
  // string.
  if (proxyhost[0]) return proxyhost;
  return general_section ? general_section->hostname_get() : "";
}

std::string GeneralSection::tmpdir_get() {
  SettingsView view(nullptr);
  const GeneralSettings *s = view.get(key);
  return s ? s->tmpdir : "";
}

// Each global number reads 0 until a snapshot is staged.
#define GLOBAL_INT_GETTER(fn, member)       \
  int GeneralSection::fn() {                \
    SettingsView view(nullptr);             \
    const GeneralSettings *s = view.get(key); \
    return s ? s->member : 0;               \
  }
GLOBAL_INT_GETTER(linelength_get, linelength)
GLOBAL_INT_GETTER(poolsize_get, poolsize)
GLOBAL_INT_GETTER(pooltimeout_get, pooltimeout)

// A rule value, or the default when no rule matches.
#define RULE_GETTER(type, fn, member, fallback) \
  type GeneralSection::fn(CONNECTION_T *conn) { \
    SettingsView view(conn->tx.get());          \
    const General *g = rule_of(view, conn);     \
    return g ? g->member : (fallback);          \
  }
RULE_GETTER(unsigned int, maxdbuffer_get, maxdbuffer, 0)
RULE_GETTER(unsigned int, maxubuffer_get, maxubuffer, 0)
RULE_GETTER(int, bufferwait_get, bufferwait, 0)
RULE_GETTER(int, compressout_get, compressout, 0)
RULE_GETTER(int, compressin_get, compressin, 0)
RULE_GETTER(int, xforwardedfor_get, xforwardedfor, 0)
RULE_GETTER(int, via_get, via, 0)

int GeneralSection::ctimeout_get(CONNECTION_T *conn) {
  // The chosen value is also stored in the connection, so later code can read conn->ctimeout
  // without asking again.
  SettingsView view(conn->tx.get());
  const General *g = rule_of(view, conn);
  conn->ctimeout = g ? g->ctimeout : DEFAULT_TIMEOUT;
  return conn->ctimeout;
}

int GeneralSection::timeout_get(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const General *g = rule_of(view, conn);
  conn->timeout = g ? g->timeout : DEFAULT_TIMEOUT;
  return conn->timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const General *g = rule_of(view, conn);
  conn->keeptimeout = g ? g->keeptimeout : DEFAULT_TIMEOUT;
  return conn->keeptimeout;
}

bool GeneralSection::cportrange_check(CONNECTION_T *conn, int port) {
  SettingsView view(conn->tx.get());
  const General *g = rule_of(view, conn);
  // Without a rule only HTTPS may be tunnelled: an open CONNECT would let
  // any client relay mail or reach internal services. Rules open more.
  return g ? g->cportrange.has(port) : port == 443;
}

bool GeneralSection::encodemime_check(CONNECTION_T *conn, const char *mime) {
  SettingsView view(conn->tx.get());
  const General *g = rule_of(view, conn);
  // reg_exec returns 0 on a match; no rule, no pattern or a null mime all give false.
  return g && g->encodemime && mime && reg_exec(g->encodemime, mime) == 0;
}

// Looks the rule up once for all three time-outs; with no matching rule they become 60, 60 and 60,
// and the return is 60.
int GeneralSection::set_general_properties(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const General *g = rule_of(view, conn);
  conn->ctimeout = g ? g->ctimeout : DEFAULT_TIMEOUT;
  conn->timeout = g ? g->timeout : DEFAULT_TIMEOUT;
  conn->keeptimeout = g ? g->keeptimeout : DEFAULT_TIMEOUT;
  return conn->ctimeout;
}

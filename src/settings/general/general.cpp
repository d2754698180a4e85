#include "settings/general/general.h"

#include "base/misc/misc.h"
#include "base/regexp/regexp.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"
#include "core/headio/header_io.h"
#include "core/serverpool/serverpool.h"
#include "net/ssl/ssl.h"

GeneralSection *general_section = nullptr;

// Global option positions.
enum { G_HOSTNAME, G_TMPDIR, G_LINELENGTH, G_POOLSIZE, G_POOLTIMEOUT, G_VERIFYSERVERS, G_STOPGRACE, G_HEADWAITS, G_METRICSCLIENTS };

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

constexpr int DEFAULT_TIMEOUT = 60;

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

General::~General() {
  if (encodemime) reg_free(encodemime);
}

GeneralSection::GeneralSection() : Section("general") {
  require_field(-1, G_HOSTNAME, {FIELD_STRING});
  require_field(-1, G_TMPDIR, {FIELD_STRING});
  for (int p : {G_LINELENGTH, G_POOLSIZE, G_POOLTIMEOUT}) require_field(-1, p, {FIELD_INT});
  require_field(-1, G_VERIFYSERVERS, {FIELD_BOOL});
  require_field(-1, G_STOPGRACE, {FIELD_INT});
  require_field(-1, G_HEADWAITS, {FIELD_INT});
  require_field(-1, G_METRICSCLIENTS, {FIELD_IP_RANGE_LIST});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_GROUPS, {FIELD_STRING_LIST});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  for (int p : {R_CTIMEOUT, R_TIMEOUT, R_KEEPTIMEOUT, R_BUFFERWAIT}) require_field(0, p, {FIELD_INT});
  for (int p : {R_MAXDBUFFER, R_MAXUBUFFER}) require_field(0, p, {FIELD_FILE_SIZE, FIELD_UINT});
  require_field(0, R_CPORTS, {FIELD_PORT_RANGE_LIST});
  require_field(0, R_ENCODEMIME, {FIELD_STRING});
  for (int p : {R_COMPRESSOUT, R_COMPRESSIN, R_XFORWARDEDFOR, R_VIA}) require_field(0, p, {FIELD_BOOL, FIELD_INT});
  update();
}

void GeneralSection::validate(const SectionLoad &staged) {
  const Field &f = staged.fields[G_LINELENGTH];
  if (f.enabled && f.int_value <= 0) refuse_option(f, "a positive integer");
  const Field &grace = staged.fields[G_STOPGRACE];
  if (grace.int_value < 0) refuse_option(grace, "a number of seconds, 0 or more");
  // A time-out of 0 or below would make every wait endless (poll) or fail
  // every body at once.
  if (staged.items.empty()) return;
  int position = 0;
  for (const Item &item : staged.items[0]) {
    position++;
    for (int p : {R_CTIMEOUT, R_TIMEOUT, R_KEEPTIMEOUT}) {
      const Field &t = item.fields[p];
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
  if (fields[G_LINELENGTH].int_value > 0) html_line_length = fields[G_LINELENGTH].int_value;
  ssl_verify_server = fields[G_VERIFYSERVERS].int_value != 0;
  serverpool_limits_set(fields[G_POOLSIZE].int_value, fields[G_POOLTIMEOUT].int_value);
  requests_stop_grace_set(fields[G_STOPGRACE].int_value);
  head_wait_cap_set(fields[G_HEADWAITS].int_value);
  via_name_set(proxyhost[0] ? proxyhost : fields[G_HOSTNAME].string_value);
  rules.clear();
  for (const auto &item : subsections[0].items) rules.push_back(std::make_unique<General>(item));
}

const General *GeneralSection::find(const CONNECTION_T *conn) const {
  for (const auto &g : rules)
    if (g->enabled && profile_find(conn->tx->user_groups, g->user_groups) &&
        profile_find(conn->tx->profiles, g->profiles))
      return g.get();
  return nullptr;
}

std::string GeneralSection::hostname_get() {
  read_lock();
  std::string v = fields[G_HOSTNAME].string_value;
  unlock();
  return v;
}

bool GeneralSection::metrics_client(const std::string &address) {
  read_lock();
  bool allowed = false;
  const IpRangeList &list = fields[G_METRICSCLIENTS].ip_range_list;
  // An empty list names nobody here (an empty range list elsewhere means
  // every address).
  if (!list.empty()) {
    try {
      allowed = list.has(address);
    } catch (const ConfigError &) {
      allowed = false;
    }
  }
  unlock();
  return allowed;
}

std::string proxy_hostname() {
  if (proxyhost[0]) return proxyhost;
  return general_section ? general_section->hostname_get() : "";
}

std::string GeneralSection::tmpdir_get() {
  read_lock();
  std::string v = fields[G_TMPDIR].string_value;
  unlock();
  return v;
}

// The fields are replaced as a whole by a load, so options are read under
// the lock rather than through a kept pointer.
#define GLOBAL_INT_GETTER(fn, pos)     \
  int GeneralSection::fn() {           \
    read_lock();                       \
    int v = fields[pos].int_value;     \
    unlock();                          \
    return v;                          \
  }
GLOBAL_INT_GETTER(linelength_get, G_LINELENGTH)
GLOBAL_INT_GETTER(poolsize_get, G_POOLSIZE)
GLOBAL_INT_GETTER(pooltimeout_get, G_POOLTIMEOUT)

// A rule value, or the default when no rule matches.
#define RULE_GETTER(type, fn, member, fallback) \
  type GeneralSection::fn(CONNECTION_T *conn) { \
    read_lock();                                \
    const General *g = find(conn);              \
    type v = g ? g->member : (fallback);        \
    unlock();                                   \
    return v;                                   \
  }
RULE_GETTER(unsigned int, maxdbuffer_get, maxdbuffer, 0)
RULE_GETTER(unsigned int, maxubuffer_get, maxubuffer, 0)
RULE_GETTER(int, bufferwait_get, bufferwait, 0)
RULE_GETTER(int, compressout_get, compressout, 0)
RULE_GETTER(int, compressin_get, compressin, 0)
RULE_GETTER(int, xforwardedfor_get, xforwardedfor, 0)
RULE_GETTER(int, via_get, via, 0)

int GeneralSection::ctimeout_get(CONNECTION_T *conn) {
  read_lock();
  const General *g = find(conn);
  conn->ctimeout = g ? g->ctimeout : DEFAULT_TIMEOUT;
  unlock();
  return conn->ctimeout;
}

int GeneralSection::timeout_get(CONNECTION_T *conn) {
  read_lock();
  const General *g = find(conn);
  conn->timeout = g ? g->timeout : DEFAULT_TIMEOUT;
  unlock();
  return conn->timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T *conn) {
  read_lock();
  const General *g = find(conn);
  conn->keeptimeout = g ? g->keeptimeout : DEFAULT_TIMEOUT;
  unlock();
  return conn->keeptimeout;
}

bool GeneralSection::cportrange_check(CONNECTION_T *conn, int port) {
  read_lock();
  const General *g = find(conn);
  // Without a rule only HTTPS may be tunnelled: an open CONNECT would let
  // any client relay mail or reach internal services. Rules open more.
  bool ok = g ? g->cportrange.has(port) : port == 443;
  unlock();
  return ok;
}

bool GeneralSection::encodemime_check(CONNECTION_T *conn, const char *mime) {
  read_lock();
  const General *g = find(conn);
  bool ok = g && g->encodemime && mime && reg_exec(g->encodemime, mime) == 0;
  unlock();
  return ok;
}

int GeneralSection::set_general_properties(CONNECTION_T *conn) {
  read_lock();
  const General *g = find(conn);
  conn->ctimeout = g ? g->ctimeout : DEFAULT_TIMEOUT;
  conn->timeout = g ? g->timeout : DEFAULT_TIMEOUT;
  conn->keeptimeout = g ? g->keeptimeout : DEFAULT_TIMEOUT;
  unlock();
  return conn->ctimeout;
}

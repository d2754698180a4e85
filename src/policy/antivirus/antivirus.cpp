#include "policy/antivirus/antivirus.h"

#include <unistd.h>

#include <initializer_list>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/runtime/globals.h"
#include "base/timers/timers.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/request/request.h"
#include "core/extensions/extensions.h"
#include "http/protocol/protocol.h"
#include "services/cache/cache.h"
#include "settings/general/general.h"
#include "settings/templates/templates.h"

[[maybe_unused]] static constexpr const char *KV_MODULE = "src/policy/antivirus";

ClamAVSection *clamav_section = nullptr;
FProtSection *fprot_section = nullptr;
KasperskySection *kaspersky_section = nullptr;
SophieSection *sophie_section = nullptr;

// Idle clamd sessions are swept this often: well inside the pool's own
// lifetime, so that clamd never sees a session idle long enough to close it.
static constexpr int CLAMD_CLEAN_INTERVAL = CLAMD_POOL_TTL / 2;

static const char *url_of(const CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  return req && req->url ? req->url : "";
}

// What the scanners said about the body of this request, kept in a
// connection slot until the request is done: a cache entry is marked clean
// only when every scan of it found it clean, whichever scanner came first.
namespace {

struct ScanRecord {
  bool clean = false;    // a scanner found the whole body clean
  bool unclean = false;  // one found a virus, or could not scan it
};

int scan_slot = -1;
int sections_alive = 0;

ScanRecord *scan_record(CONNECTION_T *conn) {
  auto *r = static_cast<ScanRecord *>(connection_slot(conn, scan_slot));
  if (!r) {
    r = new ScanRecord;
    connection_slot_set(conn, scan_slot, r);
  }
  return r;
}

// A response too large to hold: every section that applies takes it as a
// failed scan; the first whose failure option refuses answers.
int scan_unbuffered(CONNECTION_T *conn) {
  for (AntivirusSection *s : std::initializer_list<AntivirusSection *>{clamav_section, fprot_section,
                                                                       kaspersky_section, sophie_section})
    if (s && s->check_and_block(conn, nullptr, AntivirusSection::Body::TooLarge) == 1) return 1;
  return 0;
}

// The request is done: the entry it stored or served was found clean, so
// its later hits are not scanned again.
int scan_record_commit(CONNECTION_T *conn) {
  auto *r = static_cast<ScanRecord *>(connection_slot(conn, scan_slot));
  if (!r) return 0;
  if (r->clean && !r->unclean) cache_mark_scanned(conn);
  connection_slot_clear(conn, scan_slot);
  return 0;
}

}  // namespace

// One place in the settings snapshot per section.
static const SettingsKey<AntivirusSettings> clamav_key, fprot_key, kaspersky_key, sophie_key;

AntivirusSection::AntivirusSection(const char *name, const char *scanner, const char *log_filter,
                                   const SettingsKey<AntivirusSettings> &key)
    : Section(name), scanner_(scanner), log_filter_(log_filter), key_(key) {
  if (scan_slot < 0) scan_slot = connection_slot_register([](void *r) { delete static_cast<ScanRecord *>(r); });
  if (sections_alive++ == 0) {
    head_checks.Add(scan_record_commit, HEAD_REQUEST_DONE);
    head_checks.Add(scan_unbuffered, HEAD_RESPONSE_UNBUFFERED);
  }
}

AntivirusSection::~AntivirusSection() {
  if (--sections_alive == 0) {
    head_checks.Remove(scan_record_commit);
    head_checks.Remove(scan_unbuffered);
  }
}

// The body the request serves from the cache was found clean before.
static bool already_scanned(CONNECTION_T *conn, const char *scanner) {
  if (!cache_scanned_clean(conn)) return false;
  putlog(L_DEBUG | L_ANTIVIRUS, "%s: cached file already checked for viruses", scanner);
  return true;
}

// What a section reads before it staged any settings: off.
static const AntivirusSettings no_settings;

const AntivirusSettings &AntivirusSection::settings_of(const SettingsView &view) const {
  const AntivirusSettings *s = view.get(key_);
  return s ? *s : no_settings;
}

std::shared_ptr<const AntivirusSettings> AntivirusSection::settings() {
  SettingsRef snapshot = settings_current();
  const AntivirusSettings *s = snapshot->get(key_);
  if (!s) return std::make_shared<const AntivirusSettings>();
  // The part, owning the whole snapshot.
  return std::shared_ptr<const AntivirusSettings>(snapshot, s);
}

void AntivirusSection::rules_read(AntivirusSettings &s, int groups_at, int profiles_at) {
  s.rules.clear();
  if (subsections.empty()) return;
  for (const Item &item : subsections[0].items) {
    const FieldVector &f = item.fields;
    AntivirusRule r;
    r.enabled = f[0].int_value;
    r.comment = f[1].string_value;
    if (groups_at >= 0) r.user_groups = f[groups_at].string_list;
    r.profiles = f[profiles_at].string_list;
    r.template_name = f[profiles_at + 1].string_value;
    s.rules.push_back(std::move(r));
  }
}

long AntivirusSection::group_read(int position) {
  long gid = scan_group_lookup(fields[position].string_value);
  return gid < 0 ? -1 : gid;
}

void AntivirusSection::group_validate(const SectionLoad &staged, int position) {
  const Field &f = staged.fields[position];
  if (f.enabled && scan_group_lookup(f.string_value) == -2) refuse_option(f, "the name of a group of this machine");
}

const AntivirusRule *AntivirusSection::find(const AntivirusSettings &s, const CONNECTION_T *conn) const {
  if (!s.on || (conn->tx->bypass & BYPASS_ANTIVIRUS)) return nullptr;
  for (const AntivirusRule &r : s.rules) {
    if (!r.enabled) continue;
    if (!profile_find(conn->tx->user_groups, r.user_groups) || !profile_find(conn->tx->profiles, r.profiles)) continue;
    return &r;
  }
  return nullptr;
}

bool AntivirusSection::check_match(CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  if (req && is_interface_host(req->host)) return false;
  SettingsView view(conn->tx.get());
  return find(settings_of(view), conn) != nullptr && !already_scanned(conn, scanner_);
}

int AntivirusSection::check_and_block(CONNECTION_T *conn, Filebuf *body, Body held) {
  if (!body && held == Body::Whole) return 0;
  const HEADER *req = conn->tx->request;
  if (req && is_interface_host(req->host)) return 0;
  // The snapshot keeps the rules alive with no lock held while the daemon
  // is asked: a reload never waits for a scanner.
  SettingsView view(conn->tx.get());
  const AntivirusSettings *s = &settings_of(view);
  const AntivirusRule *rule = find(*s, conn);
  if (!rule || already_scanned(conn, scanner_)) return 0;
  ScanVerdict v;
  if (held == Body::Whole)
    v = scan(*s, *rule, *body);
  else
    v.reason = "response above the download buffer, not scanned";
  ScanRecord *record = scan_record(conn);
  if (v.result == SCAN_CLEAN) {
    record->clean = true;
    return 0;
  }
  record->unclean = true;
  std::string page;
  if (v.result == SCAN_INFECTED) {
    if (v.virus.empty()) v.virus = "unknown";
    putlog(L_ANTIVIRUS, "%s: detected %s virus in %s", scanner_, log_escaped(v.virus.c_str()).c_str(),
           log_escaped(url_of(conn)).c_str());
    page = !rule->template_name.empty() ? rule->template_name : !s->template_name.empty() ? s->template_name : "virus";
    conn->tx->variables["VIRUSNAME"] = v.virus;
    conn->tx->variables["AVSCANNER"] = scanner_;
  } else {
    if (s->on_failure == SCAN_FAILURE_DELIVER) {
      putlog(L_WARN | L_ANTIVIRUS, "%s: scan failed (%s): %s delivered unscanned", scanner_, v.reason.c_str(),
             log_escaped(url_of(conn)).c_str());
      return 0;
    }
    putlog(L_WARN | L_ANTIVIRUS, "%s: scan failed (%s): %s refused", scanner_, v.reason.c_str(),
           log_escaped(url_of(conn)).c_str());
    page = "scanfailed";
    conn->tx->variables["AVSCANNER"] = scanner_;
  }
  bool infected = v.result == SCAN_INFECTED;
  refuse_request(conn, page.c_str(), 403, log_filter_, infected ? v.virus : std::string("scan_failed"), "Antivirus",
                 infected ? v.virus : v.reason);
  conn->keepalive_server = 0;
  return 1;
}

ScanVerdict AntivirusSection::scan_file(
    const AntivirusSettings &s, const Filebuf &body,
    ScanVerdict (*scanner)(const AntivirusSettings &, const AntivirusRule &, const std::string &),
    const AntivirusRule &rule) {
  std::string dir = general_section ? general_section->tmpdir_get() : "/tmp";
  std::string path = scan_tempfile_write(dir, body.data(), body.size(), static_cast<gid_t>(s.gid));
  if (path.empty()) {
    putlog(L_ANTIVIRUS, "error checking file for viruses");
    ScanVerdict v;
    v.reason = "no temporary file";
    return v;
  }
  ScanVerdict v = scanner(s, rule, path);
  unlink(path.c_str());
  return v;
}

// ---- ClamAV ---------------------------------------------------------------------

enum { CLAM_ENABLED, CLAM_ADDRESS, CLAM_PORT, CLAM_TEMPLATE, CLAM_FAILURE };

static int clamav_buffcheck(CONNECTION_T *conn, Filebuf *) { return clamav_section && clamav_section->check_match(conn); }
static int clamav_respcheck(CONNECTION_T *conn, Filebuf *body) {
  return clamav_section ? clamav_section->check_and_block(conn, body) : 0;
}

void clamav_pool_cleanup(void *) {
  bool off = true;
  if (clamav_section) off = !clamav_section->settings()->on;
  clamavpool.Clean(off);
}

static int clamav_configure(void *, void *) {
  if (global && global->timers) timers_add(global->timers, CLAMD_CLEAN_INTERVAL, 1, clamav_pool_cleanup, nullptr);
  return 0;
}

ClamAVSection::ClamAVSection() : AntivirusSection("clamav", "ClamAV", "ClamAV", clamav_key) {
  require_field(-1, CLAM_ENABLED, {FIELD_BOOL});
  require_field(-1, CLAM_ADDRESS, {FIELD_STRING});
  require_field(-1, CLAM_PORT, {FIELD_INT});
  require_field(-1, CLAM_TEMPLATE, {FIELD_STRING});
  require_field(-1, CLAM_FAILURE, {FIELD_STRING_SELECT_ONE});
  require_field(0, 0, {FIELD_BOOL});
  require_field(0, 1, {FIELD_STRING});
  require_field(0, 2, {FIELD_STRING_LIST});
  require_field(0, 3, {FIELD_STRING_LIST});
  require_field(0, 4, {FIELD_STRING});
  write_lock();
  update();
  unlock();
  processors.Add(clamav_buffcheck, STAGE_BUFFER_CHECK);
  processors.Add(clamav_respcheck, STAGE_RESPONSE_CHECK);
  hooks.Add(clamav_configure, HOOK_CONFIGURE);
}

ClamAVSection::~ClamAVSection() {
  processors.Remove(clamav_buffcheck);
  processors.Remove(clamav_respcheck);
  hooks.Remove(clamav_configure);
}

void ClamAVSection::update() {
  auto s = std::make_shared<AntivirusSettings>();
  s->on = fields[CLAM_ENABLED].int_value != 0;
  s->address = fields[CLAM_ADDRESS].string_value;
  s->port = fields[CLAM_PORT].int_value;
  s->template_name = fields[CLAM_TEMPLATE].string_value;
  s->on_failure = fields[CLAM_FAILURE].int_value;
  rules_read(*s, 2, 3);
  publish(std::move(s));
}

ScanVerdict ClamAVSection::scan(const AntivirusSettings &s, const AntivirusRule &, const Filebuf &body) {
  // A tenth of the workers may keep a session open.
  size_t limit = MAXTHREADS / 10 > 0 ? static_cast<size_t>(MAXTHREADS / 10) : 0;
  ScanVerdict v = clamd_scan(body.data(), body.size(), s.address, s.port, limit);
  if (v.result == SCAN_CLEAN) putlog(L_DEBUG | L_ANTIVIRUS, "ClamAV: no viruses found");
  return v;
}

// ---- F-Prot ---------------------------------------------------------------------

enum { FP_ENABLED, FP_TEMPLATE, FP_PORT, FP_GROUP, FP_FAILURE };

static int fprot_buffcheck(CONNECTION_T *conn, Filebuf *) { return fprot_section && fprot_section->check_match(conn); }
static int fprot_respcheck(CONNECTION_T *conn, Filebuf *body) {
  return fprot_section ? fprot_section->check_and_block(conn, body) : 0;
}

FProtSection::FProtSection() : AntivirusSection("fprot", "F-Prot", "f-prot", fprot_key) {
  require_field(-1, FP_ENABLED, {FIELD_BOOL});
  require_field(-1, FP_TEMPLATE, {FIELD_STRING});
  require_field(-1, FP_PORT, {FIELD_INT});
  require_field(-1, FP_GROUP, {FIELD_STRING});
  require_field(-1, FP_FAILURE, {FIELD_STRING_SELECT_ONE});
  require_field(0, 0, {FIELD_BOOL});
  require_field(0, 1, {FIELD_STRING});
  require_field(0, 2, {FIELD_STRING_LIST});
  require_field(0, 3, {FIELD_STRING});
  require_field(0, 4, {FIELD_INT});
  require_field(0, 5, {FIELD_STRING_SELECT_MANY});
  write_lock();
  update();
  unlock();
  processors.Add(fprot_buffcheck, STAGE_BUFFER_CHECK);
  processors.Add(fprot_respcheck, STAGE_RESPONSE_CHECK);
}

FProtSection::~FProtSection() {
  processors.Remove(fprot_buffcheck);
  processors.Remove(fprot_respcheck);
}

void FProtSection::update() {
  auto s = std::make_shared<AntivirusSettings>();
  s->on = fields[FP_ENABLED].int_value != 0;
  s->template_name = fields[FP_TEMPLATE].string_value;
  s->port = fields[FP_PORT].int_value;
  s->gid = group_read(FP_GROUP);
  s->on_failure = fields[FP_FAILURE].int_value;
  rules_read(*s, -1, 2);
  for (size_t i = 0; i < s->rules.size(); i++) {
    const FieldVector &f = subsections[0].items[i].fields;
    s->rules[i].archive_depth = f[4].int_value;
    s->rules[i].options = static_cast<unsigned>(f[5].int_value);
  }
  publish(std::move(s));
}

void FProtSection::validate(const SectionLoad &staged) { group_validate(staged, FP_GROUP); }

static ScanVerdict fprot_file(const AntivirusSettings &s, const AntivirusRule &rule, const std::string &path) {
  ScanVerdict v = fprot_scan(path, s.port, fprot_options(rule.options, rule.archive_depth));
  if (v.result == SCAN_CLEAN) putlog(L_ANTIVIRUS, "no viruses detected by F-Prot");
  if (v.result == SCAN_INFECTED) {
    if (v.virus.empty())
      putlog(L_ANTIVIRUS, "detected unknown virus with F-Prot");
    else
      putlog(L_ANTIVIRUS, "detected %s virus with F-Prot", log_escaped(v.virus.c_str()).c_str());
  }
  return v;
}

ScanVerdict FProtSection::scan(const AntivirusSettings &s, const AntivirusRule &rule, const Filebuf &body) {
  return scan_file(s, body, fprot_file, rule);
}

// ---- Kaspersky ------------------------------------------------------------------

enum { KAV_ENABLED, KAV_TEMPLATE, KAV_SOCKET, KAV_GROUP, KAV_FAILURE };

static int kaspersky_buffcheck(CONNECTION_T *conn, Filebuf *) {
  return kaspersky_section && kaspersky_section->check_match(conn);
}
static int kaspersky_respcheck(CONNECTION_T *conn, Filebuf *body) {
  return kaspersky_section ? kaspersky_section->check_and_block(conn, body) : 0;
}

KasperskySection::KasperskySection() : AntivirusSection("kaspersky", "Kaspersky", "Kaspersky", kaspersky_key) {
  require_field(-1, KAV_ENABLED, {FIELD_BOOL});
  require_field(-1, KAV_TEMPLATE, {FIELD_STRING});
  require_field(-1, KAV_SOCKET, {FIELD_STRING});
  require_field(-1, KAV_GROUP, {FIELD_STRING});
  require_field(-1, KAV_FAILURE, {FIELD_STRING_SELECT_ONE});
  require_field(0, 0, {FIELD_BOOL});
  require_field(0, 1, {FIELD_STRING});
  require_field(0, 2, {FIELD_STRING_LIST});
  require_field(0, 3, {FIELD_STRING});
  write_lock();
  update();
  unlock();
  processors.Add(kaspersky_buffcheck, STAGE_BUFFER_CHECK);
  processors.Add(kaspersky_respcheck, STAGE_RESPONSE_CHECK);
}

KasperskySection::~KasperskySection() {
  processors.Remove(kaspersky_buffcheck);
  processors.Remove(kaspersky_respcheck);
}

void KasperskySection::update() {
  auto s = std::make_shared<AntivirusSettings>();
  s->on = fields[KAV_ENABLED].int_value != 0;
  s->template_name = fields[KAV_TEMPLATE].string_value;
  s->socket_path = fields[KAV_SOCKET].string_value;
  s->gid = group_read(KAV_GROUP);
  s->on_failure = fields[KAV_FAILURE].int_value;
  rules_read(*s, -1, 2);
  publish(std::move(s));
}

void KasperskySection::validate(const SectionLoad &staged) { group_validate(staged, KAV_GROUP); }

static ScanVerdict kaspersky_file(const AntivirusSettings &s, const AntivirusRule &, const std::string &path) {
  ScanVerdict v = kaspersky_scan(s.socket_path, path);
  if (v.result == SCAN_CLEAN) putlog(L_ANTIVIRUS, "no viruses detected by Kaspersky");
  if (v.result == SCAN_INFECTED)
    putlog(L_ANTIVIRUS, "detected %s virus with Kaspersky", log_escaped(v.virus.c_str()).c_str());
  return v;
}

ScanVerdict KasperskySection::scan(const AntivirusSettings &s, const AntivirusRule &rule, const Filebuf &body) {
  return scan_file(s, body, kaspersky_file, rule);
}

// ---- Sophie ---------------------------------------------------------------------

enum { SO_ENABLED, SO_SOCKET, SO_HOST, SO_PORT, SO_TEMPLATE, SO_GROUP, SO_FAILURE };

static int sophie_buffcheck(CONNECTION_T *conn, Filebuf *) { return sophie_section && sophie_section->check_match(conn); }
static int sophie_respcheck(CONNECTION_T *conn, Filebuf *body) {
  return sophie_section ? sophie_section->check_and_block(conn, body) : 0;
}

SophieSection::SophieSection() : AntivirusSection("sophie", "Sophie", "Sophie", sophie_key) {
  require_field(-1, SO_ENABLED, {FIELD_BOOL});
  require_field(-1, SO_SOCKET, {FIELD_STRING});
  require_field(-1, SO_HOST, {FIELD_STRING});
  require_field(-1, SO_PORT, {FIELD_INT});
  require_field(-1, SO_TEMPLATE, {FIELD_STRING});
  require_field(-1, SO_GROUP, {FIELD_STRING});
  require_field(-1, SO_FAILURE, {FIELD_STRING_SELECT_ONE});
  require_field(0, 0, {FIELD_BOOL});
  require_field(0, 1, {FIELD_STRING});
  require_field(0, 2, {FIELD_STRING_LIST});
  require_field(0, 3, {FIELD_STRING});
  write_lock();
  update();
  unlock();
  processors.Add(sophie_buffcheck, STAGE_BUFFER_CHECK);
  processors.Add(sophie_respcheck, STAGE_RESPONSE_CHECK);
}

SophieSection::~SophieSection() {
  processors.Remove(sophie_buffcheck);
  processors.Remove(sophie_respcheck);
}

void SophieSection::update() {
  auto s = std::make_shared<AntivirusSettings>();
  s->on = fields[SO_ENABLED].int_value != 0;
  s->socket_path = fields[SO_SOCKET].string_value;
  s->address = fields[SO_HOST].string_value;
  s->port = fields[SO_PORT].int_value;
  s->template_name = fields[SO_TEMPLATE].string_value;
  s->gid = group_read(SO_GROUP);
  s->on_failure = fields[SO_FAILURE].int_value;
  rules_read(*s, -1, 2);
  publish(std::move(s));
}

void SophieSection::validate(const SectionLoad &staged) { group_validate(staged, SO_GROUP); }

static ScanVerdict sophie_file(const AntivirusSettings &s, const AntivirusRule &, const std::string &path) {
  ScanVerdict v = sophie_scan(s.socket_path, s.address, s.port, path);
  if (v.result == SCAN_INFECTED)
    putlog(L_ANTIVIRUS, "detected %s virus with Sophie", log_escaped(v.virus.c_str()).c_str());
  return v;
}

ScanVerdict SophieSection::scan(const AntivirusSettings &s, const AntivirusRule &rule, const Filebuf &body) {
  return scan_file(s, body, sophie_file, rule);
}

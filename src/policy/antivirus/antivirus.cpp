#include "policy/antivirus/antivirus.h"

#include <unistd.h>

#include <array>
#include <cassert>
#include <cstddef>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/runtime/globals.h"
#include "base/timers/timers.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/request/request.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "http/protocol/protocol.h"
#include "services/cache/cache.h"
#include "settings/general/general.h"
#include "settings/templates/templates.h"

[[maybe_unused]] static constexpr const char *KV_MODULE = "src/policy/antivirus";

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

constexpr size_t SCANNERS = static_cast<size_t>(Scanner::Count);
// The built section of each scanner, in table order.
std::array<AntivirusSection *, SCANNERS> instances{};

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
  for (AntivirusSection *s : instances)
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


// ---- the scanner table ------------------------------------------------------

namespace {

// An option of a section, by what it sets; its place in the row is its
// position in the schema.
enum class Option : uint8_t { Enabled, Template, Address, Port, Socket, Group, Failure };
// A field of a section's rules, likewise.
enum class RuleField : uint8_t { Enabled, Comment, UserGroups, Profiles, Template, ArchiveDepth, Options };

// How the body reaches the daemon.
enum class Delivery : uint8_t {
  Stream,  // the body itself
  File,    // a temporary file that only the configured group may read
};

// The lines a daemon's verdict is logged with, before the section's own
// line for a virus or a failure.
enum class VerdictLog : uint8_t {
  CleanDebug,    // "<scanner>: no viruses found", at debug level
  Each,          // "no viruses detected by <scanner>", "detected <virus> virus with <scanner>"
  InfectedOnly,  // "detected <virus> virus with <scanner>"
};

// What a connector is asked with.
struct ScanRequest {
  const AntivirusSettings &settings;
  const AntivirusRule &rule;
  const Filebuf &body;
  const std::string &path;  // the temporary file (Delivery::File), else empty
};

int field_type(Option o) {
  switch (o) {
    case Option::Enabled: return FIELD_BOOL;
    case Option::Port: return FIELD_INT;
    case Option::Failure: return FIELD_STRING_SELECT_ONE;
    case Option::Template:
    case Option::Address:
    case Option::Socket:
    case Option::Group: return FIELD_STRING;
  }
  return FIELD_STRING;
}

int field_type(RuleField f) {
  switch (f) {
    case RuleField::Enabled: return FIELD_BOOL;
    case RuleField::UserGroups:
    case RuleField::Profiles: return FIELD_STRING_LIST;
    case RuleField::ArchiveDepth: return FIELD_INT;
    case RuleField::Options: return FIELD_STRING_SELECT_MANY;
    case RuleField::Comment:
    case RuleField::Template: return FIELD_STRING;
  }
  return FIELD_STRING;
}

// ---- connectors ----

ScanVerdict clamd_ask(const ScanRequest &q) {
  // A tenth of the workers may keep a session open.
  size_t limit = MAXTHREADS / 10 > 0 ? static_cast<size_t>(MAXTHREADS / 10) : 0;
  return clamd_scan(q.body.data(), q.body.size(), q.settings.address, q.settings.port, limit);
}

ScanVerdict fprot_ask(const ScanRequest &q) {
  return fprot_scan(q.path, q.settings.port, fprot_options(q.rule.options, q.rule.archive_depth));
}

ScanVerdict kaspersky_ask(const ScanRequest &q) { return kaspersky_scan(q.settings.socket_path, q.path); }

ScanVerdict sophie_ask(const ScanRequest &q) {
  return sophie_scan(q.settings.socket_path, q.settings.address, q.settings.port, q.path);
}

int clamav_configure(void *, void *) {
  if (global && global->timers) timers_add(global->timers, CLAMD_CLEAN_INTERVAL, 1, clamav_pool_cleanup, nullptr);
  return 0;
}

}  // namespace

// One scanner: everything its section does differently from the others.
struct ScannerRow {
  Scanner scanner;
  const char *section;     // the section's name in the schema and the configuration
  const char *shown;       // the scanner's name on pages ("AVSCANNER") and in the log
  const char *log_filter;  // the filter name of its access-log record
  std::vector<Option> options;       // the section's options, in schema order
  std::vector<RuleField> rule_fields;  // the fields of its rules, in schema order
  Delivery delivery;
  ScanVerdict (*ask)(const ScanRequest &);
  VerdictLog verdict_log;
  const char *unnamed;  // stands in the verdict lines for a virus the daemon did not name
  hook_fn configure;    // run once at start-up; null for none
};

namespace {

const ScannerRow scanner_table[] = {
    {Scanner::ClamAV, "clamav", "ClamAV", "ClamAV",
     {Option::Enabled, Option::Address, Option::Port, Option::Template, Option::Failure},
     {RuleField::Enabled, RuleField::Comment, RuleField::UserGroups, RuleField::Profiles, RuleField::Template},
     Delivery::Stream, clamd_ask, VerdictLog::CleanDebug, "", clamav_configure},
    {Scanner::FProt, "fprot", "F-Prot", "f-prot",
     {Option::Enabled, Option::Template, Option::Port, Option::Group, Option::Failure},
     {RuleField::Enabled, RuleField::Comment, RuleField::Profiles, RuleField::Template, RuleField::ArchiveDepth,
      RuleField::Options},
     Delivery::File, fprot_ask, VerdictLog::Each, "unknown", nullptr},
    {Scanner::Kaspersky, "kaspersky", "Kaspersky", "Kaspersky",
     {Option::Enabled, Option::Template, Option::Socket, Option::Group, Option::Failure},
     {RuleField::Enabled, RuleField::Comment, RuleField::Profiles, RuleField::Template},
     Delivery::File, kaspersky_ask, VerdictLog::Each, "", nullptr},
    {Scanner::Sophie, "sophie", "Sophie", "Sophie",
     {Option::Enabled, Option::Socket, Option::Address, Option::Port, Option::Template, Option::Group,
      Option::Failure},
     {RuleField::Enabled, RuleField::Comment, RuleField::Profiles, RuleField::Template},
     Delivery::File, sophie_ask, VerdictLog::InfectedOnly, "", nullptr},
};
static_assert(std::size(scanner_table) == SCANNERS, "one row per scanner");

// One place in the settings snapshot per scanner.
const SettingsKey<AntivirusSettings> scanner_keys[SCANNERS];

size_t index_of(Scanner s) { return static_cast<size_t>(s); }

const ScannerRow &row_of(Scanner s) {
  const ScannerRow &row = scanner_table[index_of(s)];
  assert(row.scanner == s);
  return row;
}

// The body the request serves from the cache was found clean before.
bool already_scanned(CONNECTION_T *conn, const char *scanner) {
  if (!cache_scanned_clean(conn)) return false;
  putlog(L_DEBUG | L_ANTIVIRUS, "%s: cached file already checked for viruses", scanner);
  return true;
}

// What a section reads before it staged any settings: off.
const AntivirusSettings no_settings;

}  // namespace

AntivirusSection *antivirus_section(Scanner scanner) {
  return scanner < Scanner::Count ? instances[index_of(scanner)] : nullptr;
}

void clamav_pool_cleanup(void *) {
  bool off = true;
  if (AntivirusSection *s = antivirus_section(Scanner::ClamAV)) off = !s->settings()->on;
  clamavpool.Clean(off);
}

AntivirusSection::AntivirusSection(Scanner scanner)
    : Section(row_of(scanner).section), row_(row_of(scanner)), filter_(*this, row_of(scanner).section) {
  if (scan_slot < 0) scan_slot = connection_slot_register([](void *r) { delete static_cast<ScanRecord *>(r); });
  if (sections_alive++ == 0) {
    head_checks.Add(scan_record_commit, HEAD_REQUEST_DONE);
    head_checks.Add(scan_unbuffered, HEAD_RESPONSE_UNBUFFERED);
  }
  for (size_t i = 0; i < row_.options.size(); i++) require_field(-1, int(i), {field_type(row_.options[i])});
  for (size_t i = 0; i < row_.rule_fields.size(); i++) require_field(0, int(i), {field_type(row_.rule_fields[i])});
  write_lock();
  update();
  unlock();
  filters.add(&filter_);
  if (row_.configure) hooks.Add(row_.configure, HOOK_CONFIGURE);
  instances[index_of(scanner)] = this;
}

AntivirusSection::~AntivirusSection() {
  instances[index_of(row_.scanner)] = nullptr;
  if (row_.configure) hooks.Remove(row_.configure);
  if (--sections_alive == 0) {
    head_checks.Remove(scan_record_commit);
    head_checks.Remove(scan_unbuffered);
  }
}

void AntivirusSection::update() {
  auto s = std::make_shared<AntivirusSettings>();
  for (size_t i = 0; i < row_.options.size(); i++) {
    const Field &f = fields[i];
    switch (row_.options[i]) {
      case Option::Enabled: s->on = f.int_value != 0; break;
      case Option::Template: s->template_name = f.string_value; break;
      case Option::Address: s->address = f.string_value; break;
      case Option::Port: s->port = f.int_value; break;
      case Option::Socket: s->socket_path = f.string_value; break;
      case Option::Group: {
        long gid = scan_group_lookup(f.string_value);
        s->gid = gid < 0 ? -1 : gid;
        break;
      }
      case Option::Failure: s->on_failure = static_cast<ScanFailure>(f.int_value); break;
    }
  }
  if (!subsections.empty()) {
    for (const Item &item : subsections[0].items) {
      AntivirusRule r;
      for (size_t i = 0; i < row_.rule_fields.size(); i++) {
        const Field &f = item.fields[i];
        switch (row_.rule_fields[i]) {
          case RuleField::Enabled: r.enabled = f.int_value != 0; break;
          case RuleField::Comment: r.comment = f.string_value; break;
          case RuleField::UserGroups: r.user_groups = f.string_list; break;
          case RuleField::Profiles: r.profiles = f.string_list; break;
          case RuleField::Template: r.template_name = f.string_value; break;
          case RuleField::ArchiveDepth: r.archive_depth = f.int_value; break;
          case RuleField::Options: r.options = static_cast<unsigned>(f.int_value); break;
        }
      }
      s->rules.push_back(std::move(r));
    }
  }
  settings_stage(scanner_keys[index_of(row_.scanner)], std::shared_ptr<const AntivirusSettings>(std::move(s)));
}

void AntivirusSection::validate(const SectionLoad &staged) {
  for (size_t i = 0; i < row_.options.size(); i++) {
    if (row_.options[i] != Option::Group) continue;
    const Field &f = staged.fields[i];
    if (f.enabled && scan_group_lookup(f.string_value) == -2) refuse_option(f, "the name of a group of this machine");
  }
}

const AntivirusSettings &AntivirusSection::settings_of(const SettingsView &view) const {
  const AntivirusSettings *s = view.get(scanner_keys[index_of(row_.scanner)]);
  return s ? *s : no_settings;
}

std::shared_ptr<const AntivirusSettings> AntivirusSection::settings() {
  SettingsRef snapshot = settings_current();
  const AntivirusSettings *s = snapshot->get(scanner_keys[index_of(row_.scanner)]);
  if (!s) return std::make_shared<const AntivirusSettings>();
  // The part, owning the whole snapshot.
  return std::shared_ptr<const AntivirusSettings>(snapshot, s);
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
  return find(settings_of(view), conn) != nullptr && !already_scanned(conn, row_.shown);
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
  const char *scanner = row_.shown;
  if (!rule || already_scanned(conn, scanner)) return 0;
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
    putlog(L_ANTIVIRUS, "%s: detected %s virus in %s", scanner, log_escaped(v.virus.c_str()).c_str(),
           log_escaped(url_of(conn)).c_str());
    page = !rule->template_name.empty() ? rule->template_name : !s->template_name.empty() ? s->template_name : "virus";
    conn->tx->variables["VIRUSNAME"] = v.virus;
    conn->tx->variables["AVSCANNER"] = scanner;
  } else {
    if (s->on_failure == ScanFailure::Deliver) {
      putlog(L_WARN | L_ANTIVIRUS, "%s: scan failed (%s): %s delivered unscanned", scanner, v.reason.c_str(),
             log_escaped(url_of(conn)).c_str());
      return 0;
    }
    putlog(L_WARN | L_ANTIVIRUS, "%s: scan failed (%s): %s refused", scanner, v.reason.c_str(),
           log_escaped(url_of(conn)).c_str());
    page = "scanfailed";
    conn->tx->variables["AVSCANNER"] = scanner;
  }
  bool infected = v.result == SCAN_INFECTED;
  refuse_request(conn, page.c_str(), 403, row_.log_filter, infected ? v.virus : std::string("scan_failed"),
                 "Antivirus", infected ? v.virus : v.reason);
  conn->keepalive_server = 0;
  return 1;
}

ScanVerdict AntivirusSection::scan(const AntivirusSettings &s, const AntivirusRule &rule, const Filebuf &body) {
  std::string path;
  if (row_.delivery == Delivery::File) {
    std::string dir = general_section ? general_section->tmpdir_get() : "/tmp";
    path = scan_tempfile_write(dir, body.data(), body.size(), static_cast<gid_t>(s.gid));
    if (path.empty()) {
      putlog(L_ANTIVIRUS, "error checking file for viruses");
      ScanVerdict v;
      v.reason = "no temporary file";
      return v;
    }
  }
  ScanVerdict v = row_.ask(ScanRequest{s, rule, body, path});
  const char *scanner = row_.shown;
  if (v.result == SCAN_CLEAN) {
    if (row_.verdict_log == VerdictLog::CleanDebug)
      putlog(L_DEBUG | L_ANTIVIRUS, "%s: no viruses found", scanner);
    else if (row_.verdict_log == VerdictLog::Each)
      putlog(L_ANTIVIRUS, "no viruses detected by %s", scanner);
  } else if (v.result == SCAN_INFECTED && row_.verdict_log != VerdictLog::CleanDebug) {
    std::string virus = v.virus.empty() ? row_.unnamed : log_escaped(v.virus.c_str());
    putlog(L_ANTIVIRUS, "detected %s virus with %s", virus.c_str(), scanner);
  }
  if (!path.empty()) unlink(path.c_str());
  return v;
}

bool AntivirusSection::ScanFilter::response_buffer(Transaction &tx) { return section_.check_match(tx.conn); }

Verdict AntivirusSection::ScanFilter::response_body_check(Transaction &tx, Filebuf &body) {
  return section_.check_and_block(tx.conn, &body) == 1 ? Verdict::Answered : Verdict::Continue;
}

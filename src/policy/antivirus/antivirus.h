// The antivirus sections: "clamav", "fprot", "kaspersky" and "sophie".
// Each asks for the response body to be buffered when one of its rules
// applies, has the buffered body scanned by its daemon, and answers the
// client with the virus page when the daemon found something. A scan that
// fails is handled as the section's failure option says: the body is
// delivered unscanned (logged), or refused with the "scanfailed" page; so
// is a body too large to hold, which no scanner can see.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"
#include "core/connection/transaction.h"
#include "services/antivirus/antivirus.h"

struct CONNECTION_T;
class Filebuf;

// What a failed scan leads to (the failure option's choices, in order).
enum : int { SCAN_FAILURE_DELIVER = 0, SCAN_FAILURE_REFUSE = 1 };

// One rule of any of the four sections.
struct AntivirusRule {
  int enabled = 0;
  std::string comment;
  StringList user_groups;  // ClamAV only
  StringList profiles;
  std::string template_name;
  int archive_depth = 0;  // F-Prot
  unsigned options = 0;   // F-Prot option bits
};

// Options and rules as update() left them: the section's part of the
// settings snapshot, which a scan reads without any lock while the daemon
// is asked.
struct AntivirusSettings : SectionSettings {
  bool on = false;
  std::string template_name;
  std::string address;  // ClamAV: daemon address; Sophie: host
  int port = 0;
  std::string socket_path;  // Kaspersky, Sophie
  long gid = -1;            // group that may read temporary files
  int on_failure = SCAN_FAILURE_DELIVER;
  std::vector<AntivirusRule> rules;
};

class AntivirusSection : public Section {
 public:
  // scanner: the name shown on pages ("AVSCANNER"); log_filter: the filter
  // name of the access-log record.
  // key: the section's place in the settings snapshot.
  AntivirusSection(const char *name, const char *scanner, const char *log_filter,
                   const SettingsKey<AntivirusSettings> &key);
  ~AntivirusSection() override;

  // The first enabled rule whose conditions match, in settings; null when
  // none, when the section is off, or when the antivirus bypass is set.
  const AntivirusRule *find(const AntivirusSettings &settings, const CONNECTION_T *conn) const;
  bool check_match(CONNECTION_T *conn);
  // What the scanner is given of the response body.
  enum class Body { Whole, TooLarge };
  // 1 when the response was answered with the virus or failure page. A
  // body too large to hold (none given) is a failed scan when a rule
  // applies, handled as the failure option says.
  int check_and_block(CONNECTION_T *conn, Filebuf *body, Body held = Body::Whole);

  // The section's settings in the current snapshot (outside a request).
  std::shared_ptr<const AntivirusSettings> settings();

 protected:
  virtual ScanVerdict scan(const AntivirusSettings &settings, const AntivirusRule &rule, const Filebuf &body) = 0;
  // Stages the section's new settings; update() calls it under the write
  // lock.
  void publish(std::shared_ptr<const AntivirusSettings> s) { settings_stage(key_, std::move(s)); }
  // The section's settings in the view; never null (off when none staged).
  const AntivirusSettings &settings_of(const SettingsView &view) const;
  // Rules from the first subsection; profiles at position profiles_at and
  // the template after them; user groups at groups_at (-1: none).
  void rules_read(AntivirusSettings &s, int groups_at, int profiles_at);
  // Group option at position (-1 when empty).
  long group_read(int position);
  // Refuses a group option that names no group of this machine.
  void group_validate(const SectionLoad &staged, int position);
  // Writes the body to a temporary file for the file-based scanners and
  // removes it after the scan.
  ScanVerdict scan_file(const AntivirusSettings &settings, const Filebuf &body,
                        ScanVerdict (*scanner)(const AntivirusSettings &, const AntivirusRule &, const std::string &),
                        const AntivirusRule &rule);

  const char *scanner_;
  const char *log_filter_;

 private:
  const SettingsKey<AntivirusSettings> &key_;
};

class ClamAVSection : public AntivirusSection {
 public:
  ClamAVSection();
  ~ClamAVSection() override;
  void update() override;

 protected:
  ScanVerdict scan(const AntivirusSettings &s, const AntivirusRule &rule, const Filebuf &body) override;
};

class FProtSection : public AntivirusSection {
 public:
  FProtSection();
  ~FProtSection() override;
  void update() override;
  void validate(const SectionLoad &staged) override;

 protected:
  ScanVerdict scan(const AntivirusSettings &s, const AntivirusRule &rule, const Filebuf &body) override;
};

class KasperskySection : public AntivirusSection {
 public:
  KasperskySection();
  ~KasperskySection() override;
  void update() override;
  void validate(const SectionLoad &staged) override;

 protected:
  ScanVerdict scan(const AntivirusSettings &s, const AntivirusRule &rule, const Filebuf &body) override;
};

class SophieSection : public AntivirusSection {
 public:
  SophieSection();
  ~SophieSection() override;
  void update() override;
  void validate(const SectionLoad &staged) override;

 protected:
  ScanVerdict scan(const AntivirusSettings &s, const AntivirusRule &rule, const Filebuf &body) override;
};

extern ClamAVSection *clamav_section;
extern FProtSection *fprot_section;
extern KasperskySection *kaspersky_section;
extern SophieSection *sophie_section;

// Timer callback: closes idle clamd sessions (all of them while the
// section is off).
void clamav_pool_cleanup(void *unused);

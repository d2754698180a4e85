// The antivirus sections: "clamav", "fprot", "kaspersky" and "sophie".
// Each asks for the response body to be buffered when one of its rules
// applies, has the buffered body scanned by its daemon, and answers the
// client with the virus page when the daemon found something. A scan that
// fails is handled as the section's failure option says: the body is
// delivered unscanned (logged), or refused with the "scanfailed" page; so
// is a body too large to hold, which no scanner can see.
//
// One class serves them all; what differs between scanners (the section's
// name and fields, the connector that asks the daemon, how its verdict is
// logged) is a row of the scanner table in antivirus.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"
#include "core/connection/transaction.h"
#include "core/extensions/filter.h"
#include "services/antivirus/antivirus.h"

struct CONNECTION_T;
class Filebuf;

// The scanners, in the order a body too large to hold is reported to them.
enum class Scanner : uint8_t { ClamAV, FProt, Kaspersky, Sophie, Count };

// What a failed scan leads to (the failure option's choices, in order).
enum class ScanFailure : int { Deliver = 0, Refuse = 1 };

// One rule of any of the sections.
struct AntivirusRule {
  bool enabled = false;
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
  ScanFailure on_failure = ScanFailure::Deliver;
  std::vector<AntivirusRule> rules;
};

struct ScannerRow;

class AntivirusSection : public Section {
 public:
  // The section of that scanner, built from its row of the table; it
  // registers its filter and stands in antivirus_section() until destroyed.
  explicit AntivirusSection(Scanner scanner);
  ~AntivirusSection() override;
  void update() override;
  // Refuses a group option that names no group of this machine.
  void validate(const SectionLoad &staged) override;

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

 private:
  // Asks the daemon about the whole body (through a temporary file for the
  // scanners that read one) and logs its verdict as the scanner's row says.
  ScanVerdict scan(const AntivirusSettings &settings, const AntivirusRule &rule, const Filebuf &body);
  // The section's settings in the view; never null (off when none staged).
  const AntivirusSettings &settings_of(const SettingsView &view) const;

  // The section at its points of the exchange: the body is collected when
  // a rule applies, then scanned.
  class ScanFilter final : public ExchangeFilter {
   public:
    ScanFilter(AntivirusSection &section, const char *name) : ExchangeFilter(name), section_(section) {}
    bool response_buffer(Transaction &tx) override;
    Verdict response_body_check(Transaction &tx, Filebuf &body) override;

   private:
    AntivirusSection &section_;
  };

  const ScannerRow &row_;
  ScanFilter filter_;
};

// The section of the scanner; null before it is built.
AntivirusSection *antivirus_section(Scanner scanner);

// Timer callback: closes idle clamd sessions (all of them while the
// section is off).
void clamav_pool_cleanup(void *unused);

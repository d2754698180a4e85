// The "icap" section: hands requests (REQMOD, after authentication) and
// buffered responses (RESPMOD) to ICAP services, and takes over what they
// send back: a modified request, a modified response, or a page of their
// own. A service that cannot be used is handled as its rule's failure
// option says: the message passes unchanged (logged), or is refused with
// the "scanfailed" page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"
#include "services/icap/icap.h"

struct CONNECTION_T;
class Filebuf;

enum : int { ICAP_FAILURE_PASS = 0, ICAP_FAILURE_REFUSE = 1 };

class ICAP {
 public:
  int enabled = 0;
  std::string comment;
  StringList profiles;
  std::string host;
  std::string service;
  int port = 0;
  int mode = 0;  // ICAP_REQMOD | ICAP_RESPMOD bits
  int on_failure = ICAP_FAILURE_PASS;
  // The server's service: its preview size is asked once per rule build.
  // It is state, not settings: it keeps its own synchronisation, and every
  // snapshot holding the rule shares it.
  std::shared_ptr<IcapService> server;

  bool usable() const { return enabled && !host.empty() && !service.empty(); }
};

// The section as one request reads it: built by update(), never changed.
struct IcapSettings : SectionSettings {
  bool on = false;
  std::vector<ICAP> rules;
};

class ICAPSection : public Section {
 public:
  ICAPSection();
  ~ICAPSection() override;
  void update() override;

  bool check_match(CONNECTION_T *conn, int mode);
  // A response body too large to hold for RESPMOD: a failed check for
  // every rule that applies. True when one whose failure option refuses
  // answered with the "scanfailed" page; the others pass it, logged.
  bool unbuffered(CONNECTION_T *conn);
  // True when a service's answer was taken over.
  bool process(CONNECTION_T *conn, Filebuf *body, int mode);

  static const SettingsKey<IcapSettings> key;
};

extern ICAPSection *icap_section;

// The filter name and reason an ICAP answer gives the transaction.
std::string icap_reason(const IcapAnswer &answer);
std::string icap_filter(const IcapAnswer &answer, int mode);

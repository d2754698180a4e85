// URL blacklist: blocks requests whose host or URL is listed in the
// categorised blacklists on disk, by rules that name the categories a class
// of clients may (allow list) or may not (deny list) visit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"
#include "policy/urlbl/lists.h"

struct CONNECTION_T;

class URLBL {
 public:
  URLBL() = default;
  explicit URLBL(const Item &item);

  int enabled = 1;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  StringList categories;
  std::string template_name;
};

// The section as one request reads it, the lists with the rules: built by
// update() and by a reload of the lists, never changed.
struct UrlblSettings : SectionSettings {
  bool on = false;
  bool default_deny = false;
  std::string template_name;
  std::vector<std::shared_ptr<const URLBL>> allow, deny;
  URLBL default_rule;
  // Never null; shared by every snapshot built until the next reload.
  std::shared_ptr<const Blacklists> lists = std::make_shared<const Blacklists>();
};

class URLBLSection : public Section {
 public:
  URLBLSection();
  ~URLBLSection() override;
  void update() override;
  // Reads the lists again when the directory or a file in it changed.
  void refresh() override;

  // Reads the blacklist directory (start-up); later loads and edits read
  // it again when it changed. The lists are read with no lock held, the
  // new set staged in a new snapshot under a brief write lock: requests
  // never wait for a reload.
  void load();
  // True when the request was blocked and the page sent.
  bool check_and_block(CONNECTION_T *conn);

  // The verdict for a request: the blocking rule (possibly the default
  // rule) and the category that matched, or null.
  static const URLBL *check(const UrlblSettings &settings, CONNECTION_T *conn, std::string *category);

  // The lists in the current snapshot (the interface page).
  std::shared_ptr<const Blacklists> lists();

  static const SettingsKey<UrlblSettings> key;

 private:
  // Reads the directory the settings name unless its signature is the
  // one loaded (force: in any case). Called with documentlock held, so
  // reloads never overlap.
  void reload(bool force);
  // What this section staged last: a reload of the lists stages a copy of
  // it with the new lists. Under the section lock.
  std::shared_ptr<const UrlblSettings> staged_;
  std::string directory_;
  std::string signature_;  // of the lists loaded
  bool loaded_ = false;    // the start-up load has run
};

extern URLBLSection *urlbl_section;

struct SectionPageInput;
class Filebuf;
// The "/urlbl" interface page: searches the loaded lists.
void interface_page_urlbl(const SectionPageInput &in, Filebuf *out);

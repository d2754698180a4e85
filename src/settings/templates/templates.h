// Templates: every page the proxy answers with itself. A page comes from
// the built-in table or from a file named by a rule of the "templates"
// section, and is filled with the connection's variables, written between
// two "@".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/varmap/varmap.h"
#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"
#include "http/protocol/codes.h"
#include "settings/templates/pages.h"

struct CONNECTION_T;
class Filebuf;

// One rule of the "templates" section.
class Template {
 public:
  explicit Template(const Item &item);
  int enabled = 0;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  std::string name;
  std::string file;
  std::string mime_type;
  int code = -1;      // -1: keep the caller's status
  int suppress = 0;   // non-zero: the rule yields no page
  int parse = 0;
};

// The section as one request reads it: built by update(), never changed.
struct TemplateSettings : SectionSettings {
  std::vector<std::shared_ptr<const Template>> rules;
  std::string directory;

  // The first enabled rule for the page name (ignoring case) whose user
  // groups and profiles match the connection's (any, without one); null
  // when none.
  const Template *find(const CONNECTION_T *conn, const char *name) const;
};

class TemplateSection : public Section {
 public:
  TemplateSection();
  void update() override;

  // The page, or null. *code gets the rule's response code when a
  // configured rule produced the page; *mime_type the page's type (empty:
  // none).
  Filebuf *get(CONNECTION_T *conn, const char *name, int *code = nullptr,
               std::string *mime_type = nullptr);
  // Whether get would give a page, without reading it.
  bool exists(CONNECTION_T *conn, const char *name);
  // Answers the client with the page; false when nothing was sent.
  // *sent_status (when given) gets the status that went out, which a
  // configured rule's response code may have changed; unchanged when
  // nothing was sent.
  bool send(const char *name, CONNECTION_T *conn, int status, int *sent_status = nullptr);
  // Appends the page to buffer; false when there is no such page.
  bool insert(CONNECTION_T *conn, Filebuf *buffer, const char *name);

  static const SettingsKey<TemplateSettings> key;
};

extern TemplateSection *template_section;

// The one way to refuse a request with a page: FILTER and REASON set to
// shown_filter and shown_reason for the page (earlier values dropped;
// left unset when empty), the page sent with status unless its template
// rule has a code of its own, and the access-log record made TCP_DENIED,
// DIRECT from "korvane", with the status that went out, the filter name
// and the reason. Returns that status (the given one when no page could be
// sent).
int refuse_request(CONNECTION_T *conn, const char *page, int status, const char *filter, const std::string &reason,
                   const char *shown_filter = nullptr, const std::string &shown_reason = {});

// Substitutes "@NAME@" with the variable's value and "@@" with "@", in
// place. escape_html: values are HTML-escaped (for HTML pages, since URLs,
// host names and reasons come from clients and servers).
void variables_parse(const VariableMap &variables, Filebuf *buffer,
                     bool escape_html = false);


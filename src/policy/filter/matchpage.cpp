// The diagnosis pages of the "filter" and "mime" URL commands.
#include <stdlib.h>

#include "base/filebuf/filebuf.h"
#include "base/misc/misc.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/headio/header_io.h"
#include "core/request/request.h"
#include "http/protocol/protocol.h"
#include "policy/filter/filter.h"
#include "settings/templates/pages.h"

namespace {

// Text from requests and the configuration, made safe for the page.
std::string html(const std::string &text) {
  // string_to_html returns a heap string, which is copied and freed here; a null result becomes an
  // empty string.
  char *escaped = string_to_html(text.c_str(), 0);
  std::string out = escaped ? escaped : "";
  free(escaped);
  return out;
}

std::string field_text(const Field &f) {
  // A secret shows as asterisks when set and as nothing when empty, so its value never reaches the
  // page.
  if (f.secret) return f.string_value.empty() ? "" : "********";
  if (f.type == FIELD_BOOL) return f.int_value ? "true" : "false";
  if (f.type == FIELD_STRING_SELECT_ONE || f.type == FIELD_STRING_SELECT_MANY) {
    std::string names;
    // Selected option names are joined by commas: options a, b and c, with a and c selected, give
    // "a,c".
    for (const auto &o : f.options)
      if (o.selected) names += (names.empty() ? "" : ",") + o.name;
    return names;
  }
  return f.string_value;
}

}  // namespace

std::string filter_match_html(const std::string &title, const Item *item, bool global_policy) {
  const BUILTIN_TEMPLATE *head = builtin_template_find("htmlheader");
  const BUILTIN_TEMPLATE *css = builtin_template_find("interface.css");
  std::string t = html(title);
  // Without the built-in header template a minimal document head is written; the stylesheet is
  // added only when it is found.
  std::string out = head ? head->content : "<!DOCTYPE html>\n<html>\n<head>\n";
  if (css) out += css->content;
  out += "<title>" + t + "</title>\n</head>\n<body>\n";
  out += "<table class=\"match\">\n<tr><th colspan=\"2\">" + t + "</th></tr>\n";
  if (item) {
    out += "<tr><td>Section</td><td>" + html(item->section) + "</td></tr>\n";
    out += "<tr><td>List</td><td>" + html(item->subsection) + "</td></tr>\n";
    for (const auto &f : item->fields) {
      // Disabled fields are left out. Each row is labelled with the field's comment, or with its
      // name when the comment is empty.
      if (!f.enabled) continue;
      out += "<tr><td>" + html(f.comment.empty() ? f.name : f.comment) + "</td><td>" + html(field_text(f)) +
             "</td></tr>\n";
    }
  } else {
    out += std::string("<tr><td colspan=\"2\">") + (global_policy ? "Global Policy" : "None") + "</td></tr>\n";
  }
  out += "</table>\n</body>\n</html>\n";
  return out;
}

void filter_page_send(CONNECTION_T *conn, const std::string &page) { send_own_answer(conn, 200, "text/html", page); }

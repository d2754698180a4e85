// Stand-alone diagnostic pages that URL commands ask for: the request's
// variables, its profiles, the heads of the exchange and the processed
// response body. Each is a whole
// HTML document sent in place of the response.
#include <strings.h>

#include <string>
#include <vector>

#include "admin/interface/interface.h"
#include "base/filebuf/filebuf.h"
#include "base/misc/misc.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/headio/header_io.h"
#include "core/request/request.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"

namespace {

std::string target_of(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  std::string host = req && req->host ? req->host : "";
  std::string path = req && req->path ? req->path : "";
  return host + path;
}

std::string document_start(const std::string &title) {
  std::string t = html_escaped(title);
  return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head><title>" + t +
         "</title></head>\n<body>\n<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" "
         "align=\"center\">" +
         t + "</td></tr>\n";
}

// Sends the page with status 200 in place of whatever the request would
// have had, and records it as the proxy's own answer.
void page_send(CONNECTION_T *conn, const std::string &page) {
  send_own_answer(conn, 200, "text/html; charset=UTF-8", page);
}

void row(std::string *page, int n, const std::string &name, const std::string &value) {
  *page += std::string("<tr class=\"") + (n % 2 == 0 ? "listeven" : "listodd") + "\"><td>" + html_escaped(name) +
           "</td><td>" + html_escaped(value) + "</td></tr>\n";
}

// Variables made from credential and cookie header lines are masked like
// the lines themselves.
std::string variable_shown(const std::string &name, const std::string &value) {
  size_t open = name.find('['), close = name.rfind(']');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return interface_masked_value(name.substr(open + 1, close - open - 1), value);
  return value;
}

void show_variables(CONNECTION_T *conn) {
  std::string page = document_start("Variables for " + target_of(conn));
  int n = 0;
  for (const VariableMap::Entry *v : conn->tx->variables.sorted())
    row(&page, n++, v->first, variable_shown(v->first, v->second));
  page += "</table></body></html>\n";
  page_send(conn, page);
}

void show_profiles(CONNECTION_T *conn) {
  std::string page = document_start("Active profiles for " + target_of(conn));
  int n = 0;
  for (const std::string &p : conn->tx->profiles) row(&page, n++, "Profile", p);
  if (conn->tx->profiles.empty()) row(&page, n++, "Profile", "(none)");
  page += "</table><br>\n<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">";
  page += "LDAP profiles for " + html_escaped(conn->user ? conn->user : "") + " LDAP DN: <B>" +
          html_escaped(conn->user_dn.empty() ? "_NA_" : conn->user_dn) + "</B></td></tr>\n";
  n = 0;
  for (const std::string &g : conn->tx->user_groups) row(&page, n++, "Group", g);
  page += "</table></body></html>\n";
  page_send(conn, page);
}

// A head as received, its credential and cookie lines masked.
std::string head_shown(const HEADER *h) {
  if (!h || !h->raw_text) return "";
  std::string text = h->raw_text, out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string masked = interface_masked_value(name, "x");
      if (masked != "x") line = name + ": " + masked + (line.back() == '\r' ? "\r" : "");
    }
    out += line + "\n";
    pos = end + 1;
  }
  return out;
}

void show_headers(CONNECTION_T *conn) {
  std::string page = document_start("HTTP headers to/from " + target_of(conn));
  page += "<tr><td><b>Client header</b></td></tr>\n<tr><td><pre>" + html_escaped(head_shown(conn->tx->request)) +
          "</pre></td></tr>\n";
  page += "<tr><td><b>Server header</b></td></tr>\n<tr><td><pre>" + html_escaped(head_shown(conn->tx->response)) +
          "</pre></td></tr>\n";
  page += "</table></body></html>\n";
  page_send(conn, page);
}

// Hook 2, on the processed response body: the "raw" page in its place.
int show_filebuf(void *first, void *second) {
  CONNECTION_T *conn = static_cast<CONNECTION_T *>(first);
  const Filebuf *body = static_cast<const Filebuf *>(second);
  if (!conn || !body || !url_command_get(conn, "raw")) return 0;
  std::string page = document_start("Raw contents of " + target_of(conn));
  page += "<tr><td><pre>" + html_escaped(std::string_view(body->data(), body->size())) + "</pre></td></tr>\n";
  page += "</table></body></html>\n";
  page_send(conn, page);
  return 1;
}

}  // namespace

void interface_diagnostics_init() {
  hooks.Add(show_filebuf, HOOK_POST_RESPONSE);
  command_pages.Add(show_profiles, "profiles", PAGE_REQUEST);
  command_pages.Add(show_variables, "variables", PAGE_RESPONSE_HEAD);
  // The same page once the response head has chosen more profiles.
  static const page_fn mime_profiles = [](CONNECTION_T *conn) { show_profiles(conn); };
  command_pages.Add(mime_profiles, "mimeprofiles", PAGE_RESPONSE_HEAD);
  command_pages.Add(show_headers, "headers", PAGE_RESPONSE_BODY);
}

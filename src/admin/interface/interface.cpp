#include "admin/interface/interface.h"
#include "base/misc/misc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/interface/session.h"
#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/runtime/globals.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/connection/rights.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "core/request/request.h"
#include "core/stats/stats.h"
#include "engine/pipeline/pipeline.h"
#include "engine/proto_http/proto_http.h"
#include "http/protocol/protocol.h"
#include "net/socket/socket.h"
#include "settings/general/general.h"
#include "settings/pac/pac.h"
#include "settings/templates/templates.h"

namespace {

SessionTable sessions;
LoginThrottle login_throttle;

typedef void (*page_function)(InterfacePage *page);

struct PageEntry {
  const char *path;
  page_function function;
};

// Searched by exact path, ignoring case.
const PageEntry pages[] = {
    {"/connections", interface_page_connections}, {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},         {"/config", interface_page_config},
    {"/save", interface_page_save},               {"/load", interface_page_load},
    {"/log", interface_page_log},                 {"/cache", interface_page_cache},
    {"/pool", interface_page_pool},               {"/prefetch", interface_page_prefetch},
    {"/stats", interface_page_stats},             {"/urlbl", interface_page_urlbl},
    {"/ldap", interface_page_ldap},               {"/vexorin", interface_page_vexorin},
};

struct MenuEntry {
  const char *page;
  const char *label;
};

// Rows of the menu, four links each.
const MenuEntry menu[] = {
    {"connections", "Active connections"}, {"stats", "Statistics"},
    {"dnscache", "DNS cache"},             {"headers", "Show headers"},
    {"cache", "View cache entries"},       {"pool", "Connection pool"},
    {"prefetch", "Prefetch queue"},        {"urlbl", "URL blacklist"},
    {"config", "Config"},                  {"log", "View log entries"},
    {"save", "Save settings"},             {"load", "Load settings"},
    {"ldap", "Show LDAP Profiles"},        {"vexorin", "Test Vexorin"},
};
constexpr int MENU_COLUMNS = 4;

const char *ip_of(CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : ""; }

std::string proxy_name() {
  if (proxyhost[0]) return proxyhost;
  return general_section ? general_section->hostname_get() : std::string();
}

// The host part of a Host header value or a Referer authority.
bool names_interface(const char *host, size_t len) {
  size_t n = strlen(INTERFACE_HOSTNAME);
  if (len < n || strncasecmp(host, INTERFACE_HOSTNAME, n) != 0) return false;
  if (len == n) return true;
  if (host[n] != ':') return false;
  for (size_t i = n + 1; i < len; i++)
    if (host[i] < '0' || host[i] > '9') return false;
  return len > n + 1;
}

// The value of the first header line of that name, or null.
const std::string *header_value(CONNECTION_T *conn, const char *name) {
  for (const HTTP_HEADER &line : conn->tx->request->headers)
    if (!strcasecmp(line.name.c_str(), name)) return &line.value;
  return nullptr;
}

// Whether an "http://" URL (or an origin) names the interface itself.
bool interface_url(const char *url) {
  static const char scheme[] = "http://";
  if (strncasecmp(url, scheme, sizeof scheme - 1) != 0) return false;
  const char *authority = url + sizeof scheme - 1;
  return names_interface(authority, strcspn(authority, "/?#"));
}

// A form sent from another site is not read. A browser names the page a
// form came from in Origin (every POST, "null" from a sandboxed or
// privacy-minded context) and usually in Referer; either one that is not
// the interface's own refuses the form. A request with neither is
// accepted, since the form token is what guards every change.
bool form_acceptable(CONNECTION_T *conn) {
  if (const std::string *origin = header_value(conn, "Origin")) {
    // An origin is a scheme, a host and a port: nothing may follow it.
    if (!interface_url(origin->c_str()) || origin->find_first_of("/?#", 7) != std::string::npos) {
      putlog(L_WARN | L_SECURITY, "[IP: %s] web interface request from invalid origin (%s)", ip_of(conn),
             log_escaped(origin->c_str()).c_str());
      return false;
    }
  }
  const char *referer = conn->tx->request->referer;
  if (!referer || !*referer) {
    // Scrapers and plain GETs send none; only a form without one is worth noting.
    if (conn->tx->request->method && !strcasecmp(conn->tx->request->method, "POST"))
      putlog(L_WARN | L_SECURITY, "[IP: %s] web interface request without referer", ip_of(conn));
    return true;
  }
  if (interface_url(referer)) return true;
  putlog(L_WARN | L_SECURITY, "[IP: %s] web interface request from invalid referer (%s)", ip_of(conn),
         log_escaped(referer).c_str());
  return false;
}

// The value of the first cookie of that name in the request's Cookie lines.
std::string cookie_value(CONNECTION_T *conn, const char *name) {
  size_t n = strlen(name);
  for (const HTTP_HEADER &line : conn->tx->request->headers) {
    if (strcasecmp(line.name.c_str(), "Cookie") != 0) continue;
    const std::string &v = line.value;
    size_t pos = 0;
    while (pos < v.size()) {
      size_t end = v.find(';', pos);
      if (end == std::string::npos) end = v.size();
      size_t s = v.find_first_not_of(' ', pos);
      if (s != std::string::npos && s < end && v.compare(s, n, name) == 0 && s + n < end && v[s + n] == '=')
        return v.substr(s + n + 1, end - s - n - 1);
      pos = end + 1;
    }
  }
  return "";
}

HTTP_HEADER header_line(const char *name, const std::string &value) {
  HTTP_HEADER h;
  h.pass_through = 1;
  h.name = name;
  h.value = value;
  return h;
}

std::string session_cookie(const std::string &id, time_t max_age) {
  return std::string(SESSION_COOKIE) + "=" + id + "; Path=/; Max-Age=" + std::to_string(max_age) +
         "; HttpOnly; SameSite=Strict";
}

void log_record(CONNECTION_T *conn, int cache_code, int status) {
  LogEntry *log = conn->tx->log;
  if (!log) return;
  log->set_cachecode(cache_code);
  log->set_peercode(DIRECT);
  LogEntry::set(log->peer_host, "korvane");
  log->status = status;
}

// A refusal goes out with the status the access log records.
void refuse(CONNECTION_T *conn) {
  request_body_drop(conn);
  if (!template_section || !template_section->send("noaccess", conn, 403))
    send_own_answer(conn, 403, "text/plain", "Access denied\n");
  log_record(conn, TCP_DENIED, 403);
}

enum class FormBody { READ, TOO_LARGE, FAILED };

// The body of a POST to the interface, whole. The pipeline holds a body
// only up to the upload buffer of the general rules (none by default) and
// leaves the rest on the wire; the interface reads its own forms up to
// INTERFACE_FORM_MAX whatever that setting says.
FormBody read_form_body(CONNECTION_T *conn, std::string *out) {
  HEADER *req = conn->tx->request;
  if (conn->tx->body && conn->tx->body->size()) out->assign(conn->tx->body->data(), conn->tx->body->size());
  if (out->size() > INTERFACE_FORM_MAX) return FormBody::TOO_LARGE;
  if (!(req->flags & HEADER_REQUEST_BODY)) return FormBody::READ;
  if (!req->chunked && (req->flags & HEADER_CONTENT_LENGTH) && req->content_length > INTERFACE_FORM_MAX - out->size())
    return FormBody::TOO_LARGE;
  // A client that waits to be asked sends nothing until then.
  if (expects_continue(req) && !(conn->tx->flags & CONN_CONTINUE_SENT) && conn->client_socket) {
    conn->client_socket->PutSock("HTTP/1.1 100 Continue\r\n\r\n");
    conn->client_socket->Flush();
    conn->tx->flags |= CONN_CONTINUE_SENT;
  }
  bool overflow = false;
  size_t room = INTERFACE_FORM_MAX - out->size();
  std::unique_ptr<Filebuf> rest(http_transfer_filebuf(conn, 0, room ? room : 1, &overflow));
  if (overflow) return FormBody::TOO_LARGE;
  if ((conn->tx->flags & CONN_TRANSFER_FAILED) || (req->flags & HEADER_REQUEST_BODY)) return FormBody::FAILED;
  if (rest->size()) out->append(rest->data(), rest->size());
  return out->size() > INTERFACE_FORM_MAX ? FormBody::TOO_LARGE : FormBody::READ;
}

// Refuses a form that is too large or was cut off; the rest of it is not
// read, so the connection ends after the answer.
void refuse_form(CONNECTION_T *conn, FormBody why) {
  conn->keepalive_client = 0;
  conn->tx->request->flags &= ~HEADER_REQUEST_BODY;
  int status = why == FormBody::TOO_LARGE ? 413 : 400;
  putlog(L_WARN | L_SECURITY, "[IP: %s] web interface form %s", ip_of(conn),
         why == FormBody::TOO_LARGE ? "larger than the interface reads" : "cut off");
  if (!template_section || !template_section->send("badrequest", conn, status))
    send_own_answer(conn, status, "text/plain", status == 413 ? "Form too large\n" : "Bad Request\n");
  log_record(conn, TCP_DENIED, status);
}

void login_form(Filebuf *out, const std::string &action, const char *message) {
  out->Addf("<form action=\"%s\" method=\"POST\">\n", html_escaped(action).c_str());
  out->Add("<table class=\"bigdialog\">\n");
  out->Add("<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Web interface login</td></tr>\n");
  if (message) out->Addf("<tr><td colspan=\"2\"><span class=\"alert\">%s</span></td></tr>\n", message);
  out->Add("<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n");
  out->Add("<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\"></td></tr>\n");
  out->Add("<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n");
  out->Add("</table>\n</form>\n");
}

void write_menu(InterfacePage *page) {
  Filebuf *out = page->out;
  out->Add("</td></tr><tr><td><br></td></tr>\n");
  out->Add("<tr class=\"topmenu\"><td>Top Menu</td></tr>\n");
  out->Add("<tr><td><table class=\"menu\"><tr align=\"center\">\n");
  int column = 0;
  for (const MenuEntry &m : menu) {
    if (column == MENU_COLUMNS) {
      out->Add("</tr><tr align=\"center\">\n");
      column = 0;
    }
    out->Addf("<td><a href=\"%s\">%s</a></td>", m.page, m.label);
    column++;
  }
  out->Add("<td>");
  interface_form_open(page, "logout");
  out->Add("<input type=\"submit\" value=\"Log out\"></form></td>");
  for (column++; column < MENU_COLUMNS; column++) out->Add("<td></td>");
  out->Add("</tr>\n</table></td></tr>\n<tr><td><br></td></tr><tr><td>\n");
}

std::string now_gmt() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm);
  return text;
}

}  // namespace

void interface_form_open(InterfacePage *page, const char *action) {
  page->out->Addf("<form action=\"%s\" method=\"POST\"><input type=\"hidden\" name=\"token\" value=\"%s\">\n",
                  action, html_escaped(page->token).c_str());
}

namespace {
// Serves every request for the interface host name.
class InterfaceFilter : public ExchangeFilter {
 public:
  InterfaceFilter() : ExchangeFilter("interface") {}
  Verdict request_local(Transaction &tx) override {
    interface_handle_request(tx.conn);
    return Verdict::Answered;
  }
};
}  // namespace

void interface_init() {
  static InterfaceFilter filter;
  filters.add(&filter);
  interface_diagnostics_init();
}

// Every page's head, up to the cell its content goes in.
static void page_head(CONNECTION_T *conn, Filebuf *out) {
  out->Add("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n");
  if (template_section) {
    template_section->insert(conn, out, "interface.css");
    template_section->insert(conn, out, "tooltip");
  }
  out->Addf("<title>Korvane web interface for %s</title></head>\n", html_escaped(proxy_name()).c_str());
  out->Add("<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n");
  if (template_section) template_section->insert(conn, out, "interfacehead");
  out->Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n<tr><td align=\"center\">\n");
}

// The metrics show what the proxy does: to a listed monitoring address, or
// to a login session.
static void serve_metrics(CONNECTION_T *conn, bool monitor, bool in_session) {
  request_body_drop(conn);
  if (!monitor && !in_session) {
    putlog(L_WARN | L_SECURITY, "[IP: %s] metrics asked for without a session", ip_of(conn));
    send_own_answer(conn, 403, "text/plain; charset=utf-8",
                    "Forbidden: the metrics need a login session of the web interface, or a client address "
                    "listed in the general option \"Metrics clients\".\n");
    log_record(conn, TCP_DENIED, 403);
    return;
  }
  send_own_answer(conn, 200, "text/plain; version=0.0.4; charset=utf-8", interface_metrics());
}

// The script from the section "pac"; without a proxy address, the one the
// client reached this proxy on.
static void serve_pac(CONNECTION_T *conn) {
  request_body_drop(conn);
  SettingsView view(nullptr);
  const PacSettings *pac = view.get(PacSection::key);
  if (!pac || !pac->enabled) {
    send_own_answer(conn, 404, "text/plain", "No proxy auto-configuration here\n");
    return;
  }
  std::string proxy = pac->proxy;
  if (proxy.empty()) {
    std::string ip = conn->interface_ip ? conn->interface_ip : "127.0.0.1";
    proxy = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(conn->listen_port);
  }
  send_own_answer(conn, 200, "application/x-ns-proxy-autoconfig", pac_script(*pac, proxy));
}

// The login gate: a live session under these credentials, or a login with
// the form's user name and password (an open interface logs in at once).
// Opens the session into *id and *session; *message says why a login was
// refused. The login's own fields never become an action of the page.
static bool login_gate(CONNECTION_T *conn, InterfacePage *page, bool post, bool open, const std::string &credentials,
                       time_t now, std::string *id, Session *session, std::string *message) {
  if (sessions.Find(*id, credentials, now, session)) return true;
  const std::string &user = conn->interface_user;
  bool login = false;
  if (open) {
    login = true;
  } else if (post && page->form.has("username")) {
    std::string address = ip_of(conn);
    time_t wait = login_throttle.Wait(address, now);
    if (wait > 0) {
      // Not even compared: a locked-out address learns nothing.
      putlog(L_WARN | L_SECURITY, "[IP: %s] web interface login refused: locked for %ld more seconds", ip_of(conn),
             static_cast<long>(wait));
      *message = "Too many failed logins: try again in " + std::to_string(static_cast<long>(wait)) + " seconds";
    } else {
      login = session_credentials_match(page->form.get("username"), page->form.get("password"), user,
                                        conn->interface_password);
      if (login) {
        login_throttle.Succeeded(address);
        putlog(L_SECURITY, "[IP: %s] web interface login as %s", ip_of(conn), log_escaped(user.c_str()).c_str());
      } else {
        putlog(L_WARN | L_SECURITY, "[IP: %s] web interface login failed", ip_of(conn));
        *message = "Wrong user name or password";
        if (login_throttle.Failed(address, now))
          putlog(L_WARN | L_SECURITY, "[IP: %s] web interface logins locked for %ld seconds after %d failures",
                 ip_of(conn), static_cast<long>(LOGIN_LOCKOUT), LOGIN_FAILURES_MAX);
      }
    }
  }
  bool granted = false;
  if (login) {
    *id = sessions.Create(credentials, now);
    granted = !id->empty() && sessions.Find(*id, credentials, now, session);
  }
  page->form = CGIMap();
  return granted;
}

void interface_handle_request(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  // 1. The page path: an origin-form request names the interface after "/".
  std::string path = req->path ? req->path : "";
  bool bare = false;
  size_t n = strlen(INTERFACE_HOSTNAME);
  if (req->type == HEADER_ORIGIN && path.size() > n && path[0] == '/' &&
      strncasecmp(path.c_str() + 1, INTERFACE_HOSTNAME, n) == 0) {
    path.erase(0, n + 1);
    bare = path.empty() || path[0] != '/';
  }
  // The interface exists only under its own name: never beneath another
  // site's Host, where its cookie would belong to that site.
  const char *host = req->host_header;
  if (!host || !names_interface(host, strlen(host))) {
    putlog(L_WARN | L_SECURITY, "[IP: %s] web interface request under another host name", ip_of(conn));
    refuse(conn);
    return;
  }
  // 2. Templates the pages refer to.
  if (strncasecmp(path.c_str(), "/template/", 10) == 0) {
    request_body_drop(conn);
    std::string name = path.substr(10);
    if (!template_section || !template_section->send(name.c_str(), conn, 200))
      send_own_answer(conn, 404, "text/plain", "No such template\n");
    return;
  }
  std::string query;
  size_t q = path.find('?');
  if (q != std::string::npos) {
    query = path.substr(q + 1);
    path.erase(q);
  }
  // 3. The proxy auto-configuration script, for every admitted client.
  if (!strcasecmp(path.c_str(), "/proxy.pac") || !strcasecmp(path.c_str(), "/wpad.dat")) {
    serve_pac(conn);
    return;
  }
  bool userstats = !strcasecmp(path.c_str(), "/userstats");
  bool metrics = !strcasecmp(path.c_str(), "/metrics");
  // 4. The interface right; a monitoring server may be named instead for
  // the metrics alone.
  bool monitor = metrics && general_section && general_section->metrics_client(ip_of(conn));
  if (!userstats && !monitor && !(conn->tx->rights & RIGHT_INTERFACE)) {
    putlog(L_SECURITY, "[IP: %s] web interface request without the interface right", ip_of(conn));
    refuse(conn);
    return;
  }
  // A session is bound to the credentials it was opened under: a changed
  // password (by the editor or a reload) ends every session opened before.
  time_t now = time(nullptr);
  const std::string &user = conn->interface_user;
  bool open = user.empty() || conn->interface_password.empty();
  const std::string credentials =
      open ? session_credentials_digest("", "") : session_credentials_digest(user, conn->interface_password);
  Session session;
  std::string id = cookie_value(conn, SESSION_COOKIE);
  if (metrics) {
    serve_metrics(conn, monitor, sessions.Find(id, credentials, now, &session));
    return;
  }
  // 5. The bare interface host name goes to its front page.
  if (bare) {
    send_own_answer(conn, 302, "text/plain", "",
                    {header_line("Location", std::string("http://") + INTERFACE_HOSTNAME + "/")});
    return;
  }
  // 8. The form.
  InterfacePage page;
  page.conn = conn;
  bool post = req->method && !strcasecmp(req->method, "POST");
  if (post) {
    std::string body;
    FormBody got = read_form_body(conn, &body);
    if (got != FormBody::READ) {
      refuse_form(conn, got);
      return;
    }
    if (form_acceptable(conn)) page.form.parse(body);
  } else if (form_acceptable(conn)) {
    page.form.parse(query);
  }
  request_body_drop(conn);

  std::vector<HTTP_HEADER> extra;
  extra.push_back(header_line("Date", now_gmt()));
  Filebuf out;
  page.out = &out;
  // 9. The head.
  page_head(conn, &out);

  int status = 200;
  if (userstats) {
    // The statistics of the access rule that admitted this client; the
    // connection holds a reference, and only its own worker swaps it.
    if (conn->user_stats) {
      out.Add("<table>\n");
      conn->user_stats->Display(&out);
      out.Add("</table>\n");
    } else {
      out.Add("<p>No statistics are kept for this client.</p>\n");
    }
  } else {
    // 10. The login gate: a live session under these credentials, else the form.
    std::string message;
    bool granted = login_gate(conn, &page, post, open, credentials, now, &id, &session, &message);
    if (granted) {
      extra.push_back(header_line("Set-Cookie", session_cookie(id, SESSION_LIFETIME)));
      page.token = session.token;
      page.change_allowed = post && session_token_equal(page.form.get("token"), session.token);
      if (post && !page.change_allowed && page.form.has("token"))
        putlog(L_WARN | L_SECURITY, "[IP: %s] web interface form with a foreign token", ip_of(conn));
    }
    if (granted && !strcasecmp(path.c_str(), "/logout") && page.change_allowed) {
      sessions.Remove(id);
      extra.back() = header_line("Set-Cookie", session_cookie("", 0));
      out.Add("<p>Logged out.</p>\n");
      if (!open) login_form(&out, "/", nullptr);
    } else if (!granted) {
      login_form(&out, path.empty() ? "/" : path, message.empty() ? nullptr : message.c_str());
    } else if (!strcasecmp(path.c_str(), "/ldapcache")) {
      extra.push_back(header_line("Cache-Control", "no-cache"));
      extra.push_back(header_line("Last-Modified", now_gmt()));
      send_own_answer(conn, 200, "text/xml; charset=UTF-8", interface_ldapcache_xml(), extra);
      return;
    } else if (!strcasecmp(path.c_str(), "/sendldap")) {
      extra.push_back(header_line("Cache-Control", "no-cache"));
      send_own_answer(conn, 200, "text/plain; charset=UTF-8", interface_ldapcache_lines(), extra);
      return;
    } else {
      write_menu(&page);
      bool found = path.empty() || path == "/" || !strcasecmp(path.c_str(), "/logout");
      for (const PageEntry &p : pages) {
        if (strcasecmp(p.path, path.c_str()) == 0) {
          p.function(&page);
          found = true;
          break;
        }
      }
      if (!found) {
        status = 404;
        out.Addf("<p>No page %s</p>\n", html_escaped(path).c_str());
      }
    }
  }
  // 11.
  out.Add("</td></tr></table></body></html>\n");
  send_own_answer(conn, status, "text/html; charset=UTF-8", std::string(out.data(), out.size()), extra);
}

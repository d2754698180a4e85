#include "base/fiber/fiber.h"
#include "engine/proto_ftp/proto_ftp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/misc/misc.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/connection/rights.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "core/headio/header_io.h"
#include "core/request/request.h"
#include "core/urlcommand/urlcommand.h"
#include "engine/proto_ftp/ftp_text.h"
#include "engine/proto_http/proto_http.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/socket/socket.h"
#include "services/cache/cache.h"
#include "settings/ftp/ftp.h"
#include "settings/general/general.h"
#include "settings/templates/templates.h"

// Largest directory listing read from a server.
static constexpr size_t LISTING_MAX = 16u * 1024 * 1024;
// Largest form body of a listing action.
static constexpr size_t FORM_MAX = 64u * 1024;
// Files one delete action may name.
static constexpr size_t ACTION_FILES_MAX = 256;
// Reply time-out when the FTP settings give none.
static constexpr int FTP_TIMEOUT_DEFAULT = 60;

static const char *ip_of(CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : "-"; }

static void send_template(CONNECTION_T *conn, const char *name, int status) {
  if (template_section) template_section->send(name, conn, status);
}

// The page went out with its own status; the log records the gateway's.
static int fail(CONNECTION_T *conn, const char *page, int status) {
  send_template(conn, page, status);
  if (LogEntry *log = conn->tx->log) {
    log->status = status;
    LogEntry::set(log->peer_host, "korvane");
  }
  conn->keepalive_server = 0;
  return -1;
}

namespace {

// The request's path split into the decoded path and its query.
struct Target {
  std::string path;   // decoded, starts with "/"
  std::string raw;    // as the client sent it, without the query
  std::string query;  // after "?", undecoded
};

bool target_of(const HEADER *req, Target *t) {
  std::string full = req->path ? req->path : "/";
  size_t q = full.find('?');
  if (q != std::string::npos) {
    t->query = full.substr(q + 1);
    full.resize(q);
  }
  t->raw = full.empty() ? "/" : full;
  if (!ftp_decode(t->raw, false, &t->path)) return false;
  if (t->path.empty() || t->path[0] != '/') t->path.insert(0, "/");
  return true;
}

// One control connection while a request uses it.
class Control {
 public:
  explicit Control(CONNECTION_T *conn) : conn_(conn) {
    int t = ftp_section ? ftp_section->timeout_get() : 0;
    timeout_ = t > 0 ? t : FTP_TIMEOUT_DEFAULT;
  }
  Socket *socket() const { return conn_->server_socket; }
  int timeout() const { return timeout_; }
  const std::string &text() const { return text_; }
  // Bytes of a reply read past its end: the server is out of step.
  bool in_step() const { return pending_.empty(); }
  // Bytes of a next reply already taken from the descriptor, which a wait
  // for readability would not see.
  bool buffered() const {
    Socket *s = socket();
    return !pending_.empty() || (s && s->has_buffered_input());
  }
  // Gives the last reply back: the next reply() returns it again.
  void hold() { held_ = reader_.code(); }
  void reset() {
    pending_.clear();
    held_ = 0;
    reader_ = FtpReplyReader();
  }

  bool send(const std::string &command) {
    Socket *s = socket();
    if (!s || s->fd < 0 || s->dead) return false;
    size_t blank = command.find(' ');
    std::string verb = command.substr(0, blank);
    putlog(L_DEBUG | L_REQUEST, "FTP: sending: %s", verb == "PASS" ? "PASS ****" : command.c_str());
    std::string line = command + "\r\n";
    s->Blocking(true);
    if (s->Write(line.data(), static_cast<ssize_t>(line.size())) != static_cast<ssize_t>(line.size())) return false;
    s->Flush();
    return !s->dead;
  }

  // The next reply's code, or -1 when none came in time or it was broken.
  int reply() {
    if (held_) {
      int code = held_;
      held_ = 0;
      return code;
    }
    Socket *s = socket();
    char block[4096];
    for (;;) {
      if (!pending_.empty()) {
        size_t used = 0;
        FtpReplyReader::Result r = reader_.feed(pending_.data(), pending_.size(), &used);
        pending_.erase(0, used);
        if (r == FtpReplyReader::DONE) {
          text_ = reader_.text();
          putlog(L_DEBUG | L_REQUEST, "FTP: server response: %s", text_.c_str());
          return reader_.code();
        }
        if (r == FtpReplyReader::BAD) {
          putlog(L_ERROR | L_NETWORK, "ftp: [IP:%s] not an FTP reply: %s", ip_of(conn_), reader_.last().c_str());
          pending_.clear();
          return -1;
        }
      }
      if (!s || s->fd < 0) return -1;
      ssize_t n = s->Read(block, sizeof block, timeout_);
      if (n <= 0) return -1;
      pending_.append(block, static_cast<size_t>(n));
    }
  }

  // The next reply that is not preliminary (1xx).
  int final_reply() {
    for (int i = 0; i < FTP_REPLY_LINES_MAX; i++) {
      int code = reply();
      if (code < 100 || code >= 200) return code;
    }
    return -1;
  }

  int command(const std::string &line) { return send(line) ? final_reply() : -1; }

 private:
  CONNECTION_T *conn_;
  FtpReplyReader reader_;
  std::string pending_;
  std::string text_;
  int timeout_;
  int held_ = 0;
};

bool peer_address(int fd, bool local, struct sockaddr_storage *out) {
  socklen_t len = sizeof *out;
  memset(out, 0, sizeof *out);
  return (local ? getsockname(fd, reinterpret_cast<sockaddr *>(out), &len)
                : getpeername(fd, reinterpret_cast<sockaddr *>(out), &len)) == 0;
}

std::string address_text(const struct sockaddr_storage &a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a)->sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr, text, sizeof text);
  return text;
}

bool same_host(const struct sockaddr_storage &a, const struct sockaddr_storage &b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in *>(&a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in *>(&b)->sin_addr.s_addr;
  if (a.ss_family == AF_INET6)
    return !memcmp(&reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr,
                   &reinterpret_cast<const sockaddr_in6 *>(&b)->sin6_addr, sizeof(in6_addr));
  return false;
}

// Passive: the server names a port; the data connection goes to the control
// connection's own peer whatever address the reply names, so that a server
// cannot turn the proxy against a third host.
Socket *passive_open(CONNECTION_T *conn, Control &c, const std::string &command, int *code) {
  struct sockaddr_storage peer;
  if (!peer_address(c.socket()->fd, false, &peer)) return nullptr;
  HEADER *req = conn->tx->request;
  putlog(L_DEBUG | L_REQUEST, "ftp: [IP:%s] setting up a PASV connection mode %s %s", ip_of(conn), req->method,
         req->url);
  int port = 0;
  if (peer.ss_family == AF_INET6) {
    *code = c.command("EPSV");
    if (*code != 229) return nullptr;
    size_t bar = c.text().find("|||");
    if (bar == std::string::npos) return nullptr;
    port = atoi(c.text().c_str() + bar + 3);
  } else {
    *code = c.command("PASV");
    if (*code != 227) return nullptr;
    size_t open = c.text().find('(');
    const char *numbers = c.text().c_str() + (open == std::string::npos ? 4 : open + 1);
    uint32_t named = 0;
    if (!ftpport_parse(numbers, &named, &port)) return nullptr;
    uint32_t actual = ntohl(reinterpret_cast<sockaddr_in *>(&peer)->sin_addr.s_addr);
    if (named != actual)
      putlog(L_SECURITY | L_WARN, "ftp: [IP:%s] PASV reply of %s names another address; using the server's own",
             ip_of(conn), req->host);
  }
  if (port <= 0 || port > 65535) return nullptr;
  int fd = net_connect(address_text(peer).c_str(), port, nullptr, conn->ctimeout);
  if (fd < 0) return nullptr;
  auto *data = new Socket(fd);
  data->Set_timeout(c.timeout());
  *code = c.send(command) ? c.reply() : -1;
  if (*code == 125 || *code == 150) return data;
  delete data;
  return nullptr;
}

// Active: the proxy listens on the control connection's local address and
// takes only a connection from the control connection's peer.
Socket *active_open(CONNECTION_T *conn, Control &c, const std::string &command, int *code) {
  struct sockaddr_storage local, peer;
  if (!peer_address(c.socket()->fd, true, &local) || !peer_address(c.socket()->fd, false, &peer)) return nullptr;
  if (local.ss_family != AF_INET) return nullptr;
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) {
    putlog(L_ERROR | L_NETWORK, "[system: socket:%d:%s] ftp data connection", errno, strerror(errno));
    return nullptr;
  }
  struct sockaddr_in bind_to = *reinterpret_cast<sockaddr_in *>(&local);
  bind_to.sin_port = 0;
  socklen_t len = sizeof bind_to;
  if (bind(l, reinterpret_cast<sockaddr *>(&bind_to), sizeof bind_to) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&bind_to), &len) != 0) {
    putlog(L_ERROR | L_NETWORK, "[system: bind:%d:%s] ftp data connection", errno, strerror(errno));
    close(l);
    return nullptr;
  }
  std::string port = ftpport_create(ntohl(bind_to.sin_addr.s_addr), ntohs(bind_to.sin_port));
  *code = c.command("PORT " + port);
  if (*code != 200 || !c.send(command)) {
    close(l);
    return nullptr;
  }
  // The server's replies are read while its connection is awaited, each
  // as soon as it is there: a preliminary reply (1xx) announces the
  // connection; a refusal (4xx, 5xx) says none will come; a completion
  // (2xx) after the announcement says the server is done and its
  // connection waits in the backlog. A reply left unread would keep the
  // control socket readable and the wait would spin until the time-out.
  time_t deadline = time(nullptr) + c.timeout();
  int announced = 0;  // the preliminary reply
  int finished = 0;   // a completion read before the connection was taken
  int fd = -1;
  while (fd < 0) {
    long left = static_cast<long>(deadline - time(nullptr));
    if (left <= 0 && !finished) break;
    bool ready = c.buffered();
    struct pollfd p[2] = {{l, POLLIN, 0}, {c.socket()->fd, POLLIN, 0}};
    int r = fiber_poll(p, finished ? 1 : 2, finished || ready ? 0 : static_cast<int>(left * 1000));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (p[0].revents & POLLIN) {
      struct sockaddr_storage from;
      socklen_t flen = sizeof from;
      int a = accept4(l, reinterpret_cast<sockaddr *>(&from), &flen, SOCK_CLOEXEC);
      if (a >= 0 && !same_host(from, peer)) {
        putlog(L_SECURITY | L_WARN, "ftp: [IP:%s] data connection from %s refused: not the server", ip_of(conn),
               address_text(from).c_str());
        close(a);
        a = -1;
      }
      if (a >= 0) {
        fd = a;
        break;
      }
    }
    if (finished) break;  // done, and no connection came
    if (!ready && !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (r == 0) break;  // time-out
      continue;
    }
    *code = c.reply();
    if (*code >= 100 && *code < 200) {
      announced = *code;
    } else if (announced && *code >= 200 && *code < 300) {
      finished = *code;
    } else {
      break;  // refused, or no reply: no connection will come
    }
  }
  close(l);
  if (fd < 0) return nullptr;
  auto *data = new Socket(fd);
  data->Set_timeout(c.timeout());
  if (finished) c.hold();  // read again at the end of the transfer
  *code = announced ? announced : c.reply();
  if (*code == 125 || *code == 150) return data;
  delete data;
  return nullptr;
}

// Opens a data connection for the command; *code is the last reply.
Socket *data_open(CONNECTION_T *conn, Control &c, const std::string &command, int *code) {
  *code = -1;
  bool passive = !ftp_section || ftp_section->passive_get() != 0;
  return passive ? passive_open(conn, c, command, code) : active_open(conn, c, command, code);
}

// The end of a transfer: only 226 or 250 after the data connection closed
// says the data is whole.
bool transfer_complete(Control &c) {
  int code = c.final_reply();
  return code == 226 || code == 250;
}

// Reads a data connection to its end, up to max bytes.
bool data_read_all(Socket *data, int timeout, size_t max, std::string *out) {
  char block[16384];
  for (;;) {
    ssize_t n = data->Read(block, sizeof block, timeout);
    if (n == 0) {
      // Read gives 0 both for a time-out and for a close; a close leaves
      // the descriptor readable with nothing in it.
      struct pollfd p = {data->fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) return true;
      return false;
    }
    if (n < 0) return data->dead;
    out->append(block, static_cast<size_t>(n));
    if (out->size() > max) return false;
  }
}

std::string join_path(const std::string &home, const std::string &path) {
  std::string base = home.empty() ? "/" : home;
  if (base.back() == '/') base.pop_back();
  return base + path;
}

struct Credentials {
  std::string user, password;
  bool named = false;  // from the URL or the client, not the settings
};

Credentials credentials_of(const HEADER *req) {
  Credentials c;
  if (req->user && *req->user) {
    c.user = req->user;
    c.password = req->password ? req->password : "";
    c.named = true;
  } else if (ftp_section) {
    c.user = ftp_section->user_get();
    c.password = ftp_section->password_get();
  }
  if (c.user.empty()) c.user = "anonymous";
  return c;
}

bool anonymous(const Credentials &c) { return !strcasecmp(c.user.c_str(), "anonymous") || !strcasecmp(c.user.c_str(), "ftp"); }

// 1 logged in, 0 refused (530), -1 no usable connection. *home: the login
// directory.
int login(CONNECTION_T *conn, Control &c, const Credentials &who, std::string *home) {
  int code = c.final_reply();
  if (code != 220) return -1;
  putlog(L_DEBUG | L_REQUEST, "FTP: sending username: %s", who.user.c_str());
  code = c.command("USER " + who.user);
  if (code == 331) {
    putlog(L_DEBUG | L_REQUEST, "FTP: sending password: %s", "****");
    code = c.command("PASS " + who.password);
    putlog(L_DEBUG | L_REQUEST, "FTP: response: %s", c.text().c_str());
  }
  if (code == 530 || code == 332 || code == 430) return 0;
  if (code != 230 && code != 202) return code < 0 ? -1 : 0;
  if (c.command("TYPE I") != 200) return -1;
  if (c.command("PWD") != 257 || !ftp_pwd_parse(c.text(), home)) *home = "/";
  return 1;
}

void log_status(CONNECTION_T *conn, int status, long long size, const char *mime) {
  LogEntry *log = conn->tx->log;
  if (!log) return;
  log->status = status;
  log->size = size;
  LogEntry::set(log->mime_type, mime);
  HEADER *req = conn->tx->request;
  LogEntry::set(log->user_agent, req->user_agent);
  LogEntry::set(log->referer, req->referer);
}

void send_answer(CONNECTION_T *conn, int status, const char *type, const std::string &body, const char *location = nullptr) {
  HEADER *head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->status = status;
  head->flags |= HEADER_CONTENT_LENGTH;
  head->content_length = body.size();
  if (type) header_set(&head->content_type, type);
  if (location) header_set(&head->location, location);
  header_set(&head->cache_control, "no-cache");
  HEADER *saved = conn->tx->response;
  conn->tx->response = head;
  header_send(head, conn, 0, SEND_CLIENT);
  Filebuf buffer;
  buffer.Add(body.data(), body.size());
  if (!(conn->tx->flags & CONN_HEAD_REQUEST)) http_send_body(conn, &buffer);
  conn->tx->response = saved;
  http_header_free(head);
  log_status(conn, status, static_cast<long long>(body.size()), type ? type : "-");
}

std::string field(const std::vector<std::pair<std::string, std::string>> &fields, const char *name) {
  for (auto &f : fields)
    if (f.first == name) return f.second;
  return "";
}

// The URL an action token is bound to: the directory, without query.
std::string directory_url(const HEADER *req, const Target &t) {
  return std::string("ftp://") + (req->host ? req->host : "") + ":" + std::to_string(req->port) + t.path;
}

std::string client_user(CONNECTION_T *conn) { return conn->user ? conn->user : conn->identity; }

bool may_change(CONNECTION_T *conn) { return (conn->tx->rights & (RIGHT_INTERFACE | RIGHT_FTP)) != 0; }

// Raw commands may not log in again, open data connections or name the
// address the server is to connect to: the session stays the gateway's.
bool raw_allowed(const std::string &command) {
  static const char *refused[] = {"USER", "PASS", "ACCT", "REIN", "PORT", "EPRT", "LPRT", "PASV", "EPSV", "LPSV",
                                  "RETR", "STOR", "STOU", "APPE", "LIST", "NLST", "MLSD", "QUIT"};
  std::string verb = command.substr(0, command.find(' '));
  for (const char *r : refused)
    if (!strcasecmp(verb.c_str(), r)) return false;
  return true;
}

// A changing action from the listing form; the reply to show.
std::string run_action(CONNECTION_T *conn, Control &c, const std::vector<std::pair<std::string, std::string>> &form) {
  std::string action = field(form, "action");
  std::string argument = field(form, "argument");
  std::vector<std::string> files;
  for (auto &f : form)
    if (f.first == "filename" && !f.second.empty() && files.size() < ACTION_FILES_MAX) files.push_back(f.second);
  std::string shown;
  auto run = [&](const std::string &line) {
    int code = c.command(line);
    shown += (shown.empty() ? "" : "; ") + (code < 0 ? std::string("no reply") : c.text());
    return code;
  };
  if (action == "mkdir" && !argument.empty()) {
    run("MKD " + argument);
  } else if (action == "raw" && !argument.empty()) {
    if (raw_allowed(argument))
      run(argument);
    else
      shown = "refused: " + argument.substr(0, argument.find(' '));
  } else if (action == "delete") {
    for (auto &f : files) run((f.back() == '/' ? "RMD " + f.substr(0, f.size() - 1) : "DELE " + f));
  } else if (action == "rmdir") {
    for (auto &f : files) run("RMD " + (f.back() == '/' ? f.substr(0, f.size() - 1) : f));
    if (files.empty() && !argument.empty()) run("RMD " + argument);
  } else if (action == "rename" && !argument.empty() && !files.empty()) {
    std::string from = files[0];
    if (from.back() == '/') from.pop_back();
    if (run("RNFR " + from) == 350) run("RNTO " + argument);
  }
  if (!shown.empty())
    putlog(L_REQUEST, "ftp: [IP:%s] action %s in %s: %s", ip_of(conn), action.c_str(),
           conn->tx->request->url, shown.c_str());
  return shown;
}

}  // namespace

bool ftp_prepare(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  Target t;
  if (!target_of(req, &t)) {
    putlog(L_SECURITY | L_WARN, "ftp: [IP:%s] path refused: %s", ip_of(conn), req->url);
    conn->keepalive_client = 0;
    request_body_drop(conn);
    send_template(conn, "badrequest", 400);
    if (LogEntry *log = conn->tx->log) log->deny(400, "security", "ftp path");
    return false;
  }
  // The client's Basic credentials stand for a URL without a user.
  if ((!req->user || !*req->user) && req->authorization && !strncasecmp(req->authorization, "Basic ", 6)) {
    const char *b64 = req->authorization + 6;
    while (*b64 == ' ') b64++;
    unsigned char decoded[512];
    long n = base64_decode(b64, strlen(b64), decoded, sizeof decoded - 1);
    if (n > 0) {
      std::string pair(reinterpret_cast<char *>(decoded), static_cast<size_t>(n));
      size_t colon = pair.find(':');
      if (colon != std::string::npos && colon > 0 && pair.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
        header_set(&req->user, pair.substr(0, colon).c_str());
        header_set(&req->password, pair.substr(colon + 1).c_str());
        req->flags |= HEADER_AUTHENTICATION;
      }
    }
  }
  if (req->user && (strchr(req->user, '\r') || strchr(req->user, '\n') ||
                    (req->password && (strchr(req->password, '\r') || strchr(req->password, '\n'))))) {
    send_template(conn, "badrequest", 400);
    if (LogEntry *log = conn->tx->log) log->deny(400, "security", "ftp credentials");
    return false;
  }
  // What one user stored is not served to another; only anonymous
  // downloads are kept.
  Credentials who = credentials_of(req);
  if (conn->tx->cache_entry && !anonymous(who)) {
    cache_close(conn->tx->cache_entry, false);
    conn->tx->cache_entry = nullptr;
    conn->tx->flags &= ~CONN_VALIDATE;
    if (LogEntry *log = conn->tx->log) log->set_cachecode(TCP_MISS);
  }
  return true;
}

// ---- the gateway as phases ------------------------------------------------------------------
//
// protocol_ftp runs these in order; a phase that ended the exchange returns
// Step::Done with its result set.

namespace {

enum class Step : uint8_t { Next, Done };

struct FtpExchange {
  explicit FtpExchange(CONNECTION_T *conn) : req(conn->tx->request), c(conn) {}
  HEADER *req;
  Target t;
  Credentials who;
  Control c;
  std::string home;   // the login directory
  std::string where;  // the URL's path under it
  std::string name;   // the file's name in its directory
  long long size = -1;
  time_t modified = 0;
  int result = 1;

  Step done(int r) {
    result = r;
    return Step::Done;
  }
  Step fail(CONNECTION_T *conn, const char *page, int status) { return done(::fail(conn, page, status)); }
  // Back to the login directory; a connection left in step may serve the
  // next request.
  void rest(CONNECTION_T *conn) {
    if (c.command("CWD " + (home.empty() ? "/" : home)) == 250 && c.in_step()) conn->keepalive_server = 1;
  }
};

}  // namespace

static Step ftp_target(CONNECTION_T *conn, FtpExchange &ex) {
  putlog((conn->tx->flags & CONN_PREFETCH) ? L_PREFETCH : L_REQUEST, "%s %s", ex.req->method, ex.req->url);
  if (!target_of(ex.req, &ex.t)) return ex.fail(conn, "badrequest", 400);
  ex.who = credentials_of(ex.req);
  if (LogEntry *log = conn->tx->log) log->set_peercode(DIRECT);
  return Step::Next;
}

// Login, or a pooled connection that is still logged in.
static Step ftp_login(CONNECTION_T *conn, FtpExchange &ex) {
  HEADER *req = ex.req;
  if (conn->tx->flags & CONN_REUSED_SOCKET) {
    // The pooled connection was left in its login directory.
    if (ex.c.command("PWD") == 257 && ftp_pwd_parse(ex.c.text(), &ex.home)) return Step::Next;
    ex.c.reset();
    if (protocol_reconnect(conn) < 0) {
      putlog(L_ERROR | L_NETWORK, "ftp: [IP:%s] connection failed again to %s %s", ip_of(conn), req->method,
             req->url);
      return ex.fail(conn, "noconnect", 503);
    }
  }
  int r = login(conn, ex.c, ex.who, &ex.home);
  if (r == 1) return Step::Next;
  if (r == 0) {
    putlog(L_ERROR, "ftp: [IP:%s] authentication failed for user: %s", ip_of(conn), ex.who.user.c_str());
    request_body_drop(conn);
    return ex.fail(conn, "badauth", 530);
  }
  putlog(L_ERROR | L_NETWORK, "ftp: [IP:%s] connection failed to %s %s", ip_of(conn), req->method, req->url);
  return ex.fail(conn, "noconnect", 503);
}

// A changing action posted from the listing page: run when the form carries
// this client's token for the directory and the client may change. Sets
// acted when it ran one.
static Step directory_action(CONNECTION_T *conn, FtpExchange &ex, std::vector<std::pair<std::string, std::string>> &query,
                             std::string *notice, bool *acted) {
  HEADER *req = ex.req;
  std::string body;
  if (conn->tx->body && conn->tx->body->size()) body.assign(conn->tx->body->data(), conn->tx->body->size());
  if (req->flags & HEADER_REQUEST_BODY) {
    bool overflow = false;
    std::unique_ptr<Filebuf> read(http_transfer_filebuf(conn, 0, FORM_MAX, &overflow));
    if (overflow || (conn->tx->flags & CONN_TRANSFER_FAILED)) {
      conn->keepalive_client = 0;
      return ex.fail(conn, "badrequest", 400);
    }
    body.append(read->data() ? read->data() : "", read->size());
  }
  std::vector<std::pair<std::string, std::string>> form;
  if (!ftp_form_parse(body, &form)) return ex.fail(conn, "badrequest", 400);
  std::string url = directory_url(req, ex.t);
  std::string action = field(form, "action");
  if (action == "rematch") {
    query.emplace_back("action", "rematch");
    query.emplace_back("argument", field(form, "argument"));
    return Step::Next;
  }
  if (action.empty()) return Step::Next;
  if (!may_change(conn) || !ftp_action_token_check(field(form, "token"), ip_of(conn), client_user(conn), url)) {
    putlog(L_SECURITY | L_WARN, "ftp: [IP:%s] action %s refused in %s", ip_of(conn), action.c_str(), url.c_str());
    conn->tx->variables["FILTER"] = "Security";
    conn->tx->variables["REASON"] = "FTP action";
    return ex.fail(conn, "noaccess", 403);
  }
  *notice = run_action(conn, ex.c, form);
  *acted = true;
  // The next commands start from the directory again.
  if (ex.c.command("CWD " + ex.where) != 250) return ex.fail(conn, "badresponse", 502);
  return Step::Next;
}

// The listing page (or the raw listing) of the current directory.
static Step directory_listing(CONNECTION_T *conn, FtpExchange &ex,
                              const std::vector<std::pair<std::string, std::string>> &query, const std::string &notice) {
  HEADER *req = ex.req;
  int list_code = 0;
  Socket *data = data_open(conn, ex.c, "LIST", &list_code);
  if (!data) {
    putlog(L_ERROR | L_NETWORK, "ftp: [IP:%s] failed to LIST %s %s", ip_of(conn), req->method, req->url);
    return ex.fail(conn, "noconnect", 503);
  }
  std::string listing;
  bool read_ok = data_read_all(data, ex.c.timeout(), LISTING_MAX, &listing);
  delete data;
  if (!read_ok || !transfer_complete(ex.c)) {
    putlog(L_ERROR | L_NETWORK, "ftp: [IP:%s] failed to LIST %s %s", ip_of(conn), req->method, req->url);
    return ex.fail(conn, "badresponse", 502);
  }
  if (url_command_get(conn, "raw")) {
    send_answer(conn, 200, "text/plain", listing);
    return Step::Next;
  }
  std::vector<dir_t> list = dir_list_parse(listing, time(nullptr));
  if (field(query, "action") == "rematch") dir_list_filter(list, field(query, "argument").c_str());
  std::string order = field(query, "order"), by = field(query, "field");
  int f = by == "name" ? 1 : by == "size" ? 2 : by == "date" ? 3 : 0;
  if ((order == "ascending" || order == "descending") && f)
    dir_list_sort(list, order == "descending", f);
  else if (ftp_section && ftp_section->sortfield_get() > 0)
    dir_list_sort(list, ftp_section->sortorder_get(), ftp_section->sortfield_get());
  ListingPage page;
  page.host = req->host;
  page.port = req->port;
  page.path = ex.t.path;
  page.notice = notice;
  page.interface_host = INTERFACE_HOSTNAME;
  if (template_section) {
    if (Filebuf *css = template_section->get(conn, "interface.css")) {
      page.style.assign(css->data() ? css->data() : "", css->size());
      delete css;
    }
  }
  if (may_change(conn)) page.token = ftp_action_token(ip_of(conn), client_user(conn), directory_url(req, ex.t));
  send_answer(conn, 200, "text/html; charset=utf-8", listing_page(page, list));
  return Step::Next;
}

// The URL names a directory: a redirect to its name with a slash, or its
// listing after any action posted to it. A file goes on.
static Step ftp_directory(CONNECTION_T *conn, FtpExchange &ex) {
  HEADER *req = ex.req;
  ex.where = join_path(ex.home, ex.t.path);
  int code = ex.c.command("CWD " + ex.where);
  if (code < 0) {
    putlog(L_ERROR | L_NETWORK, "ftp: [IP:%s] failed to change directory to %s", ip_of(conn), ex.t.path.c_str());
    return ex.fail(conn, "noconnect", 503);
  }
  if (code != 250) return Step::Next;
  if (conn->tx->cache_entry) {
    cache_invalidate(conn->tx->cache_entry);
    conn->tx->cache_entry = nullptr;
    conn->tx->flags &= ~CONN_VALIDATE;
  }
  if (ex.t.path.back() != '/') {
    request_body_drop(conn);
    // The URL's own credentials stay in it, as the client wrote them, so
    // that the directory is listed for the same user.
    std::string location = "ftp://" + ftp_url_userinfo(req->raw_text ? req->raw_text : "") + req->host;
    if (!(req->flags & HEADER_DEFAULT_PORT)) location += ":" + std::to_string(req->port);
    location += ftp_path_encode(ex.t.path) + "/";
    send_answer(conn, 302, "text/html", "", location.c_str());
    ex.rest(conn);
    return ex.done(1);
  }
  std::vector<std::pair<std::string, std::string>> query;
  if (!ftp_form_parse(ex.t.query, &query)) return ex.fail(conn, "badrequest", 400);
  std::string notice;
  // A connection that ran actions (raw commands above all) is not handed to
  // anyone else.
  bool acted = false;
  if (req->method && !strcasecmp(req->method, "POST") &&
      directory_action(conn, ex, query, &notice, &acted) == Step::Done)
    return Step::Done;
  if (directory_listing(conn, ex, query, notice) == Step::Done) return Step::Done;
  if (!acted) ex.rest(conn);
  return ex.done(1);
}

// A file: its directory, its size and date, and the response head made of
// them.
static Step ftp_file_head(CONNECTION_T *conn, FtpExchange &ex) {
  HEADER *req = ex.req;
  size_t slash = ex.where.rfind('/');
  std::string dir = ex.where.substr(0, slash + 1);
  ex.name = ex.where.substr(slash + 1);
  int code = ex.c.command("CWD " + dir);
  if (code == 550 || ex.name.empty()) {
    putlog(L_ERROR | L_NETWORK, "ftp: [IP:%s] file not found %s %s", ip_of(conn), req->method, req->url);
    return ex.fail(conn, "nofile", 404);
  }
  if (code != 250) {
    putlog(L_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", ip_of(conn), req->method, req->url);
    return ex.fail(conn, "badresponse", 503);
  }
  if (ex.c.command("SIZE " + ex.name) == 213) ex.size = atoll(ex.c.text().c_str() + 4);
  if (ex.c.command("MDTM " + ex.name) == 213) {
    struct tm tm = {};
    if (strptime(ex.c.text().c_str() + 4, "%Y%m%d%H%M%S", &tm)) ex.modified = timegm(&tm);
  }
  if (ex.size < 0 && ex.modified == 0) {
    // Neither size nor date: a server that knows no such file says so to
    // SIZE with 550, and so will RETR.
    putlog(L_WARN | L_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file information %s %s", ip_of(conn),
           req->method, req->url);
  }
  HEADER *resp = header_new();
  resp->type = HEADER_RESPONSE;
  resp->version = 2;
  resp->status = 200;
  if (ex.size >= 0) {
    resp->flags |= HEADER_CONTENT_LENGTH;
    resp->content_length = static_cast<size_t>(ex.size);
  }
  if (ex.modified) {
    struct tm g;
    gmtime_r(&ex.modified, &g);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &g);
    header_set(&resp->last_modified, text);
  }
  header_set(&resp->host, req->host);
  header_set(&resp->path, req->path);
  if (conn->tx->response) http_header_free(conn->tx->response);
  conn->tx->response = resp;
  return Step::Next;
}

// The cache: a stored copy with the same date is served as it is; a whole
// anonymous download of known size is stored.
static Step ftp_file_cache(CONNECTION_T *conn, FtpExchange &ex) {
  HEADER *req = ex.req, *resp = conn->tx->response;
  if (conn->tx->cache_entry && (conn->tx->flags & CONN_VALIDATE)) {
    if (ex.modified && cache_validation(conn, resp) == 1) {
      putlog(L_CACHE, "ftp: [IP:%s] validated: %s", ip_of(conn), req->url);
      ex.c.command("CWD " + (ex.home.empty() ? "/" : ex.home));
      http_header_free(conn->tx->response);
      conn->tx->response = nullptr;
      return ex.done(protocol_http(conn));
    }
    if (conn->tx->cache_entry) {
      putlog(L_CACHE, "ftp: [IP:%s] validation failed: %s", ip_of(conn), req->url);
      cache_invalidate(conn->tx->cache_entry);
      conn->tx->cache_entry = nullptr;
      conn->tx->flags &= ~CONN_VALIDATE;
    }
  }
  if (anonymous(ex.who) && !ex.who.named && ex.size >= 0 && !(conn->tx->flags & CONN_HEAD_REQUEST)) {
    // The entry keeps the head as a server would have sent it.
    Filebuf text;
    HEADER_SEND_CONTEXT context;
    context.connection = conn;
    context.cookie_filter = head_cookie_filter;
    if (header_serialise(&text, resp, &context, SEND_CLIENT) == 0) {
      std::string head(text.data() ? text.data() : "", text.size());
      header_set(&resp->raw_text, head.c_str());
    }
    cache_store_begin(conn, FetchedOver::shared_connection);
    if (conn->tx->flags & CONN_CACHE_WRITING) putlog(L_CACHE, "ftp: [IP:%s] create: %s", ip_of(conn), req->url);
  }
  if (!transfer_limit_check(conn)) return ex.done(1);
  xcache_header_update(conn, 1);
  keepalive_check_client(conn);
  if (ex.size < 0) conn->keepalive_client = 0;  // the body ends with the connection
  if (conn->tx->flags & CONN_HEAD_REQUEST) {
    header_send(resp, conn, 0, SEND_CLIENT);
    log_status(conn, 200, 0, "text/plain");
    ex.rest(conn);
    return ex.done(1);
  }
  return Step::Next;
}

// The file's body, collected for the filters or relayed. The data
// connection stands in for the server while the body moves, so that the
// body goes through the counting, storing and relaying of HTTP bodies.
static Step ftp_file_body(CONNECTION_T *conn, FtpExchange &ex) {
  HEADER *req = ex.req, *resp = conn->tx->response;
  int retr_code = 0;
  Socket *data = data_open(conn, ex.c, "RETR " + ex.name, &retr_code);
  if (!data) {
    if (conn->tx->cache_entry && (conn->tx->flags & CONN_CACHE_WRITING)) {
      cache_invalidate(conn->tx->cache_entry);
      conn->tx->cache_entry = nullptr;
      conn->tx->flags &= ~CONN_CACHE_WRITING;
    }
    putlog(L_ERROR, "ftp: [IP:%s] failed to retrieve FTP file %s %s", ip_of(conn), req->method, req->url);
    http_header_free(conn->tx->response);
    conn->tx->response = nullptr;
    return retr_code == 550 ? ex.fail(conn, "nofile", 404) : ex.fail(conn, "noconnect", 503);
  }
  bool too_large = false;
  if ((conn->tx->flags & (CONN_PROCESSING | CONN_PREFETCH)) && buffer_check(conn, &too_large)) {
    conn->tx->flags |= CONN_BUFFER_RESPONSE;
  } else if (too_large && unbuffered_refused(conn)) {
    // A scanner refused the file it could not see: none of it is read.
    delete data;
    return ex.done(1);
  }
  putlog(L_DEBUG | L_REQUEST, "[IP:%s] buffering: %d processing: %d", ip_of(conn),
         (conn->tx->flags & CONN_BUFFER_RESPONSE) ? 1 : 0, (conn->tx->flags & CONN_PROCESSING) ? 1 : 0);
  Socket *control = conn->server_socket;
  conn->server_socket = data;
  conn->tx->transferred = 0;
  bool complete;
  if (conn->tx->flags & CONN_BUFFER_RESPONSE) {
    buffertimeout_set(conn);
    bool overflow = false;
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(conn, 1, BODY_BUFFER_CEILING, &overflow));
    conn->server_socket = control;
    delete data;
    complete = !overflow && !(conn->tx->flags & CONN_TRANSFER_FAILED) && transfer_complete(ex.c);
    if (conn->tx->flags & CONN_CLIENT_DETACHED) {
      if (!complete) conn->tx->flags |= CONN_TRANSFER_FAILED;
      log_status(conn, 200, static_cast<long long>(conn->tx->transferred), "text/plain");
      return ex.done(1);
    }
    if (!complete) {
      // Nothing of a cut file goes out, nor into the cache.
      putlog(L_ERROR | L_NETWORK, "ftp: [IP:%s] transfer of %s aborted", ip_of(conn), req->url);
      conn->tx->flags |= CONN_TRANSFER_FAILED;
      return ex.fail(conn, "badresponse", 502);
    }
    if (filters.response_body_begin(*conn->tx, *body) != Verdict::Continue) return ex.done(1);
    if (!process_response(conn, body.get())) {
      conn->keepalive_server = 0;
      return ex.done(1);
    }
    cache_mark_clean(conn);
    if (filters.response_body_end(*conn->tx, *body) != Verdict::Continue) return ex.done(1);
    resp->flags |= HEADER_CONTENT_LENGTH;
    resp->content_length = body->size();
    header_send(resp, conn, 0, SEND_CLIENT);
    http_send_body(conn, body.get());
  } else {
    header_send(resp, conn, 0, SEND_CLIENT);
    http_transfer(conn, 1);
    if (conn->client_socket) conn->client_socket->Flush();
    conn->server_socket = control;
    delete data;
    complete = !(conn->tx->flags & CONN_TRANSFER_FAILED) && transfer_complete(ex.c);
    if (!complete) {
      // The client already has the head: it sees the body end short.
      putlog(L_ERROR | L_NETWORK, "ftp: [IP:%s] transfer of %s aborted", ip_of(conn), req->url);
      conn->tx->flags |= CONN_TRANSFER_FAILED;
      conn->keepalive_client = 0;
    }
  }
  log_status(conn, 200, static_cast<long long>(conn->tx->transferred), "text/plain");
  conn->keepalive_server = 0;
  if (complete) ex.rest(conn);
  return ex.done(1);
}

namespace {
struct FtpPhase {
  const char *name;
  Step (*run)(CONNECTION_T *conn, FtpExchange &ex);
};
}  // namespace

static constexpr FtpPhase ftp_phases[] = {
    {"target", ftp_target},       {"login", ftp_login},           {"directory", ftp_directory},
    {"file-head", ftp_file_head}, {"file-cache", ftp_file_cache}, {"file-body", ftp_file_body},
};

int protocol_ftp(CONNECTION_T *conn) {
  FtpExchange ex(conn);
  for (const FtpPhase &phase : ftp_phases) {
    if (phase.run(conn, ex) == Step::Next) continue;
    if (log_debug_wanted(L_REQUEST))
      putlog(L_DEBUG | L_REQUEST, "[IP:%s] ftp exchange ended in phase %s (%d)", ip_of(conn), phase.name, ex.result);
    break;
  }
  return ex.result;
}

/*
 * Finds commands written as "xx--name." or "xx--name[argument]." in front of a host name or as the
 * first path segment, strips them from the request and keeps them on the connection as a
 * null-terminated array of heap entries. url_command_extract runs once per request: it clears the
 * previous list, parses the request's own commands and then reads commands from the Referer. Those
 * inherited commands either apply as they are or trigger a 302 that puts them back in front of the
 * host. url_command_add writes the connection's commands into links, and urlcommand_init registers
 * the hook that frees the list when the connection is released.
 */
#include "urlcommand/urlcommand.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "connection/connection.h"
#include "log/log.h"
#include "mem/mem.h"
#include "protocol/protocol.h"

static constexpr const char *KV_MODULE = "src/urlcommand";

// Rebuilt URLs and links longer than this are cut to 4095 bytes.
static constexpr size_t LINK_MAX = 4095;
static const char PREFIX[] = "xx--";
static constexpr size_t PREFIX_LEN = sizeof(PREFIX) - 1;

// The copy is freed with free, by url_command_free for list entries or by the caller for returned
// strings.
static char *owned(const std::string &s) {
  char *p = xstrndup(s.data(), s.size());
  KV_ASSERT(p != nullptr);
  return p;
}

// Commands end up in Location headers and pages: only plain word
// characters may form them.
static bool command_text(const std::string &s) {
  for (unsigned char c : s)
    if (!isalnum(c) && c != '+' && c != '-' && c != '_') return false;
  return true;
}

// Reads one command at the front of text: "xx--name." or
// "xx--name[argument].". False when text does not begin with one.
static bool next_command(const char *text, size_t *consumed, std::string *name,
                         std::string *argument, bool *has_argument) {
  // The prefix is matched without case. For "xx--nocache.example.com", name is "nocache" and
  // consumed is 12: 4 for the prefix, 7 for the name and 1 for the dot.
  if (strncasecmp(text, PREFIX, PREFIX_LEN) != 0) return false;
  const char *dot = strchr(text + PREFIX_LEN, '.');
  if (!dot) return false;
  // The first dot ends the command, so an argument can never contain ".".
  std::string command(text + PREFIX_LEN, dot - text - PREFIX_LEN);
  *name = command;
  argument->clear();
  *has_argument = false;
  size_t open = command.find('[');
  // "xx--mode[b]." gives name "mode" and argument "b". "xx--a[]." gives an empty argument with
  // has_argument set. "xx--a[b]c." is refused.
  if (open != std::string::npos) {
    *name = command.substr(0, open);
    size_t close = command.find(']', open);
    if (close != std::string::npos) {
      if (close + 1 != command.size()) return false;  // text after "]"
      *argument = command.substr(open + 1, close - open - 1);
      *has_argument = true;
    } else if (!command_text(command.substr(open + 1))) {
      return false;
    }
  }
  if (name->empty() || !command_text(*name) || !command_text(*argument)) return false;
  *consumed = static_cast<size_t>(dot - text) + 1;
  return true;
}

// Counts the bytes taken by the leading commands without changing text: "xx--a.xx--b.host" gives
// 12, and null text gives 0.
size_t url_command_prefix(const char *text) {
  size_t total = 0, consumed = 0;
  std::string name, argument;
  bool has_argument;
  while (text && next_command(text + total, &consumed, &name, &argument, &has_argument))
    total += consumed;
  return total;
}

// Each command found is removed by shifting the rest of text, NUL included, down to the front, so
// "xx--a.host" ends as "host". When there is no command, text is left unchanged and the result is
// null.
url_command_t **url_command_parse(char *text) {
  if (!text) return nullptr;
  std::vector<url_command_t *> list;
  size_t consumed = 0;
  std::string name, argument;
  bool has_argument = false;
  while (next_command(text, &consumed, &name, &argument, &has_argument)) {
    url_command_t *c = static_cast<url_command_t *>(xmalloc(sizeof(url_command_t)));
    KV_ASSERT(c != nullptr);
    c->name = owned(name);
    c->argument = has_argument ? owned(argument) : nullptr;
    list.push_back(c);
    memmove(text, text + consumed, strlen(text + consumed) + 1);
  }
  // An empty result is null rather than an empty array; url_command_extract relies on this to know
  // whether anything was stripped.
  if (list.empty()) return nullptr;
  url_command_t **out =
      static_cast<url_command_t **>(xmalloc((list.size() + 1) * sizeof(url_command_t *)));
  KV_ASSERT(out != nullptr);
  for (size_t i = 0; i < list.size(); i++) out[i] = list[i];
  out[list.size()] = nullptr;
  return out;
}

void url_command_free(url_command_t **list) {
  if (!list) return;
  // Each entry's strings are freed and then the entry itself; argument may be null.
  for (url_command_t **c = list; *c; c++) {
    free((*c)->name);
    free((*c)->argument);
    free(*c);
  }
  free(list);
}

// Names are compared without case, and the first match is returned.
url_command_t *url_command_find(url_command_t **list, const char *name) {
  if (!list || !name) return nullptr;
  for (url_command_t **c = list; *c; c++)
    if (!strcasecmp((*c)->name, name)) return *c;
  return nullptr;
}

// This is the inverse of url_command_parse: a list parsed from "xx--a.xx--b[1]." writes back the
// same text, with names in their stored case. A null list gives an empty string.
static std::string create(url_command_t **list) {
  std::string out;
  if (!list) return out;
  for (url_command_t **c = list; *c; c++) {
    out += PREFIX;
    out += (*c)->name;
    if ((*c)->argument) {
      out += '[';
      out += (*c)->argument;
      out += ']';
    }
    out += '.';
  }
  return out;
}

// The caller frees the returned string.
char *url_command_create(url_command_t **list) { return owned(create(list)); }

void url_command_log(url_command_t **list) {
  if (!list) return;
  for (url_command_t **c = list; *c; c++) {
    if ((*c)->argument)
      putlog(L_URLCOMMAND, "command: %s, options: %s", (*c)->name, (*c)->argument);
    else
      putlog(L_URLCOMMAND, "command: %s", (*c)->name);
  }
}

static url_command_t **commands_of(CONNECTION_T *conn) {
  return static_cast<url_command_t **>(conn->url_commands);
}

// Replacing the list frees the previous one, so the connection never holds two.
static void set_commands(CONNECTION_T *conn, url_command_t **list) {
  url_command_free(commands_of(conn));
  conn->url_commands = list;
}

static std::string cut(std::string s) {
  if (s.size() > LINK_MAX) s.resize(LINK_MAX);
  return s;
}

// Returns 0 only when it has already answered with a redirect, and 1 when the request should go
// on.
int url_command_extract(CONNECTION_T *conn) {
  // Drops commands left over from an earlier request on the same connection.
  set_commands(conn, nullptr);
  HEADER *h = conn->request_header;
  if (!h) return 1;
  url_command_t **mine = nullptr;

  if (h->type == HEADER_ORIGIN) {
    // For origin-form requests the Host header is used first, and the parse shortens its value in
    // place.
    if (h->host_header) {
      mine = url_command_parse(h->host_header);
    } else if (h->path && h->path[0] == '/') {
      const char *start = h->path + 1;
      const char *slash = strchr(start, '/');
      std::string segment(start, slash ? slash - start : strlen(start));
      char *decoded = url_decode(segment.c_str(), -1);
      mine = url_command_parse(decoded);
      free(decoded);
      if (mine) header_set(&h->path, slash ? slash : "/");
    }
  } else if (h->host) {
    // In a proxy-form request the host is stripped in place and the full URL is rebuilt from
    // scheme, host, port and path, so it no longer carries the commands.
    mine = url_command_parse(h->host);
    if (mine) {
      std::string url = std::string(h->scheme ? h->scheme : "") + "://" + h->host + ":" +
                        std::to_string(h->port) + (h->path ? h->path : "");
      header_set(&h->url, cut(url).c_str());
    }
  }
  conn->url_commands = mine;

  // Commands in front of the Referer's host are parsed and removed, and the referer is rebuilt
  // from the request's scheme and the encoded remainder.
  if (!h->referer) return 1;
  const char *after = strstr(h->referer, "://");
  if (!after) return 1;
  char *rest = url_decode(after + 3, -1);
  url_command_t **inherited = url_command_parse(rest);
  if (!inherited) {
    free(rest);
    return 1;
  }
  char *encoded = url_encode(rest, -1);
  free(rest);
  std::string referer = std::string(h->scheme ? h->scheme : "") + "://" + encoded;
  free(encoded);
  header_set(&h->referer, referer.c_str());

  // The request's own commands take precedence, so the inherited ones are discarded.
  if (mine) {
    url_command_free(inherited);
    return 1;
  }
  bool has_host = h->host && *h->host;
  // Only a GET with a known host can be redirected; in any other case the inherited commands apply
  // to this request as they are.
  if (strcasecmp(h->method ? h->method : "", "GET") != 0 || (!has_host && !h->host_header)) {
    conn->url_commands = inherited;
    return 1;
  }
  // Send the browser to the same address with the commands in front of
  // the host, so that they stay in its address bar and in later links.
  std::string host = has_host ? h->host : h->host_header;
  int port = h->port;
  // A Host header may carry a port: "example.org:8080" gives host "example.org" and port 8080.
  // Without a colon, the request's port is kept.
  if (!has_host) {
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
      port = atoi(host.c_str() + colon + 1);
      host.resize(colon);
    }
  }
  std::string location = std::string(h->scheme ? h->scheme : "") + "://" + create(inherited) +
                         host + ":" + std::to_string(port) + (h->path ? h->path : "");
  url_command_free(inherited);
  HEADER *reply = header_new();
  reply->type = HEADER_RESPONSE;
  reply->status = 302;
  reply->flags |= HEADER_CONTENT_LENGTH;
  header_set(&reply->location, location.c_str());
  header_send(reply, conn, 0, SEND_CLIENT);
  http_header_free(reply);
  // Returning 0 after the 302 tells the caller that the request has been answered.
  return 0;
}

// Returns a string the caller frees. Absolute links keep their host, "/" links take the request's
// host and port, and other links resolve against the current path.
char *url_command_add(CONNECTION_T *conn, const char *link) {
  HEADER *h = conn->request_header;
  std::string scheme = h && h->scheme ? h->scheme : "http";
  std::string host = h && h->host ? h->host : "";
  int port = h ? h->port : 80;
  std::string c = create(commands_of(conn));
  std::string out;
  const char *after = strstr(link, "://");
  if (after) {
    // The link's own scheme is replaced by the request's, and the commands go in front of its
    // host.
    out = scheme + "://" + c + (after + 3);
  } else if (link[0] == '/') {
    out = scheme + "://" + c + host + ":" + std::to_string(port) + link;
  } else {
    // Path "/a/b.html" with link "c.png" gives base "/a/", so the result ends in ":80/a/c.png"
    // when the port is 80. Only this form is cut to 4095 bytes.
    std::string base = h && h->path ? h->path : "/";
    size_t last = base.rfind('/');
    base = last == std::string::npos ? "/" : base.substr(0, last + 1);
    out = cut(scheme + "://" + c + host + ":" + std::to_string(port) + base + link);
  }
  return owned(out);
}

static void release_commands(void *list) { url_command_free(static_cast<url_command_t **>(list)); }

// The hook lets connection teardown free url_commands through url_command_free.
void urlcommand_init() { connection_release_hooks.url_commands = release_commands; }

/*
 * Finds URL commands in a request and keeps the parsed list in the connection's SLOT_URL_COMMANDS
 * slot, which owns it: each replacement frees the previous list, and urlcommand_init registers the
 * release for when the connection goes. url_command_extract takes commands from the Host header,
 * the first path segment or the proxy host, removing them from the path or rebuilding the URL, and
 * otherwise falls back to commands carried in the Referer, redirecting a GET so the browser's
 * address keeps them. url_command_add builds links that carry the current commands in front of the
 * host.
 */
#include "core/urlcommand/urlcommand.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "core/connection/connection.h"
#include "core/headio/header_io.h"
#include "http/protocol/protocol.h"

static constexpr const char *KV_MODULE = "src/core/urlcommand";

static constexpr size_t LINK_MAX = 4095;

// A new copy the caller owns; a failed allocation trips the assertion.
static char *owned(const std::string &s) {
  char *p = xstrndup(s.data(), s.size());
  KV_ASSERT(p != nullptr);
  return p;
}

url_command_t **url_commands_of(const CONNECTION_T *conn) {
  return static_cast<url_command_t **>(connection_slot(conn, SLOT_URL_COMMANDS));
}

url_command_t *url_command_get(const CONNECTION_T *conn, const char *name) {
  return url_command_find(url_commands_of(conn), name);
}

// Frees the list the slot held before storing the new one, keeping the slot its only owner.
static void set_commands(CONNECTION_T *conn, url_command_t **list) {
  url_command_free(url_commands_of(conn));
  connection_slot_set(conn, SLOT_URL_COMMANDS, list);
}

void url_commands_clear(CONNECTION_T *conn) { set_commands(conn, nullptr); }

static std::string cut(std::string s) {
  if (s.size() > LINK_MAX) s.resize(LINK_MAX);
  return s;
}

// Returns 0 only after answering the client with a redirect.
int url_command_extract(CONNECTION_T *conn) {
  // Drops any list left by an earlier request on the connection, so the stores below never
  // overwrite a live list.
  set_commands(conn, nullptr);
  HEADER *h = conn->tx->request;
  if (!h) return 1;
  url_command_t **mine = nullptr;

  if (h->type == HEADER_ORIGIN) {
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
    // On commands in a proxy request's host, the URL is rebuilt from scheme, host, port and path
    // and cut to LINK_MAX.
    mine = url_command_parse(h->host);
    if (mine) {
      std::string url = std::string(h->scheme ? h->scheme : "") + "://" + h->host + ":" +
                        std::to_string(h->port) + (h->path ? h->path : "");
      header_set(&h->url, cut(url).c_str());
    }
  }
  connection_slot_set(conn, SLOT_URL_COMMANDS, mine);

  // The part of the referer after "://" is decoded and parsed; when it holds commands, the header
  // becomes the request's scheme, "://" and that part encoded again.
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

  // The request's own commands win over inherited ones.
  if (mine) {
    url_command_free(inherited);
    return 1;
  }
  bool has_host = h->host && *h->host;
  // When no redirect can be built (not GET, or no host at all), the inherited list is stored
  // directly; the slot still holds null because mine is null.
  if (strcasecmp(h->method ? h->method : "", "GET") != 0 || (!has_host && !h->host_header)) {
    connection_slot_set(conn, SLOT_URL_COMMANDS, inherited);
    return 1;
  }
  // Send the browser to the same address with the commands in front of
  // the host, so that they stay in its address bar and in later links.
  std::string host = has_host ? h->host : h->host_header;
  int port = h->port;
  // A host from the Host header may carry its port: "X:8080" gives host X and port 8080.
  if (!has_host) {
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
      port = atoi(host.c_str() + colon + 1);
      host.resize(colon);
    }
  }
  std::string location = std::string(h->scheme ? h->scheme : "") + "://" + url_command_string(inherited) +
                         host + ":" + std::to_string(port) + (h->path ? h->path : "");
  url_command_free(inherited);
  HEADER *reply = header_new();
  reply->type = HEADER_RESPONSE;
  reply->status = 302;
  reply->flags |= HEADER_CONTENT_LENGTH;
  header_set(&reply->location, location.c_str());
  header_send(reply, conn, 0, SEND_CLIENT);
  http_header_free(reply);
  return 0;
}

// Without a request, http, an empty host and port 80 are used. A link with "://" keeps its host
// but takes the request's scheme; a rooted link gets the request's host and port; any other
// resolves against the request path's directory, so "c.png" under "/a/b.html" becomes "/a/c.png",
// and only that case is cut to LINK_MAX.
char *url_command_add(CONNECTION_T *conn, const char *link) {
  HEADER *h = conn->tx->request;
  std::string scheme = h && h->scheme ? h->scheme : "http";
  std::string host = h && h->host ? h->host : "";
  int port = h ? h->port : 80;
  std::string c = url_command_string(url_commands_of(conn));
  std::string out;
  const char *after = strstr(link, "://");
  if (after) {
    out = scheme + "://" + c + (after + 3);
  } else if (link[0] == '/') {
    out = scheme + "://" + c + host + ":" + std::to_string(port) + link;
  } else {
    std::string base = h && h->path ? h->path : "/";
    size_t last = base.rfind('/');
    base = last == std::string::npos ? "/" : base.substr(0, last + 1);
    out = cut(scheme + "://" + c + host + ":" + std::to_string(port) + base + link);
  }
  return owned(out);
}

static void release_commands(void *list) { url_command_free(static_cast<url_command_t **>(list)); }

void urlcommand_init() { connection_slot_release_set(SLOT_URL_COMMANDS, release_commands); }

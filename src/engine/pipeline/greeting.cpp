/*
 * Runs the per-listener greeting on a new connection. It looks up the current network settings'
 * listen rule for the connection's local address and port. If the rule wants a PROXY header, the
 * peer must be in proxy_sources; the header is then read within a time limit and its client
 * address replaces the connection's. A TLS handshake follows when the rule names a certificate.
 * With no socket or no matching rule, the connection goes on unchanged.
 */
#include "engine/pipeline/greeting.h"

#include <stdlib.h>

#include <memory>
#include <string>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "core/connection/connection.h"
#include "net/proxyproto/proxyproto.h"
#include "net/socket/socket.h"
#include "settings/network_section/network_section.h"

// Gives "-" in log lines when no client address is set.
static const char *ip_of(const CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : "-"; }

bool listener_greet(CONNECTION_T *conn) {
  Socket *socket = conn->client_socket;
  if (!socket || socket->fd < 0) return true;
  // The settings of now: a reload's new rule (or certificate) applies to
  // the connections accepted after it.
  SettingsView view(nullptr);
  const NetworkSettings *s = view.get(NetworkSection::key);
  const Listen *rule = s ? s->listener_for(conn->interface_ip, conn->listen_port) : nullptr;
  if (!rule) return true;

  if (rule->proxy_protocol) {
    bool trusted = false;
    try {
      // This checks the peer's own address, i.e. the balancer's, before any PROXY header replaces
      // it; a ConfigError from the lookup counts as untrusted.
      trusted = s->proxy_sources.has(ip_of(conn));
    } catch (const ConfigError &) {
    }
    if (!trusted) {
      putlog(L_SECURITY | L_WARN, "[IP:%s] closed on port %d: not a trusted PROXY header sender (proxysources)",
             ip_of(conn), conn->listen_port);
      return false;
    }
    ProxyHeader header;
    std::string why;
    if (proxy_header_read(socket->fd, PROXY_HEADER_WAIT_MS, &header, &why) != ProxyParse::Done) {
      putlog(L_SECURITY | L_WARN, "[IP:%s] closed on port %d: %s", ip_of(conn), conn->listen_port, why.c_str());
      return false;
    }
    if (header.has_addresses) {
      putlog(L_NETWORK, "[IP:%s] PROXY header (version %d) for client %s port %u", ip_of(conn), header.version,
             header.source.c_str(), header.source_port);
      free(conn->client_ip);
      // Later logging and rules see the client address the header carried.
      conn->client_ip = xstrdup(header.source.c_str());
    } else {
      putlog(L_NETWORK, "[IP:%s] PROXY header (version %d) without a client: the balancer's own connection",
             ip_of(conn), header.version);
    }
  }

  if (!rule->tls_certificate.empty()) {
    // Held for the handshake: the session takes its own reference.
    std::shared_ptr<SSL_CTX> tls = rule->tls;
    // A rule with a certificate but no loaded context closes the connection instead of falling
    // back to plain text.
    if (!tls) {
      putlog(L_ERROR | L_NETWORK, "[IP:%s] closed on port %d: the listener's TLS certificate could not be loaded",
             ip_of(conn), conn->listen_port);
      return false;
    }
    if (!socket->AcceptTls(tls.get(), TLS_HANDSHAKE_WAIT_S, ip_of(conn))) return false;
  }
  return true;
}

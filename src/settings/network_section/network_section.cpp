/*
 * Handles the network section: listener rules, the proxysources address list, and rules choosing
 * the local address of outgoing connections. validate refuses the first flawed listener rule with
 * a FieldError, including TLS files that do not load. update copies every rule into a
 * NetworkSettings snapshot and builds a TLS context for each enabled listener that has a
 * certificate. check makes the open sockets match that snapshot, check_bindable only probes ports
 * and reports, and interface_select and listener_for answer per-connection questions from the
 * snapshot.
 */
#include "settings/network_section/network_section.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "base/log/log.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"
#include "core/connection/transaction.h"
#include "net/network/listen_probe.h"
#include "net/network/network.h"
#include "net/ssl/ssl.h"

NetworkSection *network_section = nullptr;

// proxysources is the single global option; listeners are subsection 0 and outgoing interfaces
// subsection 1.
enum { G_PROXYSOURCES };
enum {
  LISTEN_ENABLED,
  LISTEN_COMMENT,
  LISTEN_PORT,
  LISTEN_ADDRESS,
  LISTEN_PROXYPROTOCOL,
  LISTEN_TLSCERT,
  LISTEN_TLSKEY
};
enum { IFACE_ENABLED, IFACE_COMMENT, IFACE_GROUPS, IFACE_PROFILES, IFACE_ADDRESS };

NetworkSection::NetworkSection() : Section("network") {
  require_field(0, LISTEN_ENABLED, {FIELD_BOOL});
  require_field(0, LISTEN_COMMENT, {FIELD_STRING});
  require_field(0, LISTEN_PORT, {FIELD_INT});
  require_field(0, LISTEN_ADDRESS, {FIELD_STRING});
  require_field(0, LISTEN_PROXYPROTOCOL, {FIELD_BOOL});
  require_field(0, LISTEN_TLSCERT, {FIELD_STRING});
  require_field(0, LISTEN_TLSKEY, {FIELD_STRING});
  require_field(-1, G_PROXYSOURCES, {FIELD_IP_RANGE_LIST});
  require_field(1, IFACE_ENABLED, {FIELD_BOOL});
  require_field(1, IFACE_COMMENT, {FIELD_STRING});
  require_field(1, IFACE_GROUPS, {FIELD_STRING_LIST});
  require_field(1, IFACE_PROFILES, {FIELD_STRING_LIST});
  require_field(1, IFACE_ADDRESS, {FIELD_STRING});
  update();
}

// A relative certificate or key path is taken from the configuration
// file's directory: the daemon's own working directory is "/" once it runs
// in the background, and a reload must find the same file as the start.
static std::string config_relative(const std::string &path) {
  // With configfile "/etc/p/proxy.conf", "certs/a.pem" becomes "/etc/p/certs/a.pem"; absolute or
  // empty paths, an empty configfile, or one without a slash leave the path as written.
  if (path.empty() || path[0] == '/' || !configfile[0]) return path;
  std::string dir = configfile;
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? path : dir.substr(0, slash + 1) + path;
}

// The listener's TLS context from the rule's files (null: *which names the
// flawed file, and *why what is wrong with it, with the path it was read
// from when that is not the one written).
static std::shared_ptr<SSL_CTX> listener_context(const std::string &cert, const std::string &key, TlsFile *which,
                                                 std::string *why) {
  std::string cert_path = config_relative(cert), key_path = config_relative(key);
  auto ctx = ssl_server_context(cert_path, key_path, which, why);
  // ssl_server_context sets which to the file it failed on; the resolved path is prefixed only
  // when it differs, as in "(/etc/p/certs/a.pem) " before the reason.
  bool is_key = *which == TlsFile::Key;
  const std::string &read = is_key ? key_path : cert_path;
  if (!ctx && read != (is_key ? key : cert)) *why = "(" + read + ") " + *why;
  return ctx;
}

void NetworkSection::validate(const SectionLoad &staged) {
  if (staged.items.empty()) return;
  // Also true when the staged fields do not reach the proxysources position.
  bool no_senders = staged.fields.size() <= G_PROXYSOURCES || staged.fields[G_PROXYSOURCES].ip_range_list.empty();
  int position = 0;
  // Only listener rules are checked; interface rules are taken as they are.
  for (const Item &item : staged.items[0]) {
    position++;
    const FieldVector &f = item.fields;
    const Field *bad = nullptr;
    std::string problem;
    // The checks run in order and only the first problem of a rule is kept; the first flawed rule
    // ends validation with a throw.
    int port = f[LISTEN_PORT].int_value;
    struct in_addr address;
    const std::string &cert = f[LISTEN_TLSCERT].string_value, &key = f[LISTEN_TLSKEY].string_value;
    // -1 means the rule opens no socket; 0 and anything above 65535 are refused.
    if (port != -1 && (port < 1 || port > 65535)) {
      bad = &f[LISTEN_PORT];
      problem = "must be a port from 1 to 65535 (or -1 for none)";
    } else if (!f[LISTEN_ADDRESS].string_value.empty() &&
               inet_pton(AF_INET, f[LISTEN_ADDRESS].string_value.c_str(), &address) != 1) {
      bad = &f[LISTEN_ADDRESS];
      problem = "must be an IPv4 address, or empty for every address";
    } else if (f[LISTEN_PROXYPROTOCOL].int_value && no_senders) {
      // Every connection would be closed.
      bad = &f[LISTEN_PROXYPROTOCOL];
      problem = "needs the section option proxysources: the addresses trusted to send PROXY headers";
    } else if (cert.empty() != key.empty()) {
      bad = cert.empty() ? &f[LISTEN_TLSCERT] : &f[LISTEN_TLSKEY];
      problem = cert.empty() ? "must name the certificate (PEM) of the key given in tlskey"
                             : "must name the private key (PEM) of the certificate given in tlscert";
    } else if (!cert.empty()) {
      TlsFile which = TlsFile::Certificate;
      // Loading the pair here proves both files read and fit together before the load is accepted;
      // the context is dropped, and update builds its own.
      if (!listener_context(cert, key, &which, &problem))
        bad = which == TlsFile::Key ? &f[LISTEN_TLSKEY] : &f[LISTEN_TLSCERT];
    }
    if (!bad) continue;
    FieldError flaw;
    flaw.section = name;
    flaw.element = item.subsection;
    flaw.rule = position;
    flaw.rule_comment = f[LISTEN_COMMENT].string_value;
    flaw.field = bad->name;
    flaw.value = bad->string_value;
    flaw.problem = problem;
    flaw.line = item.line;
    throw flaw;
  }
}

const Listen *NetworkSettings::listener_for(const char *address, int port) const {
  const Listen *any = nullptr;
  for (const Listen &l : listens) {
    if (l.enabled != 1 || l.port != port) continue;
    if (l.address.empty()) {
      if (!any) any = &l;
    } else if (address && l.address == address) {
      return &l;
    }
  }
  return any;
}

const SettingsKey<NetworkSettings> NetworkSection::key;

void NetworkSection::update() {
  auto s = std::make_shared<NetworkSettings>();
  s->proxy_sources = fields[G_PROXYSOURCES].ip_range_list;
  for (const auto &item : subsections[0].items) {
    const FieldVector &f = item.fields;
    Listen l;
    l.enabled = f[LISTEN_ENABLED].int_value;
    l.comment = f[LISTEN_COMMENT].string_value;
    l.port = f[LISTEN_PORT].int_value;
    l.address = f[LISTEN_ADDRESS].string_value;
    l.proxy_protocol = f[LISTEN_PROXYPROTOCOL].int_value != 0;
    l.tls_certificate = f[LISTEN_TLSCERT].string_value;
    l.tls_key = f[LISTEN_TLSKEY].string_value;
    // Disabled listeners and those without a certificate keep a null tls.
    if (l.enabled == 1 && !l.tls_certificate.empty()) {
      TlsFile which = TlsFile::Certificate;
      std::string why;
      l.tls = listener_context(l.tls_certificate, l.tls_key, &which, &why);
      // Checked at load; a file changed since then leaves the listener
      // refusing its connections until the next load.
      if (!l.tls)
        putlog(L_ERROR | L_NETWORK, "listener %s:%d: %s %s %s", l.address.empty() ? "0.0.0.0" : l.address.c_str(),
               l.port, which == TlsFile::Key ? "TLS key" : "TLS certificate",
               (which == TlsFile::Key ? l.tls_key : l.tls_certificate).c_str(), why.c_str());
    }
    // Disabled and portless listeners stay in the snapshot too; check and listener_for skip them.
    s->listens.push_back(std::move(l));
  }
  for (const auto &item : subsections[1].items) {
    const FieldVector &f = item.fields;
    s->interfaces.push_back(Interface{f[IFACE_ENABLED].int_value, f[IFACE_COMMENT].string_value,
                                   f[IFACE_GROUPS].string_list, f[IFACE_PROFILES].string_list,
                                   f[IFACE_ADDRESS].string_value});
  }
  settings_stage(key, std::shared_ptr<const NetworkSettings>(std::move(s)));
}

// Returns the number of sockets kept or opened; problems may be null, and failures then go
// unreported.
int NetworkSection::check(std::vector<std::string> *problems) {
  SettingsView view(nullptr);
  const NetworkSettings *s = view.get(key);
  if (!s) return 0;
  // A listener already open on a wanted address stays as it is (the same
  // socket, so nothing queued on it is lost); a new one opens before any
  // other closes; those no longer wanted retire last.
  std::vector<int> keep;
  std::vector<const Listen *> to_open;
  for (const auto &l : s->listens) {
    if (l.enabled != 1 || l.port == -1) continue;
    // An existing socket on the wanted port and address is kept rather than reopened.
    int slot = net_listen_find(l.port, l.address.c_str());
    if (slot >= 0) {
      // Two rules naming the same address share one slot, counted once.
      if (std::find(keep.begin(), keep.end(), slot) == keep.end()) keep.push_back(slot);
    } else {
      to_open.push_back(&l);
    }
  }
  for (const Listen *l : to_open) {
    const char *address = l->address.empty() ? nullptr : l->address.c_str();
    // Skips a second rule for an address already opened earlier in this loop.
    if (net_listen_find(l->port, address) >= 0) continue;  // the same address twice
    int error = 0;
    int slot = net_listen(l->port, address, &error);
    // Retries exactly once, and only when a socket to be retired could be released for this port.
    if (slot < 0 && error == EADDRINUSE) {
      // A listener of ours on the same port with an address that overlaps
      // (any and one address) that is going away: it must let the port go
      // first.
      if (net_listen_release_port(l->port, keep)) slot = net_listen(l->port, address, &error);
    }
    if (slot >= 0) {
      keep.push_back(slot);
    } else if (problems) {
      problems->push_back("cannot listen on " + (l->address.empty() ? std::string("0.0.0.0") : l->address) + ":" +
                          std::to_string(l->port) + ": " + strerror(error));
    }
  }
  // Closing comes last, after every new socket is open, so a port being moved is never left
  // without a listener for longer than needed.
  net_listen_retire_others(keep);
  return static_cast<int>(keep.size());
}

// Opens nothing: each enabled listener with a port is probed, and only those found unavailable are
// reported.
void NetworkSection::check_bindable(const std::vector<pid_t> &daemons, std::vector<std::string> *problems) {
  SettingsView view(nullptr);
  const NetworkSettings *s = view.get(key);
  if (!s) return;
  for (const auto &l : s->listens) {
    if (l.enabled != 1 || l.port == -1) continue;
    ListenProbeResult r = net_listen_probe(l.port, l.address.c_str(), daemons);
    // The note after the error text is added only for EADDRINUSE when daemons were given, saying
    // whether the holder could be identified.
    if (r.state != ListenProbe::Unavailable) continue;
    problems->push_back("cannot listen on " + (l.address.empty() ? std::string("0.0.0.0") : l.address) + ":" +
                        std::to_string(l.port) + ": " + strerror(r.error) +
                        (r.error != EADDRINUSE || daemons.empty() ? ""
                         : r.daemon_unreadable      ? " (the running daemon's sockets could not be read to tell)"
                                                    : " (not by the running daemon)"));
  }
}

// Uses the first enabled rule matching the connection's groups and profiles; no snapshot, no match
// or an address that does not parse all give 0.
uint32_t NetworkSection::interface_select(const CONNECTION_T *conn) {
  uint32_t address = 0;
  SettingsView view(conn->tx.get());
  const NetworkSettings *s = view.get(key);
  if (!s) return 0;
  for (const auto &i : s->interfaces) {
    if (!i.enabled || !profile_find(conn->tx->user_groups, i.user_groups) ||
        !profile_find(conn->tx->profiles, i.profiles))
      continue;
    putlog(L_NETWORK, "binding outgoing connection to %s", i.ip.c_str());
    try {
      address = address_to_int(i.ip);
    } catch (ConfigError &) {
      address = 0;
    }
    // The search stops at the first matching rule even when its address did not parse, so later
    // rules are never tried.
    break;
  }
  return address;
}

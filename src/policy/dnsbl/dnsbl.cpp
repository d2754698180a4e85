/*
 * Blocks a request whose host a DNS blocklist lists. dnsbl_reqcheck runs at the request check
 * stage and passes the connection to check_and_block. That method reads the section's current
 * snapshot, builds the query name with dnsbl_query_name, looks the name up as an A record and
 * compares the first answer with the listed ranges. A listed answer ends the request with a 403
 * page. update() rebuilds the snapshot whenever the section changes.
 */
#include "policy/dnsbl/dnsbl.h"

#include <arpa/inet.h>
#include <string.h>

#include "base/log/log.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/request/request.h"
#include "http/protocol/protocol.h"
#include "services/dnslookup/dnslookup.h"
#include "services/dnslookup/suffix.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/policy/dnsbl";

DnsblSection *dnsbl_section = nullptr;

// Global option positions.
enum { G_ENABLED, G_TEMPLATE, G_ZONE, G_LISTED };

// Longest name asked of the blocklist.
static constexpr size_t QUERY_NAME_MAX = 1023;

static int dnsbl_reqcheck(CONNECTION_T *conn, Filebuf *) {
  // Requests addressed to the proxy's own interface host are never checked here.
  if (conn->tx->request && is_interface_host(conn->tx->request->host)) return 0;
  return dnsbl_section ? dnsbl_section->check_and_block(conn) : 0;
}

const SettingsKey<DnsblSettings> DnsblSection::key;

DnsblSection::DnsblSection() : Section("dnsbl") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_TEMPLATE, {FIELD_STRING});
  require_field(-1, G_ZONE, {FIELD_STRING});
  require_field(-1, G_LISTED, {FIELD_IP_RANGE_LIST});
  // The first snapshot is staged under the write lock before the processor is added, so the first
  // checked request already finds settings.
  write_lock();
  update();
  unlock();
  processors.Add(dnsbl_reqcheck, STAGE_REQUEST_CHECK);
}

DnsblSection::~DnsblSection() { processors.Remove(dnsbl_reqcheck); }

void DnsblSection::update() {
  auto next = std::make_shared<DnsblSettings>();
  next->on = fields[G_ENABLED].int_value == 1;
  next->template_name = fields[G_TEMPLATE].string_value;
  next->zone = fields[G_ZONE].string_value;
  while (!next->zone.empty() && next->zone.back() == '.') next->zone.pop_back();
  next->listed = fields[G_LISTED].ip_range_list;
  settings_stage(key, std::shared_ptr<const DnsblSettings>(std::move(next)));
}

std::string dnsbl_query_name(const std::string &host, const std::string &zone) {
  std::string h = host;
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (char &c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string domain;
  struct in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    // Address lists are keyed by the octets in reverse.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&v4);
    domain = std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
             std::to_string(b[0]);
  } else {
    domain = suffix_list().registrable(h);
  }
  std::string name = domain + "." + zone;
  // A name longer than QUERY_NAME_MAX yields an empty string, which check_and_block takes as no
  // lookup at all.
  return name.size() > QUERY_NAME_MAX ? std::string() : name;
}

int DnsblSection::check_and_block(CONNECTION_T *conn) {
  // The view holds the snapshot across the lookup's fiber switches.
  SettingsView view(conn->tx.get());
  const DnsblSettings *options = view.get(key);
  const HEADER *req = conn->tx->request;
  // A missing snapshot, a disabled section, a bypass flag, an empty zone or an empty range list
  // each let the request pass.
  if (!options || !options->on || (conn->tx->bypass & BYPASS_DNSBL) || options->zone.empty() || options->listed.empty()) return 0;
  if (!req || !req->host || !*req->host) return 0;
  // An IPv6 literal has no name to ask about.
  if (strchr(req->host, ':')) return 0;
  std::string name = dnsbl_query_name(req->host, options->zone);
  if (name.empty()) return 0;
  DnsAnswer answer = dns_lookup(name, DNS_TYPE_A);
  // A failed lookup or an empty answer lets the request pass. Only the first returned address is
  // compared.
  if (answer.status != DNS_ANSWER_FOUND || answer.addresses.empty()) return 0;
  const std::string &address = answer.addresses.front();
  bool listed = false;
  try {
    listed = options->listed.has(address);
  } catch (const ConfigError &) {
    listed = false;
  }
  if (!listed) return 0;

  // The answer is stored as DNSBL_IP and the request body is dropped before the refusal page is
  // sent. The page is the section's template, or "blocked" when none is set.
  connection_variable_set(conn, "DNSBL_IP", address);
  request_body_drop(conn);
  const char *page = options->template_name.empty() ? "blocked" : options->template_name.c_str();
  refuse_request(conn, page, 403, "DNSBL", address, "DNS BlackList", address);
  putlog(L_DNSBL, "domain %s is blacklisted", log_escaped(req->host).c_str());
  return 1;
}

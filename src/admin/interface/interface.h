// The web administration interface: pages served on the interface host
// name through the proxy, behind the interface right and a login session.
#pragma once

#include "base/misc/misc.h"

#include <string>

#include "admin/editor/cgi.h"

struct CONNECTION_T;
class Filebuf;

// Bytes of a form the interface reads at most; a larger POST is refused
// with 413, whatever upload buffer the general rules give other requests.
constexpr size_t INTERFACE_FORM_MAX = 1024 * 1024;

// Installs interface_handle_request as the pipeline's interface handler;
// called once at start-up.
void interface_init();
// Registers the diagnostic pages of the URL commands "profiles",
// "mimeprofiles", "variables", "headers" and "raw" (interface_init does).
void interface_diagnostics_init();
// Serves one interface request.
void interface_handle_request(CONNECTION_T *conn);

// What a page works with.
struct InterfacePage {
  CONNECTION_T *conn = nullptr;
  Filebuf *out = nullptr;
  CGIMap form;
  // POST carrying the session's form token: the page may change state.
  bool change_allowed = false;
  std::string token;  // the session's form token, for the forms a page writes
};

// Opens a POST form to action carrying the form token.
void interface_form_open(InterfacePage *page, const char *action);
// A header line as the headers page shows it: credentials and cookies masked.
std::string interface_masked_value(const std::string &name, const std::string &value);
// The log page's buffer size from its form text: 0 when it is not a number
// between 1 and LOG_PAGE_SIZE_MAX.
constexpr int LOG_PAGE_SIZE_MAX = 100000;
int interface_log_size(const std::string &text);

// The directory cache as an XML document.
std::string interface_ldapcache_xml();
// The directory cache for export: one line per entry, the login name, a
// TAB and the DN, then a TAB and the profiles joined by "," (whole ones,
// at most LDAP_EXPORT_PROFILES_MAX bytes) when it has any. A TAB, CR or LF
// inside a value is written as in a DN, "\09", "\0d", "\0a".
constexpr size_t LDAP_EXPORT_PROFILES_MAX = 4096;
std::string interface_ldapcache_lines();

// The statistics in the Prometheus text exposition format.
std::string interface_metrics();

// Pages (pages.cpp).
void interface_page_connections(InterfacePage *page);
void interface_page_dnscache(InterfacePage *page);
void interface_page_headers(InterfacePage *page);
void interface_page_config(InterfacePage *page);
void interface_page_save(InterfacePage *page);
void interface_page_load(InterfacePage *page);
void interface_page_log(InterfacePage *page);
void interface_page_cache(InterfacePage *page);
void interface_page_pool(InterfacePage *page);
void interface_page_prefetch(InterfacePage *page);
void interface_page_stats(InterfacePage *page);
void interface_page_urlbl(InterfacePage *page);
void interface_page_ldap(InterfacePage *page);
void interface_page_vexorin(InterfacePage *page);

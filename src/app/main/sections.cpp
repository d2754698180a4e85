// The sections, built in their fixed order: the only place that names every
// one of them.
#include "app/main/main.h"
#include "core/stats/stats.h"
#include "policy/access/access.h"
#include "policy/antivirus/antivirus.h"
#include "policy/category/category.h"
#include "policy/cookies/cookies.h"
#include "policy/dnsbl/dnsbl.h"
#include "policy/filter/filter.h"
#include "policy/forward/forward.h"
#include "policy/headers/headers.h"
#include "policy/icap/icap.h"
#include "policy/keywords/keywords.h"
#include "policy/ldap/ldap_section.h"
#include "policy/limits/limits.h"
#include "policy/mime/mime.h"
#include "policy/redirect/redirect.h"
#include "policy/rewrite/rewrite.h"
#include "services/cache/cache.h"
#include "services/cluster/cluster.h"
#include "policy/urlbl/urlbl.h"
#include "settings/ftp/ftp.h"
#include "settings/general/general.h"
#include "settings/network_section/network_section.h"
#include "settings/pac/pac.h"
#include "settings/profiles/profiles.h"
#include "settings/templates/templates.h"

// Allocates each section with new and keeps most of them in globals that the rest of the program
// reads them through; nothing here frees them, and a second call would assign a fresh set over the
// stored pointers.
void config_sections_create() {
  // The fixed construction order; sections not built yet are left out.
  access_section = new AccessSection();
  filter_section = new FilterSection();
  cache_section = new CacheSection();
  forward_section = new ForwardSection();
  general_section = new GeneralSection();
  dnsbl_section = new DnsblSection();
  // The listeners come from this section's settings, which is why the -L option is accepted but
  // ignored.
  network_section = new NetworkSection();
  header_section = new HeaderSection();
  template_section = new TemplateSection();
  cookie_section = new CookieSection();
  ldap_section = new LdapSection();
  rewrite_section = new RewriteSection();
  icap_section = new ICAPSection();
  // The antivirus sections are made one per scanner kind, each told its scanner by the argument,
  // and no global here keeps their pointers.
  new AntivirusSection(Scanner::FProt);
  new AntivirusSection(Scanner::Kaspersky);
  new AntivirusSection(Scanner::Sophie);
  category_section = new CategorySection();
  ftp_section = new FtpSection();
  profile_section = new ProfileSection();
  mime_section = new MimeSection();
  redirect_section = new RedirectSection();
  keyword_section = new KeywordSection();
  limit_section = new LimitSection();
  // ClamAV's section is made at this point of the order rather than beside the other three
  // scanners.
  new AntivirusSection(Scanner::ClamAV);
  urlbl_section = new URLBLSection();
  pac_section = new PacSection();
  cluster_section = new ClusterSection();
}

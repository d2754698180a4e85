/*
 * Refuses requests whose host and path are listed in a blacklist category named by an allow or
 * deny rule, and serves the "urlbl" interface page that searches the loaded lists. update() stages
 * a snapshot of the rules that carries over the lists already loaded. load() turns loading on, and
 * load() and refresh() go through reload(). reload() reads the directory with no lock held and
 * then stages a copy of the current rules with the new lists. A request reads one snapshot through
 * SettingsView, and the lists are shared by pointer, so old lists are freed only when the last
 * snapshot holding them goes. check() decides block or pass from the default-deny flag and the two
 * rule lists.
 */
#include "policy/urlbl/urlbl.h"

#include <time.h>

#include "base/fiber/fiber.h"
#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/regexp/regexp.h"
#include "config/section/configdoc.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/request/request.h"
#include "http/protocol/protocol.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/policy/urlbl";

URLBLSection *urlbl_section = nullptr;

// Global option positions.
enum { G_ENABLED, G_DEFAULT_DENY, G_DIRECTORY, G_TEMPLATE };
// Rule field positions.
enum { R_ENABLED, R_COMMENT, R_GROUPS, R_PROFILES, R_CATEGORIES, R_TEMPLATE };
// Subsections.
enum { S_ALLOW, S_DENY };

// Allow and deny items share this field layout.
URLBL::URLBL(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  categories = f[R_CATEGORIES].string_list;
  template_name = f[R_TEMPLATE].string_value;
}

// The interface host is never checked. The stage answers 1 when the request was refused.
static int urlbl_reqcheck(CONNECTION_T *conn, Filebuf *) {
  if (conn->tx->request && is_interface_host(conn->tx->request->host)) return 0;
  return urlbl_section && urlbl_section->check_and_block(conn) ? 1 : 0;
}

const SettingsKey<UrlblSettings> URLBLSection::key;

URLBLSection::URLBLSection() : Section("urlblacklist") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_DEFAULT_DENY, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_DIRECTORY, {FIELD_STRING});
  require_field(-1, G_TEMPLATE, {FIELD_STRING});
  // Both subsections get the same field types, because one constructor reads items of either.
  for (int sub : {S_ALLOW, S_DENY}) {
    require_field(sub, R_ENABLED, {FIELD_BOOL});
    require_field(sub, R_COMMENT, {FIELD_STRING});
    require_field(sub, R_GROUPS, {FIELD_STRING_LIST});
    require_field(sub, R_PROFILES, {FIELD_STRING_LIST});
    require_field(sub, R_CATEGORIES, {FIELD_STRING_LIST});
    require_field(sub, R_TEMPLATE, {FIELD_STRING});
  }
  // Settings are staged before the processor is registered, so the first request finds a snapshot,
  // at first without lists.
  write_lock();
  update();
  unlock();
  processors.Add(urlbl_reqcheck, STAGE_REQUEST_CHECK);
  section_pages.Add(interface_page_urlbl, "urlbl");
}

URLBLSection::~URLBLSection() {
  processors.Remove(urlbl_reqcheck);
  section_pages.Remove(interface_page_urlbl);
}

void URLBLSection::update() {
  auto next = std::make_shared<UrlblSettings>();
  // The ints become bools, so any nonzero value turns the option on.
  next->on = fields[G_ENABLED].int_value != 0;
  next->default_deny = fields[G_DEFAULT_DENY].int_value != 0;
  next->template_name = fields[G_TEMPLATE].string_value;
  for (const auto &item : subsections[S_ALLOW].items) next->allow.push_back(std::make_shared<const URLBL>(item));
  for (const auto &item : subsections[S_DENY].items) next->deny.push_back(std::make_shared<const URLBL>(item));
  // The lists stay until refresh() has read the directory again.
  if (staged_) next->lists = staged_->lists;
  // Kept so that reload() can copy the current rules when it attaches new lists.
  staged_ = next;
  settings_stage(key, staged_);
  // The new directory is only read by a later reload, which compares it with the one it started
  // from.
  directory_ = fields[G_DIRECTORY].string_value;
}

void URLBLSection::refresh() {
  // After start-up, a load or an edit reads the lists again when the
  // directory or one of its files changed.
  bool loaded;
  {
    SectionLock lock(this, LockMode::Read);
    // Before load() has run, refresh does nothing, so edits made during start-up do not read the
    // lists.
    loaded = loaded_;
  }
  if (loaded) reload(false);
}

void URLBLSection::load() {
  // Held for the whole reload, which makes reloads run one at a time, as the check under the write
  // lock in reload() relies on.
  DocumentLock document;
  {
    SectionLock lock(this, LockMode::Write);
    loaded_ = true;
  }
  reload(true);
}

void URLBLSection::reload(bool force) {
  std::string directory, loaded_signature;
  {
    SectionLock lock(this, LockMode::Read);
    directory = directory_;
    loaded_signature = signature_;
  }
  // Without force, an unchanged signature ends the reload. An empty directory gives an empty
  // signature and an empty set of lists.
  std::string signature = directory.empty() ? std::string() : blacklist_signature(directory);
  if (!force && signature == loaded_signature) return;
  // Millions of hosts take seconds to read: on a thread of the blocking
  // pool, with no lock held, while requests go on with the old lists.
  auto next = std::make_shared<Blacklists>();
  if (!directory.empty()) {
    // The lambda runs on the blocking pool while the fiber waits. It fills next, which the code
    // below installs.
    fiber_blocking([&] {
      struct timespec start, end;
      clock_gettime(CLOCK_MONOTONIC, &start);
      std::string error;
      if (!next->load(directory, &error)) {
        putlog(L_ERROR | L_URLBL, "failed to load URL blacklist from %s: %s", log_escaped(directory.c_str()).c_str(),
               error.c_str());
        // next stays empty and is still installed below, so every category lookup then finds
        // nothing.
        return;
      }
      clock_gettime(CLOCK_MONOTONIC, &end);
      // Monotonic time, so changes to the clock do not distort the logged duration.
      double ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
      putlog(L_URLBL, "loaded %d categories", static_cast<int>(next->categories().size()));
      size_t hosts = next->hosts();
      putlog(L_URLBL, "URL blacklist: %zu hosts in %.0f ms, %zu bytes (%.1f bytes per host)", hosts, ms,
             next->bytes(), hosts ? static_cast<double>(next->bytes()) / hosts : 0.0);
    });
  }
  std::shared_ptr<const UrlblSettings> old;
  {
    // The write lock only covers the swap. If an update changed the directory meanwhile, these
    // lists are discarded.
    SectionLock lock(this, LockMode::Write);
    // Reloads run one at a time (documentlock); the directory can only have
    // changed through a load that has not refreshed yet, and will.
    if (directory_ != directory) return;
    // The rules as they are, with the new lists.
    auto settings = std::make_shared<UrlblSettings>(*staged_);
    // A copy of the staged rules with the new lists; the rules themselves are shared and not
    // copied.
    settings->lists = std::move(next);
    // old is declared outside this block, so the previous settings are released only after the
    // lock is gone.
    old = std::move(staged_);
    staged_ = std::move(settings);
    settings_stage(key, staged_);
    // Recorded only once the lists are installed, so an aborted reload is retried later.
    signature_ = signature;
  }
  // The old lists go with the last snapshot or request holding them, never
  // under the lock.
}

// The shared pointer keeps the lists alive for the caller even if a reload replaces them.
std::shared_ptr<const Blacklists> URLBLSection::lists() {
  SettingsView view(nullptr);
  const UrlblSettings *s = view.get(key);
  return s ? s->lists : nullptr;
}

// The first rule of the list that applies and lists the request; its
// category goes to *category. An allow rule must list every form of the
// path, a deny rule one.
static const URLBL *first_match(const std::vector<std::shared_ptr<const URLBL>> &list, const Blacklists &lists, const CONNECTION_T *conn,
                                const std::string &host, const BlacklistPath &path, PathForms forms,
                                std::string *category) {
  // Rules are tried in order, and within a rule its categories in their order. Disabled rules,
  // rules that profile_find rejects for groups or profiles, and unknown category names are passed
  // over.
  for (const auto &entry : list) {
    const URLBL &rule = *entry;
    if (!rule.enabled) continue;
    if (!profile_find(conn->tx->user_groups, rule.user_groups) || !profile_find(conn->tx->profiles, rule.profiles)) continue;
    for (const std::string &name : rule.categories) {
      const BlacklistCategory *c = lists.category(name);
      if (c && c->listed(host, path, forms)) {
        *category = name;
        return &rule;
      }
    }
  }
  return nullptr;
}

const URLBL *URLBLSection::check(const UrlblSettings &rules, CONNECTION_T *conn, std::string *category) {
  const Blacklists &lists = *rules.lists;
  // Bypass or a switched-off section lets every request pass.
  if (!rules.on || (conn->tx->bypass & BYPASS_URLBLACKLIST)) return nullptr;
  const HEADER *req = conn->tx->request;
  // A request without a host is never blocked.
  if (!req || !req->host || !*req->host) return nullptr;
  std::string host = blacklist_host_normalise(req->host);
  BlacklistPath path(req->path ? req->path : "");
  std::string allowed;
  // Without default deny, a deny match blocks unless an allow rule lists every form of the path.
  // For example, with a deny on "ads" and an allow on "safe", a host in both categories passes.
  // The allow category is not kept.
  if (!rules.default_deny) {
    const URLBL *deny = first_match(rules.deny, lists, conn, host, path, PathForms::ANY, category);
    if (!deny || first_match(rules.allow, lists, conn, host, path, PathForms::EVERY, &allowed)) return nullptr;
    return deny;
  }
  // With default deny, anything no allow rule covers is refused with an empty category. Allowed
  // requests still go through the deny list.
  if (!first_match(rules.allow, lists, conn, host, path, PathForms::EVERY, &allowed)) {
    category->clear();
    return &rules.default_rule;
  }
  return first_match(rules.deny, lists, conn, host, path, PathForms::ANY, category);
}

bool URLBLSection::check_and_block(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const UrlblSettings *rules = view.get(key);
  if (!rules) return false;
  std::string category;
  const URLBL *rule = check(*rules, conn, &category);
  if (!rule) return false;
  const HEADER *req = conn->tx->request;
  const char *ip = conn->client_ip ? conn->client_ip : "-";
  // An empty category marks a default deny, which sets no variable.
  if (!category.empty()) {
    // Category names come from third-party lists: templates escape
    // variables, and the log line escapes them too.
    connection_variable_set(conn, "CATEGORY", category);
    putlog(L_URLBL, "[IP:%s] match found in %s category", ip, log_escaped(category.c_str()).c_str());
  }
  putlog(L_URLBL, "blocked %s%s", log_escaped(req->host).c_str(), log_escaped(req->path ? req->path : "").c_str());
  // The rule's template comes first, then the section's, then "blacklisted".
  std::string page = !rule->template_name.empty()   ? rule->template_name
                     : !rules->template_name.empty() ? rules->template_name
                                                     : std::string("blacklisted");
  // The request body is dropped before the refusal is sent.
  request_body_drop(conn);
  // The category, or "default deny", is passed as the reason.
  std::string reason = category.empty() ? "default deny" : category;
  refuse_request(conn, page.c_str(), 403, "urlbl", reason, "URL BlackList", reason);
  return true;
}

namespace {

// Categories per row of the search form.
constexpr int URLBL_PAGE_COLUMNS = 8;
// Rows listed at most: a pattern matching every host of large lists would
// otherwise build a page of millions of rows.
constexpr int URLBL_PAGE_ROWS_MAX = 2000;

}  // namespace

// The form posts back to itself with the token. There is one checkbox per category, named after
// it, with eight to a row. Results are shown only after a submit with at least one category
// ticked.
void interface_page_urlbl(const SectionPageInput &in, Filebuf *out) {
  // The loaded lists are never changed: the snapshot needs no lock.
  std::shared_ptr<const Blacklists> lists = urlbl_section ? urlbl_section->lists() : nullptr;
  const std::string &domain = in.field("domain");
  const std::string &file = in.field("file");
  out->Addf("<form action=\"urlbl\" method=\"POST\"><input type=\"hidden\" name=\"token\" value=\"%s\">\n",
            html_escaped(in.token).c_str());
  out->Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">"
           "Search URL blacklist</td></tr>\n<tr><td colspan=\"2\"><table><tr>");
  int column = 0;
  std::vector<const BlacklistCategory *> ticked;
  if (lists) {
    for (const BlacklistCategory &c : lists->categories()) {
      if (column == URLBL_PAGE_COLUMNS) {
        out->Add("</tr><tr>");
        column = 0;
      }
      // A category counts as ticked when its field is not empty.
      bool on = !in.field(c.name).empty();
      if (on) ticked.push_back(&c);
      std::string name = html_escaped(c.name);
      out->Addf("<td><input type=\"checkbox\" name=\"%s\"%s> %s</td>", name.c_str(), on ? " checked" : "",
                name.c_str());
      column++;
    }
  }
  out->Add("</tr></table></td></tr>\n");
  out->Addf("<tr><td>Domain</td><td><input type=\"text\" name=\"domain\" size=\"40\" value=\"%s\"></td></tr>\n",
            html_escaped(domain).c_str());
  out->Addf("<tr><td>File</td><td><input type=\"text\" name=\"file\" size=\"40\" value=\"%s\"></td></tr>\n",
            html_escaped(file).c_str());
  out->Add("<tr><td colspan=\"2\"><input type=\"hidden\" name=\"show\" value=\"true\">"
           "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n");
  // The hidden "show" field keeps a first visit from starting a search.
  if (in.field("show") != "true" || ticked.empty()) return;

  REGEX *domain_re = domain.empty() ? nullptr : reg_compile(domain.c_str(), REG_ICASE_FLAG);
  REGEX *file_re = file.empty() ? nullptr : reg_compile(file.c_str(), REG_ICASE_FLAG);
  // A pattern that was given but does not compile stops the page. Any pattern that did compile is
  // freed first.
  if ((!domain.empty() && !domain_re) || (!file.empty() && !file_re)) {
    out->Add("<p>Invalid regular expression</p>\n");
    if (domain_re) reg_free(domain_re);
    if (file_re) reg_free(file_re);
    return;
  }
  out->Add("<table class=\"list\">\n<tr class=\"listhead\"><td>Category</td><td>Domain</td><td>Path</td></tr>\n");
  int rows = 0;
  bool cut = false;
  auto row = [&](const BlacklistCategory &c, std::string_view host, const std::string &path) {
    // Once the limit is reached, no more rows are added and cut records that the list was cut
    // short.
    if (rows == URLBL_PAGE_ROWS_MAX) {
      cut = true;
      return;
    }
    out->Addf("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td></tr>\n", rows % 2 == 0 ? "listodd" : "listeven",
              html_escaped(c.name).c_str(), html_escaped(host).c_str(), html_escaped(path).c_str());
    rows++;
  };
  for (const BlacklistCategory *c : ticked) {
    c->hosts.each([&](uint32_t record) {
      // each still visits every slot after the cut, but returns at once. Hosts are matched against
      // the domain pattern in lower case, as they were stored.
      if (cut) return;
      std::string host(c->hosts.host_at(record));
      if (domain_re && reg_exec(domain_re, host.c_str()) != 0) return;
      auto paths = c->paths.find(record);
      if (paths == c->paths.end()) {
        // A host listed whole is shown with the path "/", and the file pattern is tested against
        // "/".
        if (!file_re || reg_exec(file_re, "/") == 0) row(*c, host, "/");
        return;
      }
      for (const std::string &p : paths->second)
        if (!file_re || reg_exec(file_re, p.c_str()) == 0) row(*c, host, p);
    });
  }
  out->Add("</table>\n");
  if (cut) out->Addf("<p>Only the first %d matches are listed.</p>\n", URLBL_PAGE_ROWS_MAX);
  if (domain_re) reg_free(domain_re);
  if (file_re) reg_free(file_re);
}

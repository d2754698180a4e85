/*
 * Blocks responses by matching each rule's host, path and Content-Type patterns once the response
 * head has arrived. The constructor builds the first settings snapshot, then registers a
 * response-head check and the "mime" URL command page. Each request reads its own snapshot through
 * a SettingsView, and MimeSettings::check picks the blocking rule from the allow and deny lists.
 * check_and_block logs the block, fills the MIME template variable and sends a 403 page;
 * check_show renders which rule, if any, matched.
 */
#include "policy/mime/mime.h"

#include "base/log/log.h"
#include "base/regexp/regexp.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "http/protocol/protocol.h"
#include "policy/filter/filter.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/policy/mime";

MimeSection *mime_section = nullptr;

// Global option positions.
enum { G_ENABLED, G_MODE, G_TEMPLATE };
// Rule field positions.
enum { R_ENABLED, R_COMMENT, R_GROUPS, R_PROFILES, R_HOST, R_FILE, R_MIME, R_TEMPLATE };
// Subsections.
enum { S_ALLOW, S_DENY };

namespace {

// Every pattern test goes through reg_rule_holds with the section's name, the rule's comment, the
// field name and the deny flag of the list being searched.
bool pattern_holds(const Mime &rule, const REGEX *pattern, const std::string &text, bool deny, const char *field) {
  return reg_rule_holds(pattern, text.data(), text.size(), deny, "mime-filtering", rule.comment, field);
}

// A rule holds only when all of its set conditions hold. A null pattern sets no condition, but a
// set one fails when the request or response lacks that field: a MIME rule never matches a
// response with no Content-Type.
bool matches(const Mime &rule, const CONNECTION_T *conn, bool deny) {
  if (!rule.enabled) return false;
  if (!profile_find(conn->tx->user_groups, rule.user_groups) || !profile_find(conn->tx->profiles, rule.profiles))
    return false;
  const HEADER *req = conn->tx->request;
  const HEADER *resp = conn->tx->response;
  if (rule.host && (!req || !req->host || !pattern_holds(rule, rule.host, req->host, deny, "host"))) return false;
  // Match the normalised path, as the URL filter does, so an encoded spelling
  // of a path cannot slip past a rule.
  if (rule.file &&
      (!req || !req->path || !pattern_holds(rule, rule.file, filter_path_normalise(req->path), deny, "file")))
    return false;
  if (rule.mime &&
      (!resp || !resp->content_type || !pattern_holds(rule, rule.mime, resp->content_type, deny, "MIME type")))
    return false;
  return true;
}

// List order decides: the earliest matching rule wins, and null means none matched.
const Mime *first_match(const std::vector<std::shared_ptr<const Mime>> &list, const CONNECTION_T *conn, bool deny) {
  for (const auto &rule : list)
    if (matches(*rule, conn, deny)) return rule.get();
  return nullptr;
}

}  // namespace

Mime::Mime(const Item &item) : item(std::make_unique<const Item>(item)) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  // The three patterns are compiled once here and freed in the destructor, which skips any that
  // are null.
  host = reg_compile_rule(f[R_HOST].string_value);
  file = reg_compile_rule(f[R_FILE].string_value);
  mime = reg_compile_rule(f[R_MIME].string_value);
  template_name = f[R_TEMPLATE].string_value;
}

Mime::~Mime() {
  if (host) reg_free(host);
  if (file) reg_free(file);
  if (mime) reg_free(mime);
}

// Decided on the response head alone: no byte of a blocked body is read.
static int mime_respcheck(CONNECTION_T *conn) { return mime_section && !mime_section->check_and_block(conn) ? 1 : 0; }

static void mime_page(CONNECTION_T *conn) {
  if (mime_section) mime_section->check_show(conn);
}

MimeSection::MimeSection() : Section("mime-filtering") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_MODE, {FIELD_STRING_SELECT_ONE, FIELD_INT, FIELD_BOOL});
  require_field(-1, G_TEMPLATE, {FIELD_STRING});
  for (int sub : {S_ALLOW, S_DENY}) {
    require_field(sub, R_ENABLED, {FIELD_BOOL});
    require_field(sub, R_COMMENT, {FIELD_STRING});
    require_field(sub, R_GROUPS, {FIELD_STRING_LIST});
    require_field(sub, R_PROFILES, {FIELD_STRING_LIST});
    for (int p : {R_HOST, R_FILE, R_MIME, R_TEMPLATE}) require_field(sub, p, {FIELD_STRING});
  }
  // The first snapshot is staged under the write lock before the hooks are added.
  write_lock();
  update();
  unlock();
  head_checks.Add(mime_respcheck, HEAD_RESPONSE_CHECK);
  command_pages.Add(mime_page, "mime", PAGE_RESPONSE_BODY);
}

MimeSection::~MimeSection() {
  head_checks.Remove(mime_respcheck);
  command_pages.Remove(mime_page);
}

const SettingsKey<MimeSettings> MimeSection::key;

// A function-local static, default-constructed: enabled, with no patterns and a null item.
// check_show tells it apart from a real rule by its address.
const Mime &MimeSection::global_policy() {
  static const Mime policy;
  return policy;
}

// Each call builds a whole new snapshot from the current fields and stages it, leaving snapshots
// that requests already hold as they were.
void MimeSection::update() {
  auto s = std::make_shared<MimeSettings>();
  s->on = fields[G_ENABLED].int_value;
  s->template_name = fields[G_TEMPLATE].string_value;
  s->load(fields[G_MODE].int_value, subsections[S_ALLOW].items, subsections[S_DENY].items);
  settings_stage(key, std::shared_ptr<const MimeSettings>(std::move(s)));
}

// When the section is off, or the request bypasses the MIME filter, the response passes at once.
// Otherwise refusing() searches the lists with a lambda that returns the first matching rule of
// the list it is given, and the global policy is passed in as the rule it may return.
const Mime *MimeSettings::check(const CONNECTION_T *conn) const {
  if (!on || (conn->tx->bypass & BYPASS_MIMEFILTER)) return nullptr;
  return refusing([conn](const List &list, bool deny) { return first_match(list, conn, deny); },
                  &MimeSection::global_policy());
}

const Mime *MimeSection::check(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const MimeSettings *s = view.get(key);
  return s ? s->check(conn) : nullptr;
}

bool MimeSection::check_and_block(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const MimeSettings *s = view.get(key);
  const Mime *rule = s ? s->check(conn) : nullptr;
  if (!rule) return true;
  const HEADER *req = conn->tx->request;
  const HEADER *resp = conn->tx->response;
  const char *type = resp ? resp->content_type : nullptr;
  const char *host = req && req->host ? req->host : "";
  const char *path = req && req->path ? req->path : "";
  putlog(L_MIME, "blocked: mime-type %s from %s%s", type ? log_escaped(type).c_str() : "(none)", log_escaped(host).c_str(),
         log_escaped(path).c_str());
  // Template choice is the rule's own, else the section's, else "blocked". For example, a rule
  // with no template under a section naming "mimepage" uses "mimepage".
  std::string name = !rule->template_name.empty() ? rule->template_name
                     : !s->template_name.empty()  ? s->template_name
                                                  : std::string("blocked");
  conn->tx->variables.erase("MIME");
  // Templates see the declared type, or "(UNKNOWN)" when the response named none.
  conn->tx->variables["MIME"] = type ? type : "(UNKNOWN)";
  putlog(L_MIME, "blocked: [IP: %s] %s", conn->client_ip ? conn->client_ip : "",
         type ? log_escaped(type).c_str() : "(none)");
  std::string reason = type ? type : "(none)";
  // Returning false after the 403 makes mime_respcheck give 1; a response that passes gives 0.
  refuse_request(conn, name.c_str(), 403, "mime-filter", reason, "MiMe Filter", reason);
  return false;
}

void MimeSection::check_show(CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  std::string title = std::string("MIME filter match for ") + (req && req->host ? req->host : "") +
                      (req && req->path ? req->path : "");
  SettingsView view(conn->tx.get());
  const MimeSettings *s = view.get(key);
  const Mime *rule = s ? s->check(conn) : nullptr;
  // The match page gets the rule's item copy (null for the global policy) and whether the global
  // policy matched. The title uses the raw path, not the normalised one the rules tested.
  std::string html = filter_match_html(title, rule ? rule->item.get() : nullptr, rule == &global_policy());
  filter_page_send(conn, html);
}

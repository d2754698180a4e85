/*
 * Builds the settings snapshot for the "templates" section and serves pages from the built-in
 * table or from the files that rules name. update() turns each rule item into a Template and
 * stages an immutable TemplateSettings. get() and exists() look a name up in the built-in table
 * first and then among those rules through find(), and get() fills the page with the connection's
 * variables. send() and insert() build on get(), and refuse_request() sets FILTER and REASON,
 * calls send() and then records the denial in the access log.
 */
#include "settings/templates/templates.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/misc/misc.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/connection/transfer.h"
#include "core/headio/header_io.h"
#include "core/request/request.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/socket/socket.h"

// While this is null, refuse_request sends no page but still records the denial in the log.
TemplateSection *template_section = nullptr;

// These values are field positions. G_PATH indexes the global options and the R_ values index each
// rule item. The constructor registers them in this order, and Template's constructor reads them
// by the same index.
enum { G_PATH };
enum {
  R_ENABLED,
  R_COMMENT,
  R_GROUPS,
  R_PROFILES,
  R_NAME,
  R_FILE,
  R_MIME,
  R_CODE,
  R_SUPPRESS,
  R_PARSE
};

// An "@" must find its closing "@" within 64 bytes, counting itself, so a variable name can be at
// most 62 characters long.
static constexpr size_t NAME_WINDOW = 64;
static constexpr size_t PATH_MAX_LEN = 255;

// Each field is read by its R_ position with the type that TemplateSection's constructor requires
// for it, so FIELD_BOOL fields come through int_value.
Template::Template(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  name = f[R_NAME].string_value;
  file = f[R_FILE].string_value;
  mime_type = f[R_MIME].string_value;
  code = f[R_CODE].int_value;
  suppress = f[R_SUPPRESS].int_value;
  parse = f[R_PARSE].int_value;
}

TemplateSection::TemplateSection() : Section("templates") {
  require_field(-1, G_PATH, {FIELD_STRING});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_GROUPS, {FIELD_STRING_LIST});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  for (int p : {R_NAME, R_FILE, R_MIME}) require_field(0, p, {FIELD_STRING});
  require_field(0, R_CODE, {FIELD_INT});
  require_field(0, R_SUPPRESS, {FIELD_INT});
  require_field(0, R_PARSE, {FIELD_BOOL});
  // A first snapshot is staged at construction from whatever fields exist yet, with an empty
  // directory when there are none.
  update();
}

const SettingsKey<TemplateSettings> TemplateSection::key;

void TemplateSection::update() {
  // Each update builds a fresh snapshot that is never changed after staging. Rules keep the order
  // of the first subsection's items, and that order decides which rule find() returns.
  auto s = std::make_shared<TemplateSettings>();
  s->directory = fields.empty() ? "" : fields[G_PATH].string_value;
  if (!subsections.empty())
    for (const Item &item : subsections[0].items) s->rules.push_back(std::make_shared<const Template>(item));
  settings_stage(key, std::shared_ptr<const TemplateSettings>(std::move(s)));
}

// Worked example: "Hi @USER@, a@@b" with USER set to "ann" becomes "Hi ann, a@b". The result is
// built in a separate string and then replaces the buffer's contents.
void variables_parse(const VariableMap &variables, Filebuf *buffer,
                     bool escape_html) {
  const char *in = buffer->data();
  size_t len = buffer->size();
  std::string out;
  out.reserve(len);
  size_t i = 0;
  while (i < len) {
    char c = in[i];
    if (c != '@') {
      out += c;
      i++;
      continue;
    }
    if (i + 1 < len && in[i + 1] == '@') {
      out += '@';
      i += 2;
      continue;
    }
    // Near the end of the buffer the window shrinks to what is left: with 10 bytes left from the
    // "@", only the next 9 are searched.
    size_t window = len - i < NAME_WINDOW ? len - i : NAME_WINDOW;
    const void *close = memchr(in + i + 1, '@', window - 1);
    if (!close) {
      // An "@" that opens no name takes the next bytes with it.
      size_t drop = 1 + NAME_WINDOW;
      i += drop < len - i ? drop : len - i;
      continue;
    }
    size_t end = static_cast<const char *>(close) - in;
    const std::string *value = variables.get(std::string_view(in + i + 1, end - i - 1));
    // An unknown name or an empty value leaves nothing at all in place of "@NAME@".
    if (value && !value->empty()) {
      if (escape_html) {
        // The escaped copy is owned here and freed right after use; a null result appends nothing.
        char *escaped = string_to_html(value->c_str(), 0);
        out += escaped ? escaped : "";
        free(escaped);
      } else {
        out += *value;
      }
    }
    i = end + 1;
  }
  // The buffer is emptied and refilled rather than replaced, so callers keep the same Filebuf.
  buffer->Resize(0);
  buffer->Add(out.data(), out.size());
}

// Only the first nine bytes are compared, without case, so "Text/HTML; charset=utf-8" counts as
// HTML.
static bool html_type(const std::string &mime) {
  return !strncasecmp(mime.c_str(), "text/html", 9);
}

// Returns a new Filebuf that the caller deletes. HTML pages start with the "htmlheader" and
// "interface.css" entries, and both must be in the table because their pointers are used without a
// check.
static Filebuf *builtin_page(const BUILTIN_TEMPLATE *t, CONNECTION_T *conn) {
  Filebuf *page = new Filebuf;
  bool html = html_type(t->mime_type);
  if (html) {
    const BUILTIN_TEMPLATE *head = builtin_template_find("htmlheader");
    const BUILTIN_TEMPLATE *css = builtin_template_find("interface.css");
    page->Add(head->content);
    page->Add(css->content);
  }
  // Other entries give their byte count, which lets images hold NUL bytes.
  size_t len = t->length < 0 ? strlen(t->content) : static_cast<size_t>(t->length);
  if (len) page->Add(t->content, len);
  // Without a connection there are no variables, so the "@" markers stay as they are. HTML pages
  // get escaped values.
  if (t->parse && conn) variables_parse(conn->tx->variables, page, html);
  return page;
}

// Rules are tried in order and the first match wins. With a null connection only the enabled flag
// and the name are checked, so group and profile limits do not apply.
const Template *TemplateSettings::find(const CONNECTION_T *conn, const char *name) const {
  for (const auto &r : rules) {
    if (!r->enabled || r->name.empty() || strcasecmp(r->name.c_str(), name) != 0) continue;
    if (conn && (!profile_find(conn->tx->user_groups, r->user_groups) ||
                 !profile_find(conn->tx->profiles, r->profiles)))
      continue;
    return r.get();
  }
  return nullptr;
}

// A built-in name always gives the built-in page and leaves *code untouched. A rule gives a page
// only when it has a file and suppress is zero; in every other case the result is null.
Filebuf *TemplateSection::get(CONNECTION_T *conn, const char *name, int *code,
                              std::string *mime_type) {
  if (!name) return nullptr;
  SettingsView view(conn ? conn->tx.get() : nullptr);
  const TemplateSettings *s = view.get(key);
  const Template *rule = s ? s->find(conn, name) : nullptr;
  Filebuf *page = nullptr;
  // Built-in pages cannot be replaced by rules.
  if (const BUILTIN_TEMPLATE *t = builtin_template_find(name)) {
    page = builtin_page(t, conn);
    if (mime_type) *mime_type = t->mime_type;
  } else if (rule && !rule->file.empty() && rule->suppress == 0) {
    std::string path = rule->file;
    // Relative names are joined to the directory: file "deny.html" with directory "/etc/pages"
    // gives "/etc/pages/deny.html". Absolute names, or an empty directory, leave the name as
    // given.
    if (rule->file[0] != '/' && !s->directory.empty()) path = s->directory + "/" + rule->file;
    if (path.size() > PATH_MAX_LEN) path.resize(PATH_MAX_LEN);
    page = new Filebuf;
    // An unreadable file still yields a non-null page, so send() answers with an empty body
    // instead of returning false.
    if (page->Read(path.c_str()) < 0) page->Resize(0);  // unreadable: an empty page
    if (mime_type) *mime_type = rule->mime_type;
    if (rule->parse && conn) variables_parse(conn->tx->variables, page, html_type(rule->mime_type));
    // The value stays -1 for rules without a code of their own, and send() then keeps the caller's
    // status.
    if (code) *code = rule->code;
  }
  return page;
}

// Checks the same conditions as get(), in the same order, but reads no file, so a rule whose file
// is unreadable still counts.
bool TemplateSection::exists(CONNECTION_T *conn, const char *name) {
  if (!name) return false;
  if (builtin_template_find(name)) return true;
  SettingsView view(conn ? conn->tx.get() : nullptr);
  const TemplateSettings *s = view.get(key);
  const Template *rule = s ? s->find(conn, name) : nullptr;
  return rule && !rule->file.empty() && rule->suppress == 0;
}

// An empty page still counts as found: the result is true and nothing is appended.
bool TemplateSection::insert(CONNECTION_T *conn, Filebuf *buffer, const char *name) {
  Filebuf *page = get(conn, name);
  if (!page) return false;
  if (page->size()) buffer->Add(page->data(), page->size());
  delete page;
  return true;
}

bool TemplateSection::send(const char *name, CONNECTION_T *conn, int status, int *sent_status) {
  if ((conn->tx->flags & CONN_CLIENT_DETACHED) || !conn->client_socket || conn->client_socket->dead ||
      conn->client_socket->fd < 0)
    return false;
  // This runs before the page is looked up, so it happens even when get() then finds no page.
  request_body_drop(conn);

  int code = -1;
  std::string mime;
  Filebuf *page = get(conn, name, &code, &mime);
  if (!page) return false;
  if (mime.empty()) mime = "text/plain";

  HEADER *head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  // A rule's code wins over the given status: status 403 with rule code 200 sends 200, and
  // *sent_status then gets 200.
  head->status = code != -1 ? code : status;
  head->headers.push_back(HTTP_HEADER{1, "X-Template", name});
  head->flags |= HEADER_CONTENT_LENGTH;
  head->content_length = page->size();
  header_set(&head->content_type, mime.c_str());
  header_set(&head->cache_control, "no-cache");

  if (LogEntry *log = conn->tx->log) {
    log->set_cachecode(TCP_MISS);
    log->set_peercode(DIRECT);
    LogEntry::set(log->peer_host, "korvane");
    log->size = static_cast<long long>(page->size());
    log->status = head->status;
    LogEntry::set(log->mime_type, mime.c_str());
  }

  // The header is swapped in only while sending and the earlier pointer is put back, because head
  // is freed below and must not stay in the transaction.
  HEADER *saved = conn->tx->response;
  conn->tx->response = head;
  bool sent = header_send(head, conn, 0, SEND_CLIENT) >= 0;
  // The body goes out only after the header was sent and only when it is non-empty; sent reflects
  // the header's result alone.
  if (sent && page->size()) net_filebuf_send(page, conn, 0);
  conn->tx->response = saved;
  if (sent) putlog(L_TEMPLATE, "[IP:%s] sent %s", conn->client_ip ? conn->client_ip : "", name);
  if (sent && sent_status) *sent_status = head->status;
  http_header_free(head);
  delete page;
  return sent;
}

// status is passed both as the default and as the place for the sent status, so afterwards it
// holds what actually went out, and the log records that same value.
int refuse_request(CONNECTION_T *conn, const char *page, int status, const char *filter, const std::string &reason,
                   const char *shown_filter, const std::string &shown_reason) {
  // Earlier values are erased first, so a page never shows FILTER or REASON left over from a
  // previous refusal in the same transaction.
  conn->tx->variables.erase("FILTER");
  conn->tx->variables.erase("REASON");
  if (shown_filter && *shown_filter) conn->tx->variables["FILTER"] = shown_filter;
  if (!shown_reason.empty()) conn->tx->variables["REASON"] = shown_reason;
  if (template_section) template_section->send(page, conn, status, &status);
  if (LogEntry *log = conn->tx->log) log->deny(status, filter, reason.c_str());
  return status;
}

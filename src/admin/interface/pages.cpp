// The interface pages. Pages over shared tables copy what they show under
// the table's lock and format it afterwards, so that no lock is held while
// HTML is built.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/interface/interface.h"
#include "base/filebuf/filebuf.h"
#include "base/hash/hash.h"
#include "base/log/log.h"
#include "base/log/syslog.h"
#include "base/misc/misc.h"
#include "base/regexp/regexp.h"
#include "base/runtime/globals.h"
#include "config/section/configdoc.h"
#include "config/xml/xml.h"
#include "core/clientpool/clientpool.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/perflog/perflog.h"
#include "core/serverpool/serverpool.h"
#include "core/stats/stats.h"
#include "http/protocol/protocol.h"
#include "services/cache/cache.h"
#include "services/cluster/cluster.h"
#include "services/ldap/directory.h"
#include "admin/editor/editor.h"

namespace {

// Stripes alternate by parity: rows 0, 2, 4 … get "listeven" and rows 1, 3, 5 … get "listodd", so
// callers number only the rows they actually write.
const char *row_class(int row) { return row % 2 == 0 ? "listeven" : "listodd"; }

// The text of what goes into the HTML unescaped, so callers pass fixed wording such as "cache"
// rather than anything taken from a request.
void not_available(InterfacePage *page, const char *what) {
  page->out->Addf("<p>The %s is not available in this build.</p>\n", what);
}

// Opens a list table with a title row spanning every column, then one header row. The caller
// writes the rows and closes the table with "</table>". The title and column names are written
// unescaped, so they must be fixed text.
void list_head(Filebuf *out, const char *title, const std::vector<const char *> &columns) {
  out->Add("<table class=\"list\">\n");
  out->Addf("<tr class=\"listhead\"><td colspan=\"%zu\" align=\"center\"><b>%s</b></td></tr>\n", columns.size(),
            title);
  out->Add("<tr class=\"listhead\">");
  for (const char *c : columns) out->Addf("<td>%s</td>", c);
  out->Add("</tr>\n");
}

// Each cell is HTML-escaped here, so callers pass raw values. A request URL such as "/a?<b>" is
// shown literally rather than read as markup.
void list_row(Filebuf *out, int row, const std::vector<std::string> &cells) {
  out->Addf("<tr class=\"%s\">", row_class(row));
  for (const std::string &c : cells) out->Addf("<td>%s</td>", html_escaped(c).c_str());
  out->Add("</tr>\n");
}

}  // namespace

// Matches the whole header name, ignoring case, against the four credential and cookie headers and
// replaces the entire value, so even its length is not shown. Example: ("cookie", "sid=42") gives
// "********", while ("Host", "x") comes back unchanged.
std::string interface_masked_value(const std::string &name, const std::string &value) {
  static const char *hidden[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
  for (const char *h : hidden)
    if (!strcasecmp(name.c_str(), h)) return "********";
  return value;
}

int interface_log_size(const std::string &text) {
  // Rejects anything that is not one to nine plain digits before strtol runs, so signs, spaces and
  // "0x" forms never reach it, and nine digits always fit in a long. Examples: "100000" gives
  // 100000, "100001" and "0" give 0, and "-5" gives 0.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  long n = strtol(text.c_str(), nullptr, 10);
  return n >= 1 && n <= LOG_PAGE_SIZE_MAX ? static_cast<int>(n) : 0;
}

void interface_page_connections(InterfacePage *page) {
  using Row = SLOT_REQUEST;
  // Rows are copied out under threadlistlock and formatted only after it is released. The single r
  // is refilled for each slot for which thread_request_of reports a request.
  std::vector<Row> rows;
  pthread_mutex_lock(&threadlistlock);
  Row r;
  for (int i = 0; i < MAXTHREADS; i++)
    if (thread_request_of(i, &r)) rows.push_back(r);
  pthread_mutex_unlock(&threadlistlock);
  struct timeval now;
  gettimeofday(&now, nullptr);
  Filebuf *out = page->out;
  list_head(out, "Transferring", {"Client ID", "IP", "Requests", "Method", "URL", "Age"});
  int row = 0;
  for (const Row &r : rows) {
    // The age is in whole seconds since the request started. A start later than now (a clock step)
    // is shown as 0.
    long age = static_cast<long>(now.tv_sec - r.start.tv_sec);
    list_row(out, row++, {std::to_string(r.client_id), r.ip, std::to_string(r.requests), r.method, r.url,
                          std::to_string(age < 0 ? 0 : age)});
  }
  out->Add("</table>\n");
  out->Addf("<p>Total Active Connections: %zu</p>\n", rows.size());
  // The client pool writes its own section after this table, from the same output buffer.
  if (global && global->client_pool) global->client_pool->show_connections(out);
}

void interface_page_dnscache(InterfacePage *page) {
  struct Row {
    std::string host, address;
    time_t stamp;
  };
  // Each bucket chain of the DNS hash table is walked under dns_lock, and key, value and timestamp
  // are copied. A null key or value becomes an empty string, so formatting never dereferences the
  // table after unlock.
  std::vector<Row> rows;
  if (global && global->dnscache) {
    pthread_mutex_lock(&global->dns_lock);
    HASH_TABLE *t = global->dnscache;
    for (unsigned int b = 0; b < t->buckets; b++)
      for (HASH_ENTRY *e = t->table[b]; e; e = e->next)
        rows.push_back(Row{e->key ? e->key : "", e->value ? static_cast<const char *>(e->value) : "", e->timestamp});
    pthread_mutex_unlock(&global->dns_lock);
  }
  time_t now = time(nullptr);
  Filebuf *out = page->out;
  list_head(out, "DNS cache", {"Hostname", "IP address", "Age"});
  int row = 0;
  // The age is now minus the entry's timestamp, in seconds, with no clamping.
  for (const Row &r : rows) list_row(out, row++, {r.host, r.address, std::to_string(now - r.stamp)});
  out->Add("</table>\n");
}

void interface_page_headers(InterfacePage *page) {
  HEADER *req = page->conn->tx->request;
  Filebuf *out = page->out;
  // The second table shows the filtered lines. When HEADER_FILTERED_AS_IS is set, both entries
  // point at the same vector, so the two tables list identical lines. Values in both tables pass
  // through interface_masked_value.
  const std::vector<HTTP_HEADER> *lists[] = {
      &req->headers, (req->flags & HEADER_FILTERED_AS_IS) ? &req->headers : &req->filtered_headers};
  const char *titles[] = {"Unfiltered", "Filtered"};
  for (int i = 0; i < 2; i++) {
    list_head(out, titles[i], {"Type", "Value"});
    int row = 0;
    for (const HTTP_HEADER &h : *lists[i]) list_row(out, row++, {h.name, interface_masked_value(h.name, h.value)});
    out->Add("</table><br>\n");
  }
}

void interface_page_config(InterfacePage *page) {
  // The configuration editor gets the page's output, form, change right and form token, so its own
  // forms post back with the same token check.
  EditorContext ctx;
  ctx.out = page->out;
  ctx.form = &page->form;
  ctx.change_allowed = page->change_allowed;
  ctx.token = page->token;
  editor_page(&ctx);
}

void interface_page_save(InterfacePage *page) {
  Filebuf *out = page->out;
  // A save needs both save=yes and change_allowed, which only a POST carrying the session token
  // sets. Anything else, including a GET with save=yes, just shows the form.
  if (page->change_allowed && page->form.get("save") == "yes") {
    // Only the file the daemon was started with.
    bool ok = configfile[0] && config_save(configfile);
    putlog(L_SECURITY, "web interface: configuration %s %s", ok ? "saved to" : "not saved to",
           log_escaped(configfile).c_str());
    out->Add(ok ? "<p>File saved</p>\n" : "<p>Saved failed</p>\n");
    // Publishing to the cluster is tried after the save step whether or not the file was written,
    // and the outcome of each step is logged and shown separately.
    if (cluster_enabled()) {
      long long generation = 0;
      std::string why;
      if (cluster_config_publish(&generation, &why)) {
        putlog(L_SECURITY, "web interface: configuration published to the cluster as generation %lld", generation);
        out->Addf("<p>Published to the cluster as generation %lld</p>\n", generation);
      } else {
        putlog(L_ERROR | L_SECURITY, "web interface: configuration not published to the cluster: %s", why.c_str());
        out->Addf("<p>Not published to the cluster: %s</p>\n", html_escaped(why).c_str());
      }
    }
    // After an action the form is not shown again.
    return;
  }
  interface_form_open(page, "save");
  out->Add("<table class=\"bigdialog\">\n");
  out->Add("<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Save settings</td></tr>\n");
  out->Addf("<tr><td>File</td><td>%s</td></tr>\n", html_escaped(configfile).c_str());
  out->Add("<tr><td colspan=\"2\"><input type=\"hidden\" name=\"save\" value=\"yes\">"
           "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n");
}

void interface_page_load(InterfacePage *page) {
  Filebuf *out = page->out;
  if (page->change_allowed && page->form.get("load") == "yes") {
    // Only the value "no" selects mode 0; "yes", any other text or a missing field selects mode 1.
    int mode = page->form.get("overwrite") == "no" ? 0 : 1;
    bool ok = configfile[0] && config_load(mode, configfile);
    putlog(L_SECURITY, "web interface: configuration %s %s", ok ? "loaded from" : "not loaded from",
           log_escaped(configfile).c_str());
    if (ok)
      out->Add("<p>File loaded</p>\n");
    else
      out->Addf("<p>Load failed: %s</p>\n", html_escaped(config_error_get()).c_str());
    return;
  }
  interface_form_open(page, "load");
  out->Add("<table class=\"bigdialog\">\n");
  out->Add("<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Load settings</td></tr>\n");
  out->Addf("<tr><td>File</td><td>%s</td></tr>\n", html_escaped(configfile).c_str());
  out->Add("<tr><td>Overwrite</td><td>yes <input type=\"radio\" name=\"overwrite\" value=\"yes\" checked> "
           "no <input type=\"radio\" name=\"overwrite\" value=\"no\"></td></tr>\n");
  out->Add("<tr><td colspan=\"2\"><input type=\"hidden\" name=\"load\" value=\"yes\">"
           "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n");
}

void interface_page_log(InterfacePage *page) {
  Filebuf *out = page->out;
  LOGBUFFER *buffer = global ? global->logbuffer : nullptr;
  // Without a log buffer the page body stays empty.
  if (!buffer) return;
  const CGIMap &form = page->form;
  std::string message;
  // Clearing and resizing happen only on a token-checked POST. In one submit both may apply: the
  // buffer is cleared first, then resized.
  if (page->change_allowed) {
    if (form.get("clear") == "on") logbuffer_clear(buffer);
    const std::string &size = form.get("size");
    if (!size.empty()) {
      // A size that interface_log_size rejects leaves the buffer unchanged and shows the range
      // instead. For example, "abc" or "0" produces the message.
      int n = interface_log_size(size);
      if (n)
        logbuffer_resize(buffer, n);
      else
        message = "Log buffer size must be a number from 1 to " + std::to_string(LOG_PAGE_SIZE_MAX);
    }
  }
  const std::string &pattern = form.get("pattern");
  std::vector<std::string> lines;
  // The lines and capacity are copied under the buffer's lock after any clear or resize, so the
  // size field shows the capacity now in effect.
  pthread_mutex_lock(&buffer->lock);
  int capacity = buffer->capacity;
  for (LOGLINE *l = buffer->head; l; l = l->next) lines.push_back(l->text ? l->text : "");
  pthread_mutex_unlock(&buffer->lock);

  interface_form_open(page, "log");
  out->Add("<table class=\"bigdialog\">\n");
  out->Add("<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Log entries</td></tr>\n");
  if (!message.empty()) out->Addf("<tr><td colspan=\"2\"><span class=\"alert\">%s</span></td></tr>\n", message.c_str());
  out->Addf("<tr><td>Regular expression match</td><td><input type=\"text\" name=\"pattern\" size=\"40\" "
            "value=\"%s\"></td></tr>\n",
            html_escaped(pattern).c_str());
  out->Addf("<tr><td>Log buffer size: </td><td><input type=\"text\" name=\"size\" size=\"8\" value=\"%d\">"
            "</td></tr>\n",
            capacity);
  out->Add("<tr><td>Clear: </td><td><input type=\"checkbox\" name=\"clear\"></td></tr>\n");
  out->Add("<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n");

  // The filter is case-insensitive. If compiling fails, re is null and every line is listed, as
  // with an empty pattern.
  REGEX *re = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REG_ICASE_FLAG);
  out->Add("<table class=\"list\">\n");
  int row = 0;
  for (const std::string &line : lines) {
    // A line is kept only where reg_exec returns 0. Skipped lines do not advance row, so the
    // stripes alternate among the lines shown.
    if (re && reg_exec(re, line.c_str()) != 0) continue;
    out->Addf("<tr class=\"%s\"><td>%s</td></tr>\n", row_class(row++), html_escaped(line).c_str());
  }
  out->Add("</table>\n");
  if (re) reg_free(re);
}

namespace {

// These names fill the month selector, and the submitted value is matched back against them
// ignoring case, so the month field round-trips as text.
const char *const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};
// Entries the cache page lists at most; the counts cover every match.
constexpr int CACHE_PAGE_ROWS_MAX = 2000;

// One bound of the cache listing's time filter. Its field names are prefix plus "day", "month",
// "year", "hour" and "minute". lower marks an "after" bound, whose open value is the epoch; an
// upper bound's open value is now.
struct TimeBound {
  const char *prefix;  // "ma", "mb", "aa", "ab"
  const char *box;     // "maepoch", ... : the check box that fixes the bound
  bool lower;
  time_t value = 0;
  bool boxed = false;
};

// A bound from its fields: a lower bound missing a field, or with its box
// checked, is the epoch; an upper one is now.
void bound_read(const CGIMap &form, TimeBound *b, time_t now) {
  std::string p = b->prefix;
  b->boxed = form.get(b->box) == "on";
  // The open value is set before any field is read, so every early return below leaves a usable
  // bound.
  b->value = b->lower ? 0 : now;
  if (b->boxed) return;
  const std::string &day = form.get(p + "day"), &month = form.get(p + "month"), &year = form.get(p + "year"),
                    &hour = form.get(p + "hour"), &minute = form.get(p + "minute");
  // A bound not given stays open: its box is shown checked, so that a
  // later submit keeps "now" rather than the time the form was written.
  if (day.empty() || month.empty() || year.empty() || hour.empty() || minute.empty()) {
    b->boxed = true;
    return;
  }
  // tm_mon starts at -1 so that a month name not in MONTHS fails the range test below.
  struct tm tm = {};
  tm.tm_mon = -1;
  for (int m = 0; m < 12; m++)
    if (!strcasecmp(month.c_str(), MONTHS[m])) tm.tm_mon = m;
  // atoi turns non-numeric text into 0, which fails the day and year tests but passes for hour or
  // minute.
  tm.tm_mday = atoi(day.c_str());
  tm.tm_year = atoi(year.c_str()) - 1900;
  tm.tm_hour = atoi(hour.c_str());
  tm.tm_min = atoi(minute.c_str());
  // tm_isdst is -1 so that mktime decides daylight saving for the given local date.
  tm.tm_isdst = -1;
  // Accepts days 1 to 31 and years 1970 to 3000 (tm_year 70 to 1100). Hour and minute are not
  // range-checked, and mktime normalises overflow: 31 February 2023 becomes 3 March 2023, and hour
  // 25 rolls into the next day. On rejection the open value stays, but boxed stays false.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_year < 70 || tm.tm_year > 1100) return;
  time_t t = mktime(&tm);
  // If mktime fails, the open value set above is kept.
  if (t != static_cast<time_t>(-1)) b->value = t;
}

void bound_form(Filebuf *out, const char *label, const TimeBound &b) {
  struct tm tm;
  // The form shows the bound's current value in local time, so an open lower bound shows the epoch
  // and an open upper one shows the time of this request.
  localtime_r(&b.value, &tm);
  std::string p = b.prefix;
  out->Addf("<tr><td>%s</td><td><select name=\"%sday\">", label, b.prefix);
  for (int d = 1; d <= 31; d++) out->Addf("<option%s>%d</option>", d == tm.tm_mday ? " selected" : "", d);
  out->Addf("</select> <select name=\"%smonth\">", b.prefix);
  for (int m = 0; m < 12; m++) out->Addf("<option%s>%s</option>", m == tm.tm_mon ? " selected" : "", MONTHS[m]);
  out->Addf("</select> <input type=\"text\" name=\"%syear\" size=\"4\" value=\"%d\"> "
            "<input type=\"text\" name=\"%shour\" size=\"2\" value=\"%02d\">:"
            "<input type=\"text\" name=\"%sminute\" size=\"2\" value=\"%02d\"> "
            "%s <input type=\"checkbox\" name=\"%s\"%s></td></tr>\n",
            b.prefix, tm.tm_year + 1900, b.prefix, tm.tm_hour, b.prefix, tm.tm_min, b.lower ? "Epoch" : "Now",
            b.box, b.boxed ? " checked" : "");
}

// A size field: bytes, or the fallback when empty or not a size.
uint64_t size_field(const std::string &text, uint64_t fallback) {
  // Any text that string_to_longfilesize rejects by throwing ConfigError falls back the same way
  // as empty text, so a bad minimum means 0 and a bad maximum means no limit.
  if (text.empty()) return fallback;
  try {
    return string_to_longfilesize(text);
  } catch (const ConfigError &) {
    return fallback;
  }
}

std::string percent_text(uint64_t used, uint64_t limit) {
  // The percentage is truncated toward zero: used 512 with limit 2048 gives "25%", and 2047 of
  // 2048 gives "99%". A zero limit gives "0%", and usage over the limit can exceed 100%.
  return std::to_string(limit ? static_cast<unsigned>(static_cast<double>(used) * 100.0 / static_cast<double>(limit)) : 0) + "%";
}

// The entry's URL with the cache-information command in front of its host.
std::string cache_command_link(const std::string &url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return url;
  return url.substr(0, p + 3) + "xx--cache." + url.substr(p + 3);
}

}  // namespace

void interface_page_cache(InterfacePage *page) {
  Filebuf *out = page->out;
  CacheSection *cs = cache_section;
  if (!cs) {
    not_available(page, "cache");
    return;
  }
  const CGIMap &form = page->form;
  time_t now = time(nullptr);
  TimeBound ma{"ma", "maepoch", true}, mb{"mb", "mbcurtime", false}, aa{"aa", "aaepoch", true},
      ab{"ab", "abcurtime", false};
  // All four bounds are read before the page uses any of them, and each may mark itself boxed for
  // redisplay.
  for (TimeBound *b : {&ma, &mb, &aa, &ab}) bound_read(form, b, now);
  bool allsizes = form.get("allsizes") == "on";
  // "All sizes" overrides both fields with the full range 0 to UINT64_MAX, whatever they contain.
  uint64_t minsize = allsizes ? 0 : size_field(form.get("minsize"), 0);
  uint64_t maxsize = allsizes ? UINT64_MAX : size_field(form.get("maxsize"), UINT64_MAX);
  const std::string &pattern = form.get("pattern");
  bool show = form.get("show") == "yes";
  // Deleting changes the cache: only from a form the session posted.
  bool remove = show && page->change_allowed && form.get("delete") == "on";

  struct Row {
    std::string key;
    size_t size;
    unsigned int flags;
    int users;
    time_t mtime, atime;
  };
  struct StoreRow {
    std::string directory;
    int objects;
    uint64_t used, size;
  };
  std::vector<Row> rows;
  std::vector<StoreRow> stores;
  // Under the cache mutex, only counts, usable stores and (when listing) index entries are copied.
  // Regex matching, sorting, deleting and HTML all happen after unlock.
  cs->mutex_lock();
  int mem_entries = cs->mem_entries;
  uint64_t mem_bytes = cs->mem_bytes, mem_limit = cs->mem_size;
  for (const auto &st : cs->stores)
    if (st->usable()) stores.push_back(StoreRow{st->directory, st->objects, st->used, st->size});
  if (show) {
    rows.reserve(cs->index.size());
    for (const auto &kv : cs->index) {
      const CACHEMAP *e = kv.second;
      // The modification time is lmtime when it is set (nonzero), otherwise the time the entry was
      // retrieved. users copies the entry's refcount.
      rows.push_back(Row{kv.first, e->size, e->flags, e->refcount, e->lmtime ? e->lmtime : e->retrieved, e->atime});
    }
  }
  cs->unlock();

  out->Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Cache information"
           "</td></tr>\n");
  out->Addf("<tr><td>Memory cache</td><td>%d entries, %s, %s of the limit</td></tr>\n", mem_entries,
            filesize(static_cast<double>(mem_bytes)).c_str(), percent_text(mem_bytes, mem_limit).c_str());
  for (const StoreRow &st : stores)
    out->Addf("<tr><td>Disk cache %s</td><td>%d entries, %s, %s of the limit</td></tr>\n",
              html_escaped(st.directory).c_str(), st.objects, filesize(static_cast<double>(st.used)).c_str(),
              percent_text(st.used, st.size).c_str());
  out->Add("</table><br>\n");

  // Purging: one URL with its variants, or every URL an expression finds.
  const std::string &purge = form.get("purge");
  bool by_pattern = form.get("purgeby") == "pattern";
  interface_form_open(page, "cache");
  out->Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Purge"
           "</td></tr>\n");
  out->Addf("<tr><td><select name=\"purgeby\"><option value=\"url\"%s>URL</option>"
            "<option value=\"pattern\"%s>URL (regular expression)</option></select></td>"
            "<td><input type=\"text\" name=\"purge\" size=\"60\" value=\"%s\"></td></tr>\n",
            by_pattern ? "" : " selected", by_pattern ? " selected" : "", html_escaped(purge).c_str());
  out->Add("<tr><td colspan=\"2\"><input type=\"submit\" value=\"Purge\"></td></tr>\n</table>\n</form>\n");
  // A purge needs change_allowed. A GET, or a POST without the session token, gets the notice in
  // the else branch instead.
  if (!purge.empty() && page->change_allowed) {
    REGEX *re = by_pattern ? reg_compile(purge.c_str(), REG_ICASE_FLAG) : nullptr;
    // An invalid expression removes nothing.
    if (by_pattern && !re) {
      out->Add("<p>Invalid regular expression</p>\n");
    } else {
      int purged = by_pattern ? cache_purge_matching(re) : cache_purge_url(purge);
      if (re) reg_free(re);
      // The log names the connection's identity, or the client address when there is none.
      const std::string &who = page->conn->identity;
      putlog(L_SECURITY | L_CACHE, "web interface: cache purge by %s of %s %s, %d entries removed",
             log_escaped(who.empty() ? (page->conn->client_ip ? page->conn->client_ip : "") : who.c_str()).c_str(),
             by_pattern ? "URLs matching" : "URL", log_escaped(purge.c_str()).c_str(), purged);
      out->Addf("<p>purged %d entries</p>\n", purged);
    }
  } else if (!purge.empty()) {
    out->Add("<p>Nothing purged: a purge is sent from this page's form</p>\n");
  }
  out->Add("<br>\n");

  interface_form_open(page, "cache");
  out->Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">View cache entries"
           "</td></tr>\n");
  out->Addf("<tr><td>URL (regular expression)</td><td><input type=\"text\" name=\"pattern\" size=\"60\" value=\"%s\">"
            "</td></tr>\n",
            html_escaped(pattern).c_str());
  bound_form(out, "Modified after", ma);
  bound_form(out, "Modified before", mb);
  bound_form(out, "Accessed after", aa);
  bound_form(out, "Accessed before", ab);
  out->Addf("<tr><td>Size</td><td><input type=\"text\" name=\"minsize\" size=\"8\" value=\"%s\"> to "
            "<input type=\"text\" name=\"maxsize\" size=\"8\" value=\"%s\"> all sizes "
            "<input type=\"checkbox\" name=\"allsizes\"%s></td></tr>\n",
            html_escaped(form.get("minsize")).c_str(), html_escaped(form.get("maxsize")).c_str(),
            allsizes ? " checked" : "");
  out->Add("<tr><td>Delete matches</td><td><input type=\"checkbox\" name=\"delete\"></td></tr>\n");
  out->Add("<tr><td colspan=\"2\"><input type=\"hidden\" name=\"show\" value=\"yes\">"
           "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n");
  // Without show=yes (the hidden field of the listing form), only the summary and the two forms
  // are written.
  if (!show) return;

  // An invalid listing pattern stops the page before any entry is listed or deleted.
  REGEX *re = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REG_ICASE_FLAG);
  if (!pattern.empty() && !re) {
    out->Add("<p>Invalid regular expression</p>\n");
    return;
  }
  // Sorting by key orders the list by URL bytes, so the capped listing is stable from one view to
  // the next.
  std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.key < b.key; });
  int listed = 0, in_use = 0, deleted = 0;
  if (!remove)
    out->Add("<table class=\"list\">\n<tr class=\"listhead\"><td>URL</td><td>Size</td><td>Mem</td><td>Disk</td>"
             "<td>Users</td></tr>\n");
  for (const Row &r : rows) {
    // Time and size bounds are inclusive at both ends.
    if (r.mtime < ma.value || r.mtime > mb.value || r.atime < aa.value || r.atime > ab.value) continue;
    if (r.size < minsize || r.size > maxsize) continue;
    // An entry with users is skipped before the pattern test. in_use therefore counts every such
    // entry inside the time and size bounds, whether or not it matches the expression, and such
    // entries are never deleted here.
    if (r.users > 0) {
      in_use++;
      continue;
    }
    if (re && reg_exec(re, r.key.c_str()) != 0) continue;
    // Deletion works from the keys copied earlier and calls cache_invalidate_key for each match
    // without holding the cache lock. No table is written in this mode.
    if (remove) {
      cache_invalidate_key(r.key.c_str());
      deleted++;
      continue;
    }
    // listed keeps counting past the cap, so the total reports every match. For example, 2500
    // matches write 2000 rows and report "listed 2500 files".
    if (listed++ >= CACHE_PAGE_ROWS_MAX) continue;
    out->Addf("<tr class=\"%s\"><td><a href=\"%s\">%s</a></td><td>%s</td><td>%s</td><td>%s</td><td>%d</td></tr>\n",
              row_class(listed - 1), html_escaped(cache_command_link(r.key)).c_str(), html_escaped(r.key).c_str(),
              filesize(static_cast<double>(r.size)).c_str(), (r.flags & CACHE_MEM) ? "yes" : "no",
              (r.flags & CACHE_DISK) ? "yes" : "no", r.users);
  }
  if (re) reg_free(re);
  if (remove) {
    putlog(L_SECURITY, "web interface: %d cache entries deleted", deleted);
    out->Addf("<p>deleted %d files</p>\n", deleted);
  } else {
    out->Add("</table>\n");
    out->Addf("<p>listed %d files</p>\n", listed);
  }
  out->Addf("<p>another %d files that were in use</p>\n", in_use);
}

void interface_page_pool(InterfacePage *page) {
  std::vector<serverpool_t> entries;
  if (global && global->server_pool) entries = global->server_pool->Snapshot();
  Filebuf *out = page->out;
  list_head(out, "Connection pool", {"Protocol", "Host", "Port", "Username", "Age", "Privacy"});
  int row = 0;
  // The rows come from a Snapshot copy, so the pool is not held while the table is built.
  for (const serverpool_t &e : entries)
    list_row(out, row++,
             {e.scheme, e.host, std::to_string(e.port), e.has_user && !e.user.empty() ? e.user : "(none)",
              std::to_string(e.age), e.owner_tag < 0 ? "common" : std::to_string(e.owner_tag)});
  out->Add("</table>\n");
}

void interface_page_prefetch(InterfacePage *) {}

namespace {

// Geometry of one activity chart, in pixels.
constexpr int CHART_WIDTH = 600;
constexpr int CHART_HEIGHT = 90;
constexpr int CHART_MARGIN = 4;

// A small line chart of the changes of one total between samples, drawn
// inline: the page works offline, with no scripts or fonts to fetch.
void activity_chart(Filebuf *out, const char *title, const std::vector<PerformanceSample> &history,
                    uint64_t PerformanceSample::*total) {
  std::vector<uint64_t> steps;
  // Each step is the rise of the total between consecutive samples. A fall (for example after a
  // counter restart) counts as 0, not as a wrapped unsigned difference.
  for (size_t i = 1; i < history.size(); i++) {
    uint64_t a = history[i - 1].*total, b = history[i].*total;
    steps.push_back(b > a ? b - a : 0);
  }
  uint64_t peak = 0, sum = 0;
  for (uint64_t v : steps) {
    peak = std::max(peak, v);
    sum += v;
  }
  // The span is the time between the first and last samples, in seconds, and 0 with fewer than two
  // samples.
  out->Addf("<tr><td><b>%s</b>: %llu in the last %ld s, at most %llu per %u s</td></tr>\n", title,
            static_cast<unsigned long long>(sum),
            history.size() > 1 ? static_cast<long>(history.back().time - history.front().time) : 0L,
            static_cast<unsigned long long>(peak), performance_log_write_invl);
  out->Addf("<tr><td><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" role=\"img\">"
            "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\" stroke=\"#c5ced8\"/>",
            CHART_WIDTH, CHART_HEIGHT, CHART_WIDTH, CHART_HEIGHT);
  // A line needs at least two points, so at least three samples.
  if (steps.size() > 1) {
    out->Add("<polyline fill=\"none\" stroke=\"#1f3b5c\" stroke-width=\"1.5\" points=\"");
    // dx spreads PERFORMANCE_HISTORY - 1 steps, that is PERFORMANCE_HISTORY - 2 gaps, over the
    // width between the margins (600 - 8 = 592 px).
    double dx = static_cast<double>(CHART_WIDTH - 2 * CHART_MARGIN) / static_cast<double>(PERFORMANCE_HISTORY - 2);
    // The newest step always sits at the right margin (x = 596), and a shorter history starts
    // further right instead of stretching. For example, three steps start at 596 - 2·dx.
    double x0 = CHART_WIDTH - CHART_MARGIN - dx * static_cast<double>(steps.size() - 1);
    for (size_t i = 0; i < steps.size(); i++) {
      // Heights are scaled to the peak step: with a height of 90 and a margin of 4, the peak is
      // drawn at y = 4 and a zero step at y = 86. An all-zero history gives a flat line at 86.
      double h = peak ? static_cast<double>(steps[i]) / static_cast<double>(peak) : 0;
      out->Addf("%.1f,%.1f ", x0 + dx * static_cast<double>(i),
                CHART_HEIGHT - CHART_MARGIN - h * (CHART_HEIGHT - 2 * CHART_MARGIN));
    }
    out->Add("\"/>");
  }
  out->Add("</svg></td></tr>\n");
}

// Every node of the cluster whose heartbeat lives, as Redis has it.
void cluster_node_list(Filebuf *out) {
  std::vector<ClusterNode> nodes;
  time_t now = 0;
  // When cluster_nodes reports no data, nothing is written, not even the table head.
  if (!cluster_nodes(&nodes, &now)) return;
  list_head(out, "Cluster nodes",
            {"Node", "Version", "Configuration generation", "Last contact", "Requests", "Bytes", "Cache hits"});
  int row = 0;
  // Only the requests, bytes and hits fields of sum are used, as the running totals for the last
  // row.
  ClusterNode sum;
  for (const ClusterNode &n : nodes) {
    sum.requests += n.requests;
    sum.bytes += n.bytes;
    sum.hits += n.hits;
    char when[64] = "";
    struct tm t;
    localtime_r(&n.contact, &t);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
    // "ago" is measured against the now that cluster_nodes returned with the list, not the local
    // clock.
    std::string contact = std::string(when) + " (" + std::to_string(static_cast<long long>(now - n.contact)) + " s ago)";
    list_row(out, row++,
             {n.name, n.version, std::to_string(n.generation), contact, std::to_string(n.requests),
              std::to_string(n.bytes), std::to_string(n.hits)});
  }
  // The cluster as one proxy: each node's totals as of its last heartbeat.
  list_row(out, row, {"all nodes", "", "", "", std::to_string(sum.requests), std::to_string(sum.bytes),
                      std::to_string(sum.hits)});
  out->Add("</table><br>\n");
}

}  // namespace

void interface_page_stats(InterfacePage *page) {
  // One History copy feeds all four charts, and each chart picks its counter through a pointer to
  // a member of PerformanceSample, so the four use the same samples.
  if (performance_log) {
    std::vector<PerformanceSample> history = performance_log->History();
    page->out->Add("<table class=\"list\">\n");
    activity_chart(page->out, "Requests", history, &PerformanceSample::requests);
    activity_chart(page->out, "Bytes", history, &PerformanceSample::bytes);
    activity_chart(page->out, "Cache hits", history, &PerformanceSample::hits);
    activity_chart(page->out, "Blocked", history, &PerformanceSample::blocks);
    page->out->Add("</table><br>\n");
  }
  // The node list appears only when the cluster reports a non-empty status line.
  std::string cluster = cluster_status_line();
  if (!cluster.empty()) {
    page->out->Addf("<p class=\"cluster\">%s</p>\n", html_escaped(cluster).c_str());
    cluster_node_list(page->out);
  }
  page->out->Add("<table>\n");
  globalstats.Display(page->out);
  page->out->Add("</table>\n");
}

namespace {

// A page that a policy section provides; its module may be left out.
void section_page(InterfacePage *page, const char *name, const char *what) {
  // The section's page function is looked up by name in section_pages at each request. When none
  // is registered, the page says so instead.
  section_page_fn fn = section_pages.Find(name);
  if (!fn) {
    not_available(page, what);
    return;
  }
  SectionPageInput in;
  in.connection = page->conn;
  const CGIMap *form = &page->form;
  // The lambda captures the form by pointer and returns references into it. They stay valid
  // through the fn call below, since the page outlives it.
  in.field = [form](const std::string &field) -> const std::string & { return form->get(field); };
  in.change_allowed = page->change_allowed;
  in.token = page->token;
  fn(in, page->out);
}

}  // namespace

void interface_page_urlbl(InterfacePage *page) { section_page(page, "urlbl", "URL blacklist page"); }
void interface_page_vexorin(InterfacePage *page) { section_page(page, "vexorin", "categorisation test page"); }

void interface_page_ldap(InterfacePage *page) {
  Filebuf *out = page->out;
  // The submitted login attribute is written back into the text box, escaped.
  const std::string &upn = page->form.get("upn");
  bool show = page->form.get("show") == "yes";
  interface_form_open(page, "ldap");
  out->Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">LDAP profiles"
           "</td></tr>\n");
  out->Addf("<tr><td>Enter the Login Attributes to identify DN</td><td><input type=\"text\" name=\"upn\" size=\"60\" "
            "value=\"%s\"></td></tr>\n",
            html_escaped(upn).c_str());
  out->Add("<tr><td colspan=\"2\"><input type=\"hidden\" name=\"show\" value=\"yes\">"
           "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form><br>\n");
  // Copies: the directory cache is locked only while they are made.
  std::vector<LdapPageRow> rows = ldap_page_rows(show ? upn : std::string());
  // The rows are formatted after ldap_page_rows has returned its copies, so no directory lock is
  // held here.
  out->Add("<table class=\"list\">\n<tr class=\"listhead\"><td>Login Attribute</td><td>LDAP Domain</td>"
           "<td>LDAP Profiles</td></tr>\n");
  int row = 0;
  for (const LdapPageRow &r : rows)
    out->Addf("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td></tr>\n", row++ % 2 == 0 ? "listodd" : "listeven",
              html_escaped(r.login).c_str(), html_escaped(r.domain).c_str(), html_escaped(r.profiles).c_str());
  out->Add("</table>\n");
}

std::string interface_ldapcache_xml() {
  // Each cache entry becomes one element. Login, domain and DN are escaped as attribute values,
  // stored is written as integer seconds, and each profile becomes a child element.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ldapcache>\n";
  for (const LdapCacheEntry &e : ldap_cache_entries()) {
    out += "<entry login=\"" + html_escaped(e.login) + "\" domain=\"" + html_escaped(e.domain) + "\" dn=\"" +
           html_escaped(e.dn) + "\" stored=\"" + std::to_string(static_cast<long long>(e.stored)) + "\">";
    for (const std::string &p : e.profiles) out += "<profile>" + html_escaped(p) + "</profile>";
    out += "</entry>\n";
  }
  out += "</ldapcache>\n";
  return out;
}

namespace {

// Only TAB, CR and LF are rewritten, so a field can never break the line and column layout of the
// export. For example, "a<TAB>b" becomes "a\09b".
std::string export_field(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\t')
      out += "\\09";
    else if (c == '\r')
      out += "\\0d";
    else if (c == '\n')
      out += "\\0a";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string interface_ldapcache_lines() {
  std::string out;
  for (const LdapCacheEntry &e : ldap_cache_entries()) {
    // The login and DN are always present, separated by one TAB.
    out += export_field(e.login) + "\t" + export_field(e.dn);
    std::string profiles;
    for (const std::string &p : e.profiles) {
      // Every profile after the first carries its leading comma, and that comma counts toward the
      // limit.
      std::string next = (profiles.empty() ? "" : ",") + export_field(p);
      // The list stops at the first profile that does not fit whole, and later ones are dropped
      // even if shorter. For example, with 4090 bytes so far, ",abcdefg" (8 bytes) would reach
      // 4098, so it and everything after it are left out.
      if (profiles.size() + next.size() > LDAP_EXPORT_PROFILES_MAX) break;
      profiles += next;
    }
    if (!profiles.empty()) out += "\t" + profiles;
    out += "\n";
  }
  return out;
}

namespace {

// A metric name part: lower case letters, digits and "_".
std::string metric_part(const std::string &text) {
  std::string out;
  for (char c : text) {
    // Upper-case letters are lowered, and any run of other bytes becomes a single "_", with none
    // at the start or end. For example, "Cache Hits" gives "cache_hits", "memory (RSS)" gives
    // "memory_rss", and "--" gives "".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += c;
    else if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if (!out.empty() && out.back() != '_')
      out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace

std::string interface_metrics() {
  std::string out;
  // In a cluster every series names its node, so that the nodes' series
  // stay apart where they are gathered.
  std::string label;
  if (cluster_enabled()) {
    // The node name is escaped as a Prometheus label value: a backslash or quote is prefixed with
    // a backslash, and a newline is written as "\n".
    label = "{node=\"";
    for (char c : cluster_settings()->node) {
      if (c == '\\' || c == '"') label += '\\';
      label += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    label += "\"}";
  }
  for (const StatGroupRows &g : globalstats.Snapshot()) {
    // Per-key groups (hosts, MIME types, users, client addresses): their
    // series would come and go with the top lists, and they tell who
    // visited what.
    if (g.keyed) continue;
    // For example, group "Requests" with row "Cache Hits" gives
    // "korvane_requests_cache_hits_total".
    std::string group = "korvane_" + metric_part(g.name);
    for (const StatRow &r : g.rows) {
      // These two system rows are skipped.
      if (g.name == "system" && (r.name == "user time" || r.name == "system time")) continue;
      std::string name = group + "_" + metric_part(r.name);
      // Only rows of the "system" group whose names start with "memory" are gauges. Every other
      // row is a counter and gets the "_total" suffix.
      bool gauge = g.name == "system" && r.name.rfind("memory", 0) == 0;
      if (!gauge) name += "_total";
      out += "# TYPE " + name + (gauge ? " gauge\n" : " counter\n");
      // Outside a cluster the label is empty, so each line is just the name, a space and the
      // value.
      out += name + label + " " + std::to_string(r.value) + "\n";
    }
  }
  // Lines a syslog receiver did not take (gone, or its queue full).
  for (const auto &[name, value] : {std::pair{"korvane_syslog_sent_total", syslog_sent()},
                                    std::pair{"korvane_syslog_dropped_total", syslog_dropped()}}) {
    // The two syslog counters are always written, after the statistics groups and with the same
    // node label.
    out += std::string("# TYPE ") + name + " counter\n";
    out += std::string(name) + label + " " + std::to_string(value) + "\n";
  }
  return out;
}

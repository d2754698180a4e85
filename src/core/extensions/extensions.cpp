/*
 * Keeps the registries through which extensions attach callbacks: stage processors, response
 * hooks, head checks, protocol handlers, and command and section pages. Processors, head checks
 * and the pre- and post-response hooks are wrapped in ExchangeFilter adapters and added to the
 * shared filter chain at the point that their stage or key maps to. Each registry owns the
 * adapters it creates and deletes them on Remove and in its destructor. The other hooks, the
 * protocols and the pages are only stored here, and Execute or Find reaches them in registration
 * order. Add refuses a callback that is already registered in the same registry.
 */
#include "core/extensions/extensions.h"

#include <string.h>

#include <algorithm>

#include "core/connection/connection.h"
#include "core/extensions/filter.h"
#include "http/urlcommand/urlcommand.h"

Processors processors;
Hooks hooks;
Protocols protocols;
HeadChecks head_checks;
CommandPages command_pages;
SectionPages section_pages;

// True when some entry already holds this callback, so a callback is registered at most once per
// registry, whatever stage, key or name a second Add gives.
template <typename Entries, typename Callback>
static bool registered(const Entries &entries, Callback callback) {
  return std::any_of(entries.begin(), entries.end(),
                     [callback](const auto &e) { return e.callback == callback; });
}

// Removes the first entry with this callback and returns 1, or returns 0 when there is none; used
// by registries whose entries own no filter adapter, unlike drop_first.
template <typename Entries, typename Callback>
[[maybe_unused]] static int remove_first(Entries &entries, Callback callback) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [callback](const auto &e) { return e.callback == callback; });
  if (it == entries.end()) return 0;
  entries.erase(it);
  return 1;
}

namespace {

// Only a result of exactly 1 stops the chain with an answer; 0, -1 or any other value lets the
// exchange continue.
Verdict decided(int result) { return result == 1 ? Verdict::Answered : Verdict::Continue; }

// An unlisted stage value falls to the request access point, so a processor registered with it
// runs there.
FilterPoint stage_point(int stage) {
  switch (stage) {
    case STAGE_REQUEST_CHECK: return FilterPoint::RequestCheck;
    case STAGE_REQUEST_MODIFY: return FilterPoint::RequestBody;
    case STAGE_RESPONSE_CHECK: return FilterPoint::ResponseBodyCheck;
    case STAGE_RESPONSE_MODIFY: return FilterPoint::ResponseBodyModify;
    case STAGE_BUFFER_CHECK: return FilterPoint::ResponseBuffer;
    case STAGE_REQUEST_HEADER: return FilterPoint::RequestRawHead;
    case STAGE_RESPONSE_HEADER: return FilterPoint::ResponseRawHead;
    default: return FilterPoint::RequestAccess;
  }
}

// A stage callback at its point of the chain.
class ProcessorFilter final : public ExchangeFilter {
 public:
  explicit ProcessorFilter(processor_fn fn) : ExchangeFilter("processor"), fn_(fn) {}
  // Where the override returns nothing, the callback's result is ignored; depending on the point
  // it was added at, one callback gets the head, the answer buffer or the body.
  void request_raw_head(Transaction &tx, Filebuf &head) override { fn_(tx.conn, &head); }
  Verdict request_access(Transaction &tx, Filebuf &answer) override { return decided(fn_(tx.conn, &answer)); }
  Verdict request_body(Transaction &tx, Filebuf &body) override { return decided(fn_(tx.conn, &body)); }
  // body may be null here and is passed on unchanged.
  Verdict request_check(Transaction &tx, Filebuf *body) override { return decided(fn_(tx.conn, body)); }
  void response_raw_head(Transaction &tx, Filebuf &head) override { fn_(tx.conn, &head); }
  // The buffer check hands the callback a null buffer and holds only when the callback returns
  // exactly 1.
  bool response_buffer(Transaction &tx) override { return fn_(tx.conn, nullptr) == 1; }
  Verdict response_body_check(Transaction &tx, Filebuf &body) override { return decided(fn_(tx.conn, &body)); }
  void response_body_modify(Transaction &tx, Filebuf &body) override { fn_(tx.conn, &body); }

 private:
  processor_fn fn_;
};

// A response hook at its point of the chain: hook 1 answers with 1, hook 2
// with anything but 0.
class HookFilter final : public ExchangeFilter {
 public:
  explicit HookFilter(hook_fn fn) : ExchangeFilter("hook"), fn_(fn) {}
  Verdict response_body_begin(Transaction &tx, Filebuf &body) override { return decided(fn_(tx.conn, &body)); }
  Verdict response_body_end(Transaction &tx, Filebuf &body) override {
    return fn_(tx.conn, &body) != 0 ? Verdict::Answered : Verdict::Continue;
  }

 private:
  hook_fn fn_;
};

// An unlisted head point maps to RouteFailed, where a result of exactly 1 is read as true.
FilterPoint head_point(int point) {
  switch (point) {
    case HEAD_REQUEST_FILTER: return FilterPoint::RequestHeadFilter;
    case HEAD_RESPONSE_FILTER: return FilterPoint::ResponseHeadFilter;
    case HEAD_RESPONSE_CHECK: return FilterPoint::ResponseHeadCheck;
    case HEAD_REQUEST_REDIRECT: return FilterPoint::RequestRedirect;
    case HEAD_RESPONSE_REDIRECT: return FilterPoint::ResponseRedirect;
    case HEAD_REQUEST_SCORE: return FilterPoint::RequestScore;
    case HEAD_REQUEST_LIMITS: return FilterPoint::RequestLimits;
    case HEAD_REQUEST_DONE: return FilterPoint::Log;
    case HEAD_REQUEST_ROUTE: return FilterPoint::RequestRoute;
    case HEAD_RESPONSE_UNBUFFERED: return FilterPoint::ResponseUnbuffered;
    default: return FilterPoint::RouteFailed;
  }
}

// A head check at its point of the chain.
class HeadFilter final : public ExchangeFilter {
 public:
  explicit HeadFilter(head_fn fn) : ExchangeFilter("head check"), fn_(fn) {}
  void request_score(Transaction &tx) override { fn_(tx.conn); }
  Verdict request_limits(Transaction &tx) override { return decided(fn_(tx.conn)); }
  Verdict request_redirect(Transaction &tx) override { return decided(fn_(tx.conn)); }
  void request_head_filter(Transaction &tx) override { fn_(tx.conn); }
  void request_route(Transaction &tx) override { fn_(tx.conn); }
  bool route_failed(Transaction &tx) override { return fn_(tx.conn) == 1; }
  void response_redirect(Transaction &tx) override { fn_(tx.conn); }
  void response_head_filter(Transaction &tx) override { fn_(tx.conn); }
  Verdict response_head_check(Transaction &tx) override { return decided(fn_(tx.conn)); }
  Verdict response_unbuffered(Transaction &tx) override { return decided(fn_(tx.conn)); }
  void log(Transaction &tx) override { fn_(tx.conn); }

 private:
  head_fn fn_;
};

// Unlike remove_first, this frees the adapter the entry owns before erasing the entry; returns 1
// when an entry was removed and 0 otherwise.
template <typename Entries, typename Callback>
int drop_first(Entries &entries, Callback callback) {
  auto it = std::find_if(entries.begin(), entries.end(), [callback](const auto &e) { return e.callback == callback; });
  if (it == entries.end()) return 0;
  delete it->filter;
  entries.erase(it);
  return 1;
}

}  // namespace

// A duplicate callback returns 0 and changes nothing; otherwise the new adapter is owned by
// entries_ until Remove or destruction.
int Processors::Add(processor_fn callback, int stage) {
  if (registered(entries_, callback)) return 0;
  ExchangeFilter *f = new ProcessorFilter(callback);
  filters.add(f, filter_point_bit(stage_point(stage)));
  entries_.push_back(Entry{callback, f});
  return 1;
}

int Processors::Remove(processor_fn callback) { return drop_first(entries_, callback); }

Processors::~Processors() {
  for (Entry &e : entries_) delete e.filter;
}

// Only the pre- and post-response keys become filters; any other key is stored with a null filter
// and runs through Execute instead.
int Hooks::Add(hook_fn callback, int key) {
  if (registered(entries_, callback)) return 0;
  ExchangeFilter *f = nullptr;
  if (key == HOOK_PRE_RESPONSE || key == HOOK_POST_RESPONSE) {
    f = new HookFilter(callback);
    filters.add(f, filter_point_bit(key == HOOK_PRE_RESPONSE ? FilterPoint::ResponseBodyBegin
                                                              : FilterPoint::ResponseBodyEnd));
  }
  entries_.push_back(Entry{key, callback, f});
  return 1;
}

int Hooks::Remove(hook_fn callback) { return drop_first(entries_, callback); }

Hooks::~Hooks() {
  for (Entry &e : entries_) delete e.filter;
}

// Runs the filterless hooks of this key in registration order and stops at the first that returns
// 1; the result is that of the last hook run, or 0 when none matched. Example: hooks returning 0
// then 2 give 2, while a first hook returning 1 gives 1 and skips the rest.
int Hooks::Execute(int key, void *first, void *second) {
  int result = 0;
  for (const Entry &e : entries_) {
    if (e.key != key || e.filter) continue;
    result = e.callback(first, second);
    if (result == 1) break;
  }
  return result;
}

int Protocols::Add(protocol_fn callback, const char *scheme) {
  if (registered(entries_, callback)) return 0;
  entries_.push_back(Entry{scheme ? scheme : "", callback});
  return 1;
}

int Protocols::Remove(protocol_fn callback) { return remove_first(entries_, callback); }

// Returns -1 for a null scheme or when no entry has that scheme; otherwise returns the first
// matching handler's result, so a later registration for the same scheme is never reached.
int Protocols::Execute(const char *scheme, CONNECTION_T *connection) {
  if (!scheme) return -1;
  for (const Entry &e : entries_)
    if (e.scheme == scheme) return e.callback(connection);
  return -1;
}

int HeadChecks::Add(head_fn callback, int point) {
  if (registered(entries_, callback)) return 0;
  ExchangeFilter *f = new HeadFilter(callback);
  filters.add(f, filter_point_bit(head_point(point)));
  entries_.push_back(Entry{callback, f});
  return 1;
}

int HeadChecks::Remove(head_fn callback) { return drop_first(entries_, callback); }

HeadChecks::~HeadChecks() {
  for (Entry &e : entries_) delete e.filter;
}

int CommandPages::Add(page_fn callback, const char *command, int point) {
  if (registered(entries_, callback)) return 0;
  entries_.push_back(Entry{point, command, callback});
  return 1;
}

int CommandPages::Remove(page_fn callback) { return remove_first(entries_, callback); }

// Returns the first entry at this point whose command url_command_find locates in list, so earlier
// registrations win; returns null when list is null or nothing matches.
page_fn CommandPages::Find(int point, url_command_t **list) const {
  if (!list) return nullptr;
  for (const Entry &e : entries_)
    if (e.point == point && url_command_find(list, e.command.c_str())) return e.callback;
  return nullptr;
}

int SectionPages::Add(section_page_fn callback, const char *name) {
  if (registered(entries_, callback)) return 0;
  entries_.push_back(Entry{name, callback});
  return 1;
}

int SectionPages::Remove(section_page_fn callback) { return remove_first(entries_, callback); }

// The first registration with an equal name wins; returns null when no entry matches.
section_page_fn SectionPages::Find(const char *name) const {
  for (const Entry &e : entries_)
    if (e.name == name) return e.callback;
  return nullptr;
}

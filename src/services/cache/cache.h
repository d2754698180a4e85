// The cache: complete responses kept in memory mappings, backed by files in
// disk stores that survive restarts through their journals. Readers may
// stream an entry while its writer is still filling it. One mutex (the
// section's) guards the index, the entries and the stores; slow work (file
// writes, journal rewrites, digests, socket writes) runs outside it.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/regexp/regexp.h"
#include "config/section/section.h"
#include "services/cache/cache_types.h"
#include "services/cache/store.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// One refresh rule.
class Refresh {
 public:
  Refresh() = default;
  explicit Refresh(const Item &item);
  int enabled = 0;
  std::string comment;
  StringList profiles;
  int store_objects = 0;
  unsigned long min_age = 0, max_age = 0, validate_age = 0;
  unsigned int lm_factor = 0;
};

class CacheSection : public Section {
 public:
  CacheSection();
  ~CacheSection() override;
  void update() override;

  // Option getters.
  unsigned int icpport_get(CONNECTION_T *conn);
  unsigned int icptimeout_get(CONNECTION_T *conn);

  // Under the section mutex (the caller holds it).
  void select_refresh(CONNECTION_T *conn, CACHEMAP *entry);
  Store *select_store(CONNECTION_T *conn);
  void clean();
  void journal_add(CACHEMAP *entry);

  // Rewrites a store's journal; takes the mutex only to copy the records.
  // False when another rewrite of it was running (nothing done).
  bool journal_write(Store *store, bool force);
  // Forced rewrite once any running one ended (waited for up to a bound):
  // what the running one held back is then on disk too. False when it did
  // not end in time.
  bool journal_write_final(Store *store);
  void rewrite_due_journals();
  void graceful_exit();
  // Takes the stores the replaced process held as soon as it lets them go;
  // true while some are still awaited.
  bool stores_take_over();

  // Totals for the page and the tests.
  size_t mem_bytes = 0;
  int mem_entries = 0;

  // Options.
  int enabled = 0;
  // The same, readable without the lock: a request on a proxy whose cache
  // is off skips building what it would store.
  std::atomic<bool> enabled_now{false};
  int serve_violations = 0;
  size_t mem_size = 0, mem_extra = 0;
  size_t min_object = 0, max_object = 0;
  time_t prefetch_window = 0;
  unsigned int icp_port = 0, icp_timeout = 0;
  int store_selection = 0;
  unsigned int journal_threshold = 0;
  time_t clean_interval = 0;

  std::unordered_map<std::string, CACHEMAP *> index;
  // The keys of the variants stored for a URL (responses with Vary), least
  // recently used first.
  std::unordered_map<std::string, std::vector<std::string>> variants;
  // Every store ever configured, by directory: entries point at them, so
  // they are never freed while the process runs.
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<Refresh> refresh;

  // Why stores were left out by the last update (another daemon holds
  // them): a start with any of these is refused.
  std::vector<std::string> store_problems;

  // Upgrade: until when stores of the replaced process are awaited and,
  // in the replaced one, that its stores were handed over (the cache stays
  // off whatever a reload says).
  time_t awaited_until = 0;
  bool handed_over = false;

  // Cleaning state.
  time_t cutoff = 0;
  int warning = 0;
  bool cleaning = false;

 private:
  void stores_update();
  void journal_read(Store *store);
  void sweep(Store *store);
  // A store just locked: its journal read and its directory swept, as a
  // start does; the journal is compacted later by the maintenance thread.
  void store_open(Store *store);
};

extern CacheSection *cache_section;

// Most entries kept in memory.
constexpr int MAX_MEMENTRIES = 2000;
// Most variants kept for one URL: clients that differ in a field the
// response varies on each find theirs, the least recently used going first.
constexpr size_t VARIANTS_PER_URL = 8;

// The key a response with Vary is stored under: the URL, the names of the
// fields it varies on and the digest of the request's values of them
// ("URL vary NAME,NAME sha256:..."); a request URL never holds a space.
std::string variant_key(const std::string &url, const std::vector<std::string> &names, const std::string &digest);
// The URL and the field names of such a key; false for any other key.
bool variant_key_parse(const std::string &key, std::string *url, std::vector<std::string> *names);

// ---- the store -------------------------------------------------------------

// An entry with a handle taken, or null. flags CACHE_WRITING: create for
// writing with head_text as the stored head; other bits are added to a new
// entry; CACHE_OFFLINE also serves entries with a violation.
CACHEMAP *cache_open(CONNECTION_T *conn, const char *key, const char *head_text, unsigned int flags);
// Appends body data; 0, or -1 when the entry had to be given up (the
// writer's handle is then released: the caller must not close it).
int cache_add(CACHEMAP *entry, const void *data, size_t length);
// Releases a handle; complete: the writer finished the body.
void cache_close(CACHEMAP *entry, bool complete);
// Marks the entry unusable and releases the caller's handle.
void cache_invalidate(CACHEMAP *entry);
void cache_invalidate_key(const char *key);
// Writes the body to the client (selector 0) or server (1) socket; bytes
// written, -1 when the body could not be sent whole.
ssize_t cache_send(CACHEMAP *entry, CONNECTION_T *conn, int selector);
// A copy of the body, once the entry is no longer being written.
Filebuf *cache_read_filebuf(CACHEMAP *entry);
// Owned copy of the stored head text, or null.
char *cachemap_headers(CACHEMAP *entry);
size_t get_cachemap_size(CACHEMAP *entry);
unsigned int cache_flag_get(CACHEMAP *entry);
void cache_flag_set(CACHEMAP *entry, unsigned int flags);
void cache_flag_unset(CACHEMAP *entry, unsigned int flags);
std::string flag_string(unsigned int flags);
// A complete, valid entry is stored for the key (what an ICP HIT promises).
bool cache_exists(const char *key);
// Purging: every stored copy of a URL (each of its variants) made invalid
// at once, in use or not (one in use goes with its last handle); the number
// of entries that went. Already invalid entries are not counted.
int cache_purge_url(const std::string &url);
// The same for every URL the expression finds a match in.
int cache_purge_matching(const REGEX *expression);
// Sets If-Modified-Since (the stored Last-Modified, else the retrieval
// time) and If-None-Match (the stored ETag) on a request head.
void conditional_header(HEADER *req, CACHEMAP *entry);
// After a successful validation: renews the entry, takes the freshness
// headers of the 304 (null: none) and the age of the server's answer.
void cache_validated(CACHEMAP *entry, const HEADER *not_modified, long initial_age);

// The cache information page for the request's URL (the "cache" URL
// command).
void cache_show(CONNECTION_T *conn);

// Starts the deletion and maintenance threads (after the configuration was
// loaded) and writes the journals that loading compacted.
void cache_threads_start();
// The stores the loaded configuration names that this process could not
// take (another daemon uses them), one text each; a start refuses to go on.
std::vector<std::string> cache_store_problems();
// Binary upgrade, in the new process before the configuration is loaded:
// stores that process still holds are not refused; they are taken (their
// journals read) as soon as it lets them go, and serve nothing before.
void cache_predecessor_set(int pid);
// Binary upgrade, in the replaced process once the new one serves: no more
// lookups or stores, objects being written go on in memory only, the
// journals are written and the stores let go, ICP stops. Requests in
// flight finish without touching a store again.
void cache_hand_over();

// ---- the steps of a request ------------------------------------------------------

// The lookup of the request pipeline: 1 when the request was answered (an
// offline miss, only-if-cached, a download status page, a PURGE), else 0 with the
// entry in conn->tx->cache_entry and the validate flag as needed.
int cache_lookup(CONNECTION_T *conn);
// After the server's answer to an unsafe method: a non-error answer also
// makes the stored copies of its Location and Content-Location stale, when
// they name the request's host and port (and the request's own URL again).
void cache_response_invalidate(CONNECTION_T *conn);
// The key of such a reference resolved against the request; empty when it
// names another host or port, or is not a URL.
std::string cache_related_key(const HEADER *req, const char *reference);
// The entry in use is served without asking the origin.
bool cache_serving(CONNECTION_T *conn);
// A stale entry may be served when the origin cannot be reached (and its
// response allows it: stale_on_error_allowed).
bool cache_may_serve_stale(CONNECTION_T *conn);
// Owned copy of the served entry's head text.
char *cache_stored_head(CONNECTION_T *conn);
// The response head parsed from text when text is the served entry's
// stored head as it is (the same as http_header_parse_response would give,
// without parsing it again at every hit); null otherwise.
HEADER *cache_stored_head_parsed(CONNECTION_T *conn, const char *text);
// The server's answer to a validation: 1 validated, or a 5xx the stale
// entry may answer in place of (serve the entry), 0 failed (the entry is
// dropped and the response goes on as a fresh one), -1 when no validation
// was running.
int cache_validation(CONNECTION_T *conn, HEADER *resp);
// Age, Warning, X-Cache and the length of a served entry's head.
void cache_served_head(CONNECTION_T *conn);
// A served range (206 or 416) goes back to the whole stored response: for
// a body that the response processors see and may change.
void cache_range_drop(CONNECTION_T *conn);
// True when a served entry answers the client's own conditional request
// with 304.
bool cache_client_not_modified(CONNECTION_T *conn);
// The server connection a response came over: one any client may use, or
// one bound to this client's user (the origin authenticated the connection,
// as NTLM and Negotiate do, or it is kept privately for this client), whose
// answers are that user's even to requests without credentials.
enum class FetchedOver { shared_connection, bound_connection };
// Opens an entry for the response when request and response may be
// stored. A response fetched over a bound connection is stored only when
// the origin allowed it for shared caches, as for a request with
// credentials.
void cache_store_begin(CONNECTION_T *conn, FetchedOver over);
// A block of the response body read from the server.
void cache_feed(CONNECTION_T *conn, const void *data, ssize_t length);
// The buffer deadline passed while the response is buffered into a new
// entry: the client gets the download status page and is let go, the
// download goes on into the cache. False when there is no such entry.
bool cache_detach_client(CONNECTION_T *conn);
// Whether the response body is being stored (it must then pass through
// user space), and whether another reader shares the entry.
bool cache_feeding(CONNECTION_T *conn);
bool cache_shared(CONNECTION_T *conn);
// The stored body passed the content processors of the serving rule.
void cache_mark_clean(CONNECTION_T *conn);
// The entry this request serves, complete and not written by this request,
// was found clean by a virus scan before: the scanners need not see it
// again. An entry stored unscanned (scanning was off, no rule applied) is
// not.
bool cache_scanned_clean(CONNECTION_T *conn);
// The virus scans of this request found the whole body of the entry in use
// clean (recorded in the journal with the entry).
void cache_mark_scanned(CONNECTION_T *conn);
// After the request: closes the entry in use (complete when it was being
// written and the transfer did not fail) or invalidates it.
void cache_request_end(CONNECTION_T *conn);

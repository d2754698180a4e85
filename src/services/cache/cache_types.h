// The cache entry record and its flag bits, shared by the store, the
// freshness rules, the disk stores and the engine that serves entries.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#include <memory>
#include <string>

struct HEADER;
class Store;

enum : unsigned int {
  CACHE_WRITING = 0x1,       // a writer is filling the entry
  CACHE_INVALID = 0x2,       // unusable; removed when the last handle goes
  CACHE_EXPIRED = 0x4,       // stale
  CACHE_VALIDATE = 0x8,      // must be validated with the origin before use
  CACHE_PREFETCHED = 0x10,   // filled without a waiting client
  CACHE_VIOLATION = 0x20,    // the stored response said no-cache or no-store
  CACHE_OFFLINE = 0x40,      // open option: serve entries with a violation
  CACHE_DISK = 0x80,         // the entry has a file in its store
  CACHE_MEM = 0x100,         // the entry is mapped in memory
  CACHE_HAS_COND = 0x200,    // the entry owns a condition variable
  CACHE_CLEAN = 0x400,       // the body passed the response processors (whether or not any scanned it)
  CACHE_BUFFERWAIT = 0x800,  // buffered for processing; readers take it as it is
  CACHE_DISCARD = 0x1000,    // temporary: usable for 60 s after retrieval
  CACHE_FORCE = 0x2000,      // stored whatever the refresh rule and size say
  CACHE_SCANNED = 0x4000,    // a virus scan found the whole stored body clean
};

// Seconds a CACHE_DISCARD entry stays usable after its retrieval.
constexpr time_t CACHE_DISCARD_WINDOW = 60;

struct CACHEMAP {
  pthread_cond_t cond;        // valid with CACHE_HAS_COND
  int fd = -1;                // the object file while it is written
  char *key = nullptr;        // owned: the request URL
  char *data = nullptr;       // mapping: stored head text, then the body
  int refcount = 0;           // open handles
  int pins = 0;               // readers using the mapping outside the lock
  size_t size = 0;            // bytes written (head and body)
  size_t mapped = 0;          // length of the mapping (reserved address space)
  size_t allocated = 0;       // bytes of the object file reserved on disk
  size_t head_length = 0;     // offset of the body
  unsigned int flags = 0;
  HEADER *head = nullptr;     // parsed from the stored head text
  Store *store = nullptr;     // none: memory only
  std::string digest = "0";   // MD5 of the data, "0" when not computed
  time_t atime = 0, retrieved = 0, expires = 0, fresh_until = 0, lmtime = 0;
  time_t atime_journaled = 0;  // last access time written to the journal
  // Age the stored response had at the retrieved time (RFC 9111 section
  // 4.2.3); -1: not known in this process, taken from the stored head.
  long initial_age = -1;
  // The parsed head took the fields of a 304 and is what a hit sends; the
  // stored head text stays as it was stored.
  bool refreshed = false;
  // Size of the object file a 304 rewrote while the old one was mapped:
  // the mapping is dropped for it when the last handle goes (0: none).
  size_t rewritten_size = 0;
  unsigned long min_age = 0, max_age = 0, validate_age = 0;
  unsigned int lm_factor = 0;
  bool must_revalidate = false;  // a stale entry must never be served unvalidated
  size_t announced = 0;          // body length the stored head announced
  // The stored head text as parsed, copied for each response served from
  // the mapping (unlike head, never changed by a validation).
  std::shared_ptr<const HEADER> served_head;
};

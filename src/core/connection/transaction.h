// The record of one request/response exchange. The connection that carries
// it keeps what belongs to the socket and its keep-alive life (addresses,
// time-outs, the authenticated user); everything that starts afresh with
// each request lives here and is cleared between requests.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/varmap/varmap.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
struct HEADER;
struct CACHEMAP;
struct LogEntry;
class Filebuf;

// A transfer allowance with no limit. Allowances are 64-bit byte counts, so
// a quota above 4 GiB is kept as it is.
constexpr size_t TRANSFER_UNLIMITED = SIZE_MAX;

constexpr int CATEGORY_SCORES = 32;

// How a request leaves this proxy.
enum class Route : uint8_t {
  Parent,        // an HTTP parent proxy
  Socks4,        // a SOCKS 4 server
  Socks5,        // a SOCKS 5 server
  ParentTunnel,  // a parent reached through a CONNECT tunnel
  Direct,        // the origin itself
};
// True for every route through another proxy.
inline bool route_via_parent(Route r) { return r != Route::Direct; }

// Per-request flag bits handled by the connection layer; the request
// pipeline, the upstream exchange and the cache use the others.
enum : unsigned int {
  CONN_VALIDATE = 0x1,           // the cache entry must be validated with the server
  CONN_OFFLINE = 0x2,            // answer from the cache only
  CONN_PROCESSING = 0x4,         // the response may pass the content processors
  CONN_DECOMPRESS = 0x8,         // encoded content was asked for a client that cannot take it
  CONN_CACHE_WRITING = 0x10,     // the response is being stored in a new cache entry
  CONN_USE_TLS = 0x20,           // TLS towards the server (the "https" command)
  CONN_HEAD_REQUEST = 0x40,      // no body follows the response head
  CONN_STREAM_BODY = 0x80,       // the request body is relayed unbuffered
  CONN_BUFFER_RESPONSE = 0x100,  // the response body is collected before it is sent
  CONN_REUSED_SOCKET = 0x200,    // the server connection came from the server pool
  CONN_PROXY_AUTH_TRIED = 0x400, // one 407 from the parent has been answered
  CONN_TRANSFER_FAILED = 0x800,  // a counted transfer ended short
  CONN_VALIDATED = 0x1000,       // a cached entry was just confirmed by the server
  CONN_PREFETCH = 0x2000,        // made by the cache's prefetching
  CONN_CLIENT_DETACHED = 0x4000, // client released while the server transfer goes on
  CONN_INTERNAL = 0x8000,        // made by the proxy for its own use
  CONN_BODY_SENT = 0x10000,      // a streamed request body went out: never resend it
  CONN_LIMIT_CUT = 0x20000,      // the transfer allowance cut the body short
  CONN_CONTINUE_SENT = 0x40000,  // "100 Continue" went to the client
  CONN_NO_REQUEST = 0x80000,     // the client sent nothing: no request to count
  CONN_COUNT_CACHED = 0x100000,  // traffic served from the cache counts against the download allowance
  CONN_CARP_PEER = 0x200000,     // routed to the CARP array member that caches the object
};

// Module slots: per-request state that modules above this one keep on the
// transaction without a field of their own. A slot holds one pointer, owned
// by its module; clearing the transaction releases what is set through the
// function the module registered. The first slots are known by name to the
// engine; every other module registers one at start-up.
constexpr int CONNECTION_SLOTS = 16;
enum : int {
  SLOT_URL_COMMANDS = 0,  // the request's URL commands (core/urlcommand)
  SLOT_HTML_STREAM = 1,   // the HTML stream of the response being read
  SLOTS_NAMED = 2,
};

// Per-request state that a module keeps on the transaction: a class of the
// module's own, derived from ModuleContext and found by its key (each
// module's context by index, typed at the call). It lives until the
// request ends.
class ModuleContext {
 public:
  virtual ~ModuleContext() = default;
};

constexpr int TRANSACTION_CONTEXTS = 16;
// A new context index; past TRANSACTION_CONTEXTS an assertion failure.
int transaction_context_key_new();

template <class T>
class ContextKey {
 public:
  ContextKey() : index_(transaction_context_key_new()) {}
  int index() const { return index_; }

 private:
  int index_;
};

struct Transaction;
class ClientLegs;

// The settings one lookup reads: the request's snapshot while a request
// runs, else the current one, held for the view's life (a fiber switch may
// replace the thread's cached copy meanwhile).
class SettingsView {
 public:
  explicit SettingsView(const Transaction *tx);  // inline, below Transaction
  template <class T>
  const T *get(const SettingsKey<T> &key) const {
    return settings_->get(key);
  }

 private:
  void hold_current();
  SettingsRef held_;
  const Settings *settings_ = nullptr;
};

struct Transaction {
  explicit Transaction(CONNECTION_T *connection);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  CONNECTION_T *const conn;  // the connection carrying it

  // The settings in force when the request began, read without locks for
  // the rest of it.
  SettingsRef settings;

  // The module's context, or null when it has none yet.
  template <class T>
  T *find(const ContextKey<T> &key) const {
    return static_cast<T *>(contexts_[key.index()].get());
  }
  // The module's context, made on first use.
  template <class T>
  T &context(const ContextKey<T> &key) {
    auto &slot = contexts_[key.index()];
    if (!slot) slot = std::make_unique<T>();
    return static_cast<T &>(*slot);
  }
  template <class T>
  void drop(const ContextKey<T> &key) {
    contexts_[key.index()].reset();
  }
  // Ends every module's context (the request is over).
  void contexts_clear();

  unsigned int flags = 0;  // CONN_* bits

  // Heads and body; the modules that own these types free them through the
  // connection's release hooks, since this module only knows their names.
  HEADER *request = nullptr;
  HEADER *response = nullptr;
  Filebuf *body = nullptr;
  void *slots[CONNECTION_SLOTS] = {};
  CACHEMAP *cache_entry = nullptr;
  VariableMap variables;
  LogEntry *log = nullptr;  // the access-log record, reset per request
  int category_scores[CATEGORY_SCORES];

  // The engine's handshake legs while access control runs, else null.
  ClientLegs *client_legs = nullptr;

  // Admission: the rights and bypass bits of the admitting rule, the
  // profiles and the user's groups.
  unsigned int rights = 0;
  unsigned int bypass = 0;
  StringList profiles;
  StringList user_groups;

  // The route with its parent, and the transfer counts.
  Route route = Route::Direct;
  char *parent_host = nullptr;  // owned
  int parent_port = 0;
  size_t transferred = 0;                          // body bytes relayed from the server
  size_t uploaded = 0;                             // request body bytes that went to the server
  size_t transfer_allowance = TRANSFER_UNLIMITED;  // remaining download allowance
  size_t upload_allowance = TRANSFER_UNLIMITED;    // largest request body allowed
  size_t upload_size = 0;                          // announced request body length
  time_t buffer_deadline = 0;                      // 0: none
  // A chunk whose size line was read when collecting a chunked body stopped
  // at its limit: whoever reads on from that side (relaying or dropping the
  // rest) starts with it. size -1: none.
  struct PendingChunk {
    long size = -1;
    int direction = 0;  // 1: from the server, 0: from the client
  } pending_chunk;

 private:
  std::unique_ptr<ModuleContext> contexts_[TRANSACTION_CONTEXTS];
};

// Read dozens of times per request: the request's own snapshot needs no
// reference count.
inline SettingsView::SettingsView(const Transaction *tx) {
  if (tx && tx->settings)
    settings_ = tx->settings.get();
  else
    hold_current();
}

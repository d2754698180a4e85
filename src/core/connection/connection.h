// The record of one client connection, the accept path, and the thread
// model that serves connections: a fixed table of thread slots, one worker
// per connection being served, idle workers reused for the next one.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/varmap/varmap.h"
#include "config/xml/xml.h"
#include "core/connection/transaction.h"

class Socket;
class Filebuf;
struct HEADER;
struct CACHEMAP;
struct LogEntry;
class Stats;

// Connections from one address still sending their first head, by default.
constexpr int HEAD_WAIT_CAP_DEFAULT = 256;

struct CONNECTION_T {
  // Identity and thread.
  int slot = -1;
  unsigned int client_id = 0;
  unsigned int auth_flags = 0;

  // Sockets and addresses.
  Socket *client_socket = nullptr;
  Socket *server_socket = nullptr;
  char *client_ip = nullptr;
  int listen_port = 0;
  char *interface_ip = nullptr;
  int requests = 0;
  int keepalive_client = -1;
  int keepalive_server = -1;

  // Time-outs in seconds.
  int ctimeout = 60;
  int timeout = 60;
  int keeptimeout = 60;

  // The exchange being served: cleared between requests, never null.
  std::unique_ptr<Transaction> tx;

  // The user.
  char *user = nullptr;
  char *password = nullptr;
  char *proxy_user = nullptr;
  char *proxy_password = nullptr;
  char *proxy_domain = nullptr;
  Stats *user_stats = nullptr;  // shared, released under atomlock

  // Access control. auth_flags bit AUTH_PENDING: a challenge is
  // outstanding. These persist across the requests of a kept-alive
  // connection; the rights of each request are on its transaction.
  std::string identity;           // "user@address" or "anonymous@address"
  std::string user_dn;            // the user's directory name
  int auth_scheme = 0;            // 0 Basic, 1 NTLM, 2 Negotiate
  int auth_service_state = 0;     // 2: NTLM or Negotiate authenticated the user
  std::string interface_user;     // credentials the web interface login accepts
  std::string interface_password;

  // Server pool link.
  int owner_tag = -1;

  CONNECTION_T();
  ~CONNECTION_T();
  CONNECTION_T(const CONNECTION_T &) = delete;
  CONNECTION_T &operator=(const CONNECTION_T &) = delete;
};

// How the fields whose types other modules own (the transaction's heads and
// log record too) are freed; each owner installs its own before connections
// are served; called when set and the field is non-null.
void connection_release_install(void (*header)(HEADER *));
void connection_release_install(void (*log_entry)(LogEntry *));
void connection_release_install(void (*user_stats)(Stats *));  // drops one reference
// Closes the private server-pool entries of an owner tag.
void connection_release_install_owner_tag(void (*owner_tag)(int tag));

typedef void (*slot_release_fn)(void *value);
// Names how a slot's value is freed: a named slot (SLOTS_NAMED and above
// are taken by connection_slot_register).
void connection_slot_release_set(int slot, slot_release_fn release);
// A new slot for a module, before connections are served; its index. Past
// CONNECTION_SLOTS this is an assertion failure.
int connection_slot_register(slot_release_fn release);
inline void *connection_slot(const CONNECTION_T *conn, int slot) { return conn->tx->slots[slot]; }
// Sets the slot's value; the previous one is the caller's to free.
inline void connection_slot_set(CONNECTION_T *conn, int slot, void *value) { conn->tx->slots[slot] = value; }
// Releases the slot's value and empties the slot.
void connection_slot_clear(CONNECTION_T *conn, int slot);

CONNECTION_T *connection_new();
// Frees the record and everything it owns except the sockets.
void connection_free(CONNECTION_T *conn);

// Sets one connection variable. The variables are set afresh for every
// request: their table, strings included, is recycled per thread by
// connection_variables_clear instead of being freed and allocated again.
void connection_variable_set(CONNECTION_T *conn, std::string_view name, std::string_view value);
void connection_variables_clear(CONNECTION_T *conn);
// Frees the calling thread's recycled variable tables (a worker about to end).
void connection_variables_release_spare();
// Waits for and accepts one client connection (time-out in seconds, -1 no
// limit); a new record or null.
CONNECTION_T *net_accept(int timeout);
// Closes (flushing the client socket) and frees a connection.
void net_close(CONNECTION_T *conn);

// Thread slot table.
enum { SLOT_FREE = 0, SLOT_BUSY = 1, SLOT_IDLE = 2, SLOT_STARTING = 3, SLOT_PREFETCH = 4 };

struct THREAD_SLOT {
  pthread_t thread;
  pthread_cond_t cond;
  CONNECTION_T *connection;
  unsigned int client_id;
  int state;
};

// What a busy slot is serving, for the connections page.
struct SLOT_REQUEST {
  unsigned int client_id = 0;
  int requests = 0;
  std::string ip, method, url;
  struct timeval start = {};
};
// Copies the request of a busy slot; false for any other slot.
// threadlistlock held.
bool thread_request_of(int slot, SLOT_REQUEST *out);

extern pthread_mutex_t threadlistlock;
extern THREAD_SLOT *threads;  // MAXTHREADS slots

// The slot table as the performance log reports it. free: slots a new
// connection can take; busy: connections being served (each on its fiber,
// or its worker thread); idle: what waits to serve the next connection (an
// ended fiber's kept stack, or an idle worker thread); starting:
// connections handed over whose fiber or worker has not run yet;
// prefetch: slots prefetching; background: slots of the proxy's own
// threads, which serve no connection.
struct THREAD_REPORT {
  unsigned int free, busy, idle, starting, prefetch, background;
};

typedef void *(*thread_function)(void *);

// Marks every slot free and gives slot 0 to the calling thread.
void threads_init();
// A background thread in the first free slot; slot index or -1.
int thread_create_internal(thread_function function, void *argument);
// A worker for conn in the first free slot; slot index or -1.
int thread_create(thread_function function, CONNECTION_T *conn);
// Hands conn to an idle worker or starts one; slot index or -1. Once
// connections_on_fibers has been called, each connection is served by a
// fiber that holds a slot while it serves.
int process_new(CONNECTION_T *conn);
// Serves connections on fibers from now on: carriers threads run them, and
// blocking_threads run the library calls that block. False when the
// carriers could not be started (threads are used then).
bool connections_on_fibers(int carriers, int blocking_threads);
// The accept loop's hand-over; closes conn when no worker can take it.
void add_new_connection(CONNECTION_T *conn);
// Accepts forever, numbering connections with clientid.
[[noreturn]] void accept_loop();

// The calling thread's slot (constant time); a thread without a slot is an
// assertion failure.
int thread_find();
unsigned int thread_get_clientid();
void thread_set_clientid(unsigned int id);
// Request data shown on the interface's connection list (copied).
void thread_set_request(int requests, const char *ip, const char *method, const char *url);
void thread_report(THREAD_REPORT *report);
// Takes the process's CPU times and page faults into the global record
// (a worker that ends, and a periodic timer since carriers do not end).
void rusage_update();

// Requests in progress, so that a stop can let them finish and cut the
// rest cleanly. request_begin and request_end bracket one request, its
// access-log line included; the client socket must stay open between them.
// Connections from one address still sending their first head, bounded so
// that one address cannot hold every worker with slow heads. enter is
// false when the address is at the cap (nothing then to leave).
bool head_wait_enter(const char *ip);
void head_wait_leave(const char *ip);
// The cap, pushed down by the general settings; 0 or below: no cap.
void head_wait_cap_set(int cap);

void request_begin(CONNECTION_T *conn);
void request_end(CONNECTION_T *conn);
// From now on every response closes its connection (this process hands
// over to another): a kept-alive client learns it from the response to its
// next request instead of finding the connection gone.
void connections_closing_set();
bool connections_closing();
// Waits, at most the stop grace, until no request is in progress and none
// began for quiet_ms (kept-alive clients have sent their last one); whether
// none is in progress.
bool requests_settle(long long quiet_ms);
// Seconds a stop waits for requests and tunnels in progress (pushed down by
// the general settings).
void requests_stop_grace_set(int seconds);
// TERM, once the listeners are closed: waits up to the grace period for the
// requests in progress, then shuts down the client side of the rest, so
// that each ends and writes its access-log line, and waits briefly for them.
void requests_drain();

// Serves one connection until it is closed or parked in the client pool.
// app/ installs the request pipeline's at start-up, before any connection
// is accepted, and never changes it after: workers read it without a lock.
// Without one, connections are closed.
using connection_handler_fn = void (*)(CONNECTION_T *conn);
void connection_handler_install(connection_handler_fn handler);
// Body of a worker thread: serves its connection, then waits idle up to
// THREAD_TIMEOUT for the next one.
void *connection_worker(void *conn);

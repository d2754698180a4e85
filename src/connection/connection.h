// The record of one client connection, the accept path, and the thread
// model that serves connections: a fixed table of thread slots, one worker
// per connection being served, idle workers reused for the next one.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <map>
#include <string>

#include "xml/xml.h"

class Socket;
class Filebuf;
struct HEADER;
struct CACHEMAP;
struct LogEntry;
class Stats;

// Per-request flag bits handled here; the request pipeline, the upstream
// exchange and the cache define the others.
enum : unsigned int {
  CONN_TRANSFER_FAILED = 0x800,  // a counted transfer ended short
  CONN_CLIENT_DETACHED = 0x4000,  // client released while the server transfer goes on
};

constexpr int CATEGORY_SCORES = 32;

struct CONNECTION_T {
  // Identity and thread.
  int slot = -1;
  unsigned int client_id = 0;
  unsigned int flags = 0;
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

  // Request state; the modules that own these types free them through the
  // release hooks below, since this module only knows their names.
  HEADER *request_header = nullptr;
  HEADER *response_header = nullptr;
  Filebuf *body = nullptr;
  void *html_stream = nullptr;
  void *url_commands = nullptr;
  CACHEMAP *cache_entry = nullptr;
  std::map<std::string, std::string> variables;
  LogEntry *log_entry = nullptr;
  int category_scores[CATEGORY_SCORES];
  unsigned int rights = 0;
  unsigned int bypass = 0;

  // Profiles and user.
  StringList profiles;
  StringList user_groups;
  char *user = nullptr;
  char *password = nullptr;
  char *proxy_user = nullptr;
  char *proxy_password = nullptr;
  char *proxy_domain = nullptr;
  Stats *user_stats = nullptr;  // shared, released under atomlock

  // Server pool link.
  int owner_tag = -1;

  CONNECTION_T() {
    for (int &s : category_scores) s = -1;
  }
};

// Release hooks for the fields whose types other modules own; called by
// connection_free when set and the field is non-null.
struct CONNECTION_RELEASE_HOOKS {
  void (*header)(HEADER *);
  void (*html_stream)(void *);
  void (*url_commands)(void *);
  void (*log_entry)(LogEntry *);
  void (*user_stats)(Stats *);  // drops one reference
  void (*owner_tag)(int tag);   // closes private server-pool entries
};
extern CONNECTION_RELEASE_HOOKS connection_release_hooks;

CONNECTION_T *connection_new();
// Frees the record and everything it owns except the sockets.
void connection_free(CONNECTION_T *conn);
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
  int requests;
  char *ip;
  char *method;
  char *url;
  struct timeval start;
};

extern pthread_mutex_t threadlistlock;
extern THREAD_SLOT *threads;  // MAXTHREADS slots

struct THREAD_REPORT {
  unsigned int free, busy, idle, starting, prefetch;
};

typedef void *(*thread_function)(void *);

// Marks every slot free and gives slot 0 to the calling thread.
void threads_init();
// A background thread in the first free slot; slot index or -1.
int thread_create_internal(thread_function function, void *argument);
// A worker for conn in the first free slot; slot index or -1.
int thread_create(thread_function function, CONNECTION_T *conn);
// Hands conn to an idle worker or starts one; slot index or -1.
int process_new(CONNECTION_T *conn);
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
void rusage_update();

// Serves one connection until it is closed or parked in the client pool.
// Replaced by the request pipeline; defaults to the stand-in below.
typedef void (*connection_handler_fn)(CONNECTION_T *conn);
extern connection_handler_fn connection_handler;
// Body of a worker thread: serves its connection, then waits idle up to
// THREAD_TIMEOUT for the next one.
void *connection_worker(void *conn);
// Stand-in until the request pipeline exists: reads a request head and
// answers 501, keeping the connection alive (parked in the client pool).
void connection_standin_serve(CONNECTION_T *conn);

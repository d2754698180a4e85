// The per-request access-log record and the files it is written to: the
// access log (one line of eleven fields), the extended log and the JSON log
// (one JSON object per line with the extended log's fields, named).
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <string>

// Cache codes.
enum : int {
  LOG_UNSPECIFIED = 0,
  TCP_HIT = 1,
  TCP_MISS = 2,
  TCP_REFRESH_HIT = 3,
  TCP_REF_FAIL_HIT = 4,
  TCP_REFRESH_MISS = 5,
  TCP_CLIENT_REFRESH = 6,
  TCP_IMS_HIT = 7,
  TCP_IMS_MISS = 8,
  TCP_DENIED = 9,
  UDP_HIT = 10,
  UDP_MISS = 11,
  UDP_HIT_OBJ = 12,
  UDP_DENIED = 13,
  UDP_INVALID = 14,
  DNS_FAILED = 15,
  TCP_CONNECTION_FAILED = 16,
};

// Peer codes.
enum : int {
  PEER_NONE = 0,
  DIRECT = 1,
  FIREWALL_IP_DIRECT = 2,
  FIRST_PARENT_MISS = 3,
  FIRST_UP_PARENT = 4,
  LOCAL_IP_DIRECT = 5,
  SIBLING_HIT = 6,
  NO_DIRECT_FAIL = 7,
  NO_PARENT_DIRECT = 8,
  PARENT_HIT = 9,
  SINGLE_PARENT = 10,
  SOURCE_FASTEST = 11,
  PARENT_UDP_HIT_OBJ = 12,
  SIBLING_UDP_HIT_OBJ = 13,
  PASSTHROUGH_PARENT = 14,
  SSL_PARENT_MISS = 15,
  DEFAULT_PARENT = 16,
  ROUNDROBIN_PARENT = 17,
  CLOSEST_PARENT_MISS = 18,
  CLOEST_DIRECT = 19,
};

extern const char access_log_legend[];
extern const char extended_log_legend[];

// Guard the access log (slogfile), the extended log (elogfile) and the JSON
// log (jlogfile) across opening, writing and hand-over.
extern pthread_mutex_t slogfile_lock;
extern pthread_mutex_t elogfile_lock;
extern pthread_mutex_t jlogfile_lock;

struct LogEntry {
  int cache_code = 0;
  int peer_code = 0;
  std::string client = "-";
  struct timeval start {};
  struct timeval end {};
  int status = 0;  // 0: nothing to log
  long long size = 0;
  std::string method = "-";
  std::string url = "-";
  std::string user = "-";
  std::string peer_host = "-";
  std::string mime_type = "-";
  std::string user_agent = "-";
  std::string referer = "-";
  std::string filter = "-";
  std::string reason = "-";
  std::string profiles = "-";
  std::string interface_ip = "-";
  std::string interface_port = "-";
  unsigned int client_id = 0;

  void set_cachecode(int code) { cache_code = code; }
  void set_peercode(int code) { peer_code = code; }
  const char *cachecode() const;
  const char *peercode() const;
  // Stores value, or "-" for a null or empty one.
  static void set(std::string &field, const char *value);
  // A request the proxy refused and answered itself: TCP_DENIED, DIRECT,
  // peer "korvane", with the status, filter name and reason given.
  void deny(int status, const char *filter, const char *reason);

  // Starts a new request: start time now, codes, status and size 0, the
  // per-request texts back to "-". Client, user, user agent, referrer,
  // interface and client id carry over.
  void Reset();
  // Lines for the two logs, each beginning with its line break; end is the
  // end time (null: now). Fields are written with white space, quotes and
  // control bytes %XX-encoded so that no value can split or forge a record.
  std::string Build(const struct timeval *end = nullptr);
  std::string apache_Build(const struct timeval *end = nullptr);
  // Appends the JSON log line (one object and its line break) to out. A
  // field holding "-" (none) is null; the profiles are an array. Built in
  // place, without a buffer per field.
  void json_Build(std::string &out, const struct timeval *end = nullptr);
  // Append the lines to their files; nothing when the status is 0.
  void Write();
  void apache_Write();
  void json_Write();
};

// Closes the files and hands them over by the old-log policy (USR1).
void accesslog_rotate();
// Installs the rotation hook of the diagnostic log (USR1 rotates both files)
// and lets connection_free release log records; called once at start-up.
void accesslog_init();
// Closes the files without hand-over (shutdown, tests).
void accesslog_close();

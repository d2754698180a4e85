// Connectors to outside virus scanners: clamd over its stream protocol
// (with a pool of idle IDSESSION connections), and the F-Prot, Kaspersky
// and Sophie daemons, which read the body from a temporary file. Each scan
// answers clean, infected (with the virus name) or failed: a scanner that
// could not be reached or understood never counts as a verdict.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class Stream;

enum ScanResult : int { SCAN_FAILED = -1, SCAN_CLEAN = 0, SCAN_INFECTED = 1 };

struct ScanVerdict {
  ScanResult result = SCAN_FAILED;
  std::string virus;   // the scanner's name of what it found
  std::string reason;  // why a scan failed, for the log and the page
};

// Longest reply line read from a scanner.
constexpr size_t SCANNER_LINE_MAX = 1023;
// Seconds to wait for a scanner's reply.
constexpr int SCANNER_REPLY_TIMEOUT = 10;
// Seconds to connect to a scanner and to send it a body.
constexpr int SCANNER_CONNECT_TIMEOUT = 10;
constexpr int SCANNER_SEND_TIMEOUT = 30;

// ---- clamd --------------------------------------------------------------

// A pooled clamd connection lives this long after its last use: below
// clamd's default idle time-out of 30 seconds, so that the daemon never
// closes a session the pool still offers.
constexpr int CLAMD_POOL_TTL = 20;

// Idle IDSESSION connections to clamd, oldest first.
class ClamavPool {
 public:
  struct Entry {
    std::unique_ptr<Stream> stream;
    std::string key;  // address:port
    time_t added = 0;
  };
  // Drops the oldest connection when the pool holds the limit (limit 0: no
  // bound).
  void Add(std::unique_ptr<Stream> stream, const std::string &key, size_t limit);
  // The oldest usable connection for key; expired ones and ones the daemon
  // has closed are dropped on the way.
  std::unique_ptr<Stream> Find(const std::string &key);
  // Closes connections added CLAMD_POOL_TTL seconds ago or earlier (every
  // one when all); how many were removed.
  unsigned Clean(bool all);
  size_t size();
  // For tests: the clock.
  time_t (*clock)() = nullptr;

 private:
  time_t now() const;
  std::mutex mutex_;
  std::list<Entry> entries_;
};

extern ClamavPool clamavpool;

// Opens a connection to clamd (a local socket path when address begins
// with "/", else TCP) and starts its session; null on failure (logged with
// the listening hint).
std::unique_ptr<Stream> new_clam_socket(const std::string &address, int port);
// Parses one clamd reply line of an INSTREAM command ("1: stream: OK",
// "1: stream: Name FOUND", "1: ... ERROR").
ScanVerdict clamd_reply_parse(const std::string &line);
// Scans body through clamd: a pooled session when there is one (retried
// once on a fresh connection when it turns out stale), else a new one. The
// connection goes back to the pool after a clean or infected answer.
ScanVerdict clamd_scan(const char *body, size_t length, const std::string &address, int port, size_t pool_limit);

// ---- temporary files ----------------------------------------------------

// Writes the body to a new file (mkstemp) in directory, mode 0640, owned by
// group gid when gid is not -1, so that only the scanner's group may read
// it. The path, or empty on failure (logged).
std::string scan_tempfile_write(const std::string &directory, const char *body, size_t length, gid_t gid);
// The group id of name; -1 for an empty name, -2 when there is no such group.
long scan_group_lookup(const std::string &name);

// ---- F-Prot, Kaspersky, Sophie ------------------------------------------

// F-Prot's option bits.
enum : unsigned {
  FPROT_ARCHIVE = 0x1,
  FPROT_PACKED = 0x2,
  FPROT_HEURISTICS = 0x4,
  FPROT_NO_HEURISTICS = 0x8,
  FPROT_NO_MACRO = 0x10,
  FPROT_ONLY_MACRO = 0x20,
};
// The option string of the request ("-archive=2%20-packed%20...").
std::string fprot_options(unsigned bits, int archive_depth);
// The request target for a file: path, "?", options, "-remote-dtd%20".
std::string fprot_target(const std::string &path, const std::string &options);
// Reads F-Prot's XML answer.
ScanVerdict fprot_answer_parse(const std::string &xml);
// Asks the F-Prot daemon on 127.0.0.1:port about the file.
ScanVerdict fprot_scan(const std::string &path, int port, const std::string &options);

// Kaspersky over its local socket, about the file at path.
ScanVerdict kaspersky_scan(const std::string &socket_path, const std::string &path);

// Sophie over its local socket (socket_path not empty) about the file at
// path, or over TCP to host:port, to which the file's contents are sent.
ScanVerdict sophie_scan(const std::string &socket_path, const std::string &host, int port, const std::string &path);

// clamd: INSTREAM inside an IDSESSION, one newline-terminated command per
// scan, sessions kept idle in a pool between scans.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "base/log/log.h"
#include "net/stream/stream.h"
#include "services/antivirus/antivirus.h"

// Scans bodies through clamd. clamd_scan takes an idle session from the shared pool, keyed by
// address:port, or opens one with new_clam_socket. It then runs one INSTREAM exchange through
// instream and parses the single reply line with clamd_reply_parse. Sessions that gave a clean or
// infected verdict go back to the pool; failed ones are dropped. A transport failure on a pooled
// session gets one retry on a fresh connection. The pool's mutex guards its list, so Add, Find and
// Clean may be called from several threads.
[[maybe_unused]] static constexpr const char *KV_MODULE = "src/services/antivirus";

ClamavPool clamavpool;

// Entry ages come from here, so a test that sets clock controls expiry in Find and Clean.
time_t ClamavPool::now() const { return clock ? clock() : time(nullptr); }

void ClamavPool::Add(std::unique_ptr<Stream> stream, const std::string &key, size_t limit) {
  std::lock_guard<std::mutex> guard(mutex_);
  putlog(L_DEBUG | L_ANTIVIRUS, "clamav: stream pool size: %d", static_cast<int>(entries_.size()));
  // push_back appends and pop_front removes, so the front is always the oldest entry. With limit 3
  // and three entries held, the oldest goes and the size stays 3. A limit of 0 never evicts.
  if (limit && entries_.size() >= limit) entries_.pop_front();
  entries_.push_back(Entry{std::move(stream), key, now()});
}

std::unique_ptr<Stream> ClamavPool::Find(const std::string &key) {
  std::lock_guard<std::mutex> guard(mutex_);
  putlog(L_DEBUG | L_ANTIVIRUS, "clamav: clamav pool size: %d", static_cast<int>(entries_.size()));
  time_t t = now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Expired or unusable entries of any key are swept on the way, not just those for this key.
    // The scan stops at the first match, so stale entries behind it wait for a later Find or
    // Clean. With a TTL of 20, an entry added at 100 is dropped from 120 on.
    if (t - it->added >= CLAMD_POOL_TTL || !it->stream->idle_usable()) {
      it = entries_.erase(it);
      continue;
    }
    if (it->key == key) {
      // The stream is moved out before erase, since erase destroys the Entry that owns it.
      std::unique_ptr<Stream> s = std::move(it->stream);
      entries_.erase(it);
      return s;
    }
    ++it;
  }
  return nullptr;
}

unsigned ClamavPool::Clean(bool all) {
  std::lock_guard<std::mutex> guard(mutex_);
  unsigned total = static_cast<unsigned>(entries_.size()), removed = 0;
  time_t t = now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Uses the same >= test as Find, so an entry counts as expired at exactly CLAMD_POOL_TTL
    // seconds.
    if (all || t - it->added >= CLAMD_POOL_TTL) {
      it = entries_.erase(it);
      removed++;
    } else {
      ++it;
    }
  }
  // Logged at the antivirus level only when something was removed, else only for debugging.
  putlog(removed ? L_ANTIVIRUS : L_DEBUG, "ClamAV: removed %u of %u idle connections", removed, total);
  return removed;
}

size_t ClamavPool::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

std::unique_ptr<Stream> new_clam_socket(const std::string &address, int port) {
  int fd = stream_connect(address.c_str(), port, SCANNER_CONNECT_TIMEOUT);
  if (fd < 0) {
    // The leading '/' only picks which form of the address the log shows.
    if (!address.empty() && address[0] == '/')
      putlog(L_ERROR | L_ANTIVIRUS, "ClamAV: Please Verify that ClamAV is listening on %s", address.c_str());
    else
      putlog(L_ERROR | L_ANTIVIRUS, "ClamAV: Please Verify that ClamAV is listening on %s:%d", address.c_str(), port);
    return nullptr;
  }
  auto s = std::make_unique<Stream>(fd);
  // The session must be open before any INSTREAM. If the IDSESSION command cannot be written, the
  // stream is discarded and the caller gets null.
  if (!s->send_all("nIDSESSION\n", SCANNER_SEND_TIMEOUT)) {
    putlog(L_ERROR | L_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
    return nullptr;
  }
  return s;
}

ScanVerdict clamd_reply_parse(const std::string &line) {
  ScanVerdict v;
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) text.pop_back();
  // A verdict needs two colons: in "1: stream: OK" they sit at offsets 1 and 9. A line with fewer
  // colons is a failed scan.
  size_t first = text.find(':');
  size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) {
    v.reason = "malformed answer: " + text;
    return v;
  }
  // The verdict text starts after the second colon, minus one space. For "1: stream: Name FOUND",
  // virus keeps the whole "Name FOUND", suffix included.
  std::string verdict = text.substr(second + 1);
  if (!verdict.empty() && verdict[0] == ' ') verdict.erase(0, 1);
  auto ends_with = [&](const char *word) {
    size_t n = strlen(word);
    return verdict.size() >= n && !strcasecmp(verdict.c_str() + verdict.size() - n, word);
  };
  // Only an exact, case-insensitive "OK" is clean, so "OKAY" falls through to the other cases.
  if (!strncasecmp(verdict.c_str(), "OK", 2) && verdict.size() == 2) {
    v.result = SCAN_CLEAN;
  } else if (ends_with(" FOUND")) {
    v.result = SCAN_INFECTED;
    v.virus = verdict;
  } else {
    // "... ERROR", or anything clamd did not mean as a verdict: a failed
    // scan, never a virus.
    v.reason = verdict.empty() ? "empty answer" : verdict;
  }
  return v;
}

// One INSTREAM exchange on an open session. *transport: the failure was
// the connection's (nothing or nothing sensible came back), worth a retry
// on a fresh one.
static ScanVerdict instream(Stream &s, const char *body, size_t length, bool *transport) {
  *transport = false;
  ScanVerdict v;
  // The whole body goes as one chunk with its length in network byte order. The zero length that
  // follows ends the stream.
  uint32_t size = htonl(static_cast<uint32_t>(length));
  uint32_t end = 0;
  if (!s.send_all("nINSTREAM\n", SCANNER_SEND_TIMEOUT) || !s.send_all(&size, sizeof size, SCANNER_SEND_TIMEOUT) ||
      !s.send_all(body, length, SCANNER_SEND_TIMEOUT) || !s.send_all(&end, sizeof end, SCANNER_SEND_TIMEOUT)) {
    putlog(L_ERROR | L_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
    *transport = true;
    v.reason = "write to clamd failed";
    return v;
  }
  std::string line;
  // No line, or a closed connection, is blamed on the transport and not on the body.
  ssize_t r = s.read_line(line, SCANNER_LINE_MAX, SCANNER_REPLY_TIMEOUT);
  if (r <= 0) {
    putlog(L_ERROR | L_ANTIVIRUS, "ClamAV: Please Verify the Socket Read Permissions");
    *transport = true;
    v.reason = "no answer from clamd";
    return v;
  }
  v = clamd_reply_parse(line);
  // The parser got the raw line; the log gets a copy with line ends trimmed and escaped.
  std::string shown = line;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  putlog(v.result == SCAN_FAILED ? L_ERROR | L_ANTIVIRUS : L_DEBUG | L_ANTIVIRUS, "ClamAV response: %s",
         log_escaped(shown.c_str()).c_str());
  return v;
}

ScanVerdict clamd_scan(const char *body, size_t length, const std::string &address, int port, size_t pool_limit) {
  if (length > UINT32_MAX) {
    // INSTREAM counts a chunk in 32 bits.
    ScanVerdict v;
    v.reason = "body too large for clamd";
    return v;
  }
  // Must match the key Add stores, or pooled sessions are never found again.
  std::string key = address + ":" + std::to_string(port);
  std::unique_ptr<Stream> s = clamavpool.Find(key);
  bool pooled = s != nullptr;
  putlog(L_DEBUG | L_ANTIVIRUS, "%s clam connection found in pool", pooled ? "Idle" : "No");
  // A second pass happens only through the continue below. pooled turns false once a fresh socket
  // is opened, so a fresh connection's failure ends the loop.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!s) {
      s = new_clam_socket(address, port);
      putlog(s ? L_DEBUG | L_ANTIVIRUS : L_ERROR | L_ANTIVIRUS, "%s new clam connection",
             s ? "Created" : "Failed to create");
      if (!s) {
        putlog(L_ERROR | L_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
        ScanVerdict v;
        v.reason = "clamd not reachable";
        return v;
      }
      pooled = false;
    }
    bool transport = false;
    ScanVerdict v = instream(*s, body, length, &transport);
    // Only sessions that produced a verdict are reused, and Add may evict the oldest entry to
    // respect pool_limit.
    if (v.result != SCAN_FAILED) {
      clamavpool.Add(std::move(s), key, pool_limit);
      return v;
    }
    s.reset();
    // A protocol-level failure, such as an ERROR reply, is returned at once without a retry.
    if (transport && pooled) {
      // The daemon had closed the idle session (restart, its own time-out):
      // once more on a fresh connection.
      putlog(L_WARN | L_ANTIVIRUS, "ClamAV: pooled connection failed, retrying on a new one");
      continue;
    }
    putlog(L_ERROR | L_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
    return v;
  }
  ScanVerdict v;
  v.reason = "clamd not reachable";
  return v;
}

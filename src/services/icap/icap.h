// ICAP/1.0 client (RFC 3507): OPTIONS discovery of a service's preview
// size, REQMOD and RESPMOD exchanges with previews and 204, and a pool of
// idle connections to ICAP servers.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class Stream;
struct HEADER;

enum : int { ICAP_REQMOD = 1, ICAP_RESPMOD = 2 };

// Seconds to wait for a server's answer heads and bodies.
constexpr int ICAP_ANSWER_TIMEOUT = 60;
// Seconds to wait for an OPTIONS answer.
constexpr int ICAP_OPTIONS_TIMEOUT = 6;
// Seconds to connect to a server.
constexpr int ICAP_CONNECT_TIMEOUT = 10;
// Largest body taken back from a server.
constexpr size_t ICAP_BODY_MAX = 256u * 1024 * 1024;
// An idle pooled connection is dropped after this many seconds.
constexpr int ICAP_POOL_TTL = 30;
// Idle connections kept per server at most.
constexpr size_t ICAP_POOL_PER_SERVER = 32;
// A failed OPTIONS query is tried again after this many seconds.
constexpr int ICAP_OPTIONS_RETRY = 30;

// Offsets of an Encapsulated value; -1 where an entry is absent.
struct IcapOffsets {
  long req_hdr = -1, res_hdr = -1, req_body = -1, res_body = -1, null_body = -1;
};
IcapOffsets icap_encapsulation_parse(const char *text);

// How a body goes to the server with a preview size (-1: the server gave
// none, so no Preview header and the whole body at once).
struct IcapPreviewPlan {
  bool preview_header = false;  // send "Preview: preview_bytes"
  size_t preview_bytes = 0;     // sent before the server decides
  bool ieof = false;            // the preview holds the whole body
};
IcapPreviewPlan icap_preview_plan(size_t body_size, long preview);
// Appends data as one chunk (nothing for no data).
void icap_chunk_append(std::string &out, const char *data, size_t length);

// Idle connections to ICAP servers, oldest first.
class IcapPool {
 public:
  void Add(std::unique_ptr<Stream> stream, const std::string &key);
  // A usable idle connection for key; expired ones and ones the server
  // closed are dropped on the way.
  std::unique_ptr<Stream> Find(const std::string &key);
  void Clean(bool all);
  size_t size();

 private:
  struct Entry {
    std::unique_ptr<Stream> stream;
    std::string key;
    time_t added;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
};
extern IcapPool icappool;

// One service of one server. The preview size is asked with OPTIONS on
// first use, by the thread that needs it, with no lock of the caller held.
class IcapService {
 public:
  IcapService(std::string host, int port, std::string service, int mode)
      : host(std::move(host)), port(port), service(std::move(service)), mode(mode) {}
  const std::string host;
  const int port;
  const std::string service;
  const int mode;
  // The preview size, -1 when the server announced none or could not be
  // asked.
  long preview();
  std::string url() const;
  std::string key() const { return host + ":" + std::to_string(port); }

 private:
  std::atomic<int> state_{0};  // 0 not asked, 1 being asked, 2 known
  std::atomic<long> preview_{-1};
  std::atomic<time_t> asked_{0};
  std::atomic<bool> failed_{false};
};

// OPTIONS on a new or pooled connection; the preview size or -1.
// *answered: the server gave a status-200 answer.
long icap_options(const std::string &host, int port, const std::string &service, int mode,
                  bool *answered = nullptr);

struct IcapRequest {
  int mode = ICAP_RESPMOD;
  std::string request_head;   // the client's request, serialised
  std::string response_head;  // RESPMOD: the response, serialised
  const char *body = nullptr;
  size_t body_size = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // X-Client-IP, ...
};

// What came back.
enum IcapOutcome : int {
  ICAP_FAILED = -1,        // no usable answer: no connection, time-out, malformed
  ICAP_UNMODIFIED = 0,     // 204
  ICAP_ERROR_STATUS = 1,   // 4xx or 5xx
  ICAP_MODIFIED = 2,       // 200 with an encapsulated head
};

struct IcapAnswer {
  IcapOutcome outcome = ICAP_FAILED;
  int status = 0;
  std::string error;         // why it failed
  std::string istag;         // ISTag value, as sent
  std::string virus_id;      // X-Virus-ID value, as sent
  bool has_virus_id = false, has_istag = false;
  std::string http_head;     // the encapsulated head text (empty: none)
  bool head_is_request = false;
  bool has_body = false;
  std::string body;
};

// One exchange. A request that got no answer at all (a pooled connection
// the server had closed, or a server that kept silent) is sent once more,
// on a fresh connection; never more than that.
IcapAnswer icap_exchange(IcapService &service, const IcapRequest &request);
// The ICAP request head text (first line, headers, blank line).
std::string icap_request_head(const IcapService &service, const IcapRequest &request, long preview,
                              const std::string &encapsulated);

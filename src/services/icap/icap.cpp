/*
 * Runs an ICAP client: REQMOD and RESPMOD requests carry the encapsulated HTTP heads and a chunked
 * body, previewed when the server's OPTIONS answer gave a Preview size, over keep-alive
 * connections kept in the shared icappool. icap_exchange first asks the service for its preview
 * size, which runs one OPTIONS query on first use and caches the result in the service's atomic
 * state. It then takes a pooled connection or opens one and hands it to attempt, which sends,
 * reads the ICAP answer and the encapsulated head and body into an IcapAnswer. A connection
 * returns to the pool only when the server allowed keep-alive and the answer was read in full.
 */
#include "services/icap/icap.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log/log.h"
#include "base/misc/misc.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/stream/stream.h"

[[maybe_unused]] static constexpr const char *KV_MODULE = "src/services/icap";

// Longest line of an ICAP or encapsulated HTTP head.
static constexpr size_t ICAP_LINE_MAX = HEADER_LINE_MAX;

// Process-wide pool shared by OPTIONS queries and exchanges; entries are matched by key string,
// and every method takes mutex_.
IcapPool icappool;

// Any mode other than ICAP_REQMOD is named RESPMOD.
static const char *mode_name(int mode) { return mode == ICAP_REQMOD ? "REQMOD" : "RESPMOD"; }

// ---- wire pieces -------------------------------------------------------------

IcapOffsets icap_encapsulation_parse(const char *text) {
  // Names absent from the header keep the values IcapOffsets starts with; a null text returns them
  // unchanged.
  IcapOffsets o;
  if (!text) return o;
  const char *p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    const char *eq = strchr(p, '=');
    // Text with no '=' left ends the walk, so trailing words are ignored.
    if (!eq) break;
    // The name runs from the first non-separator to '=', untrimmed: "req-hdr =0" matches no name.
    std::string name(p, static_cast<size_t>(eq - p));
    char *end;
    long value = strtol(eq + 1, &end, 10);
    // A value without digits becomes -1, which the callers' ">= 0" tests treat as absent. For
    // example, "req-hdr=0, res-body=137" gives req_hdr 0 and res_body 137.
    if (end == eq + 1) value = -1;
    if (!strcasecmp(name.c_str(), "req-hdr")) o.req_hdr = value;
    else if (!strcasecmp(name.c_str(), "res-hdr")) o.res_hdr = value;
    else if (!strcasecmp(name.c_str(), "req-body")) o.req_body = value;
    else if (!strcasecmp(name.c_str(), "res-body")) o.res_body = value;
    else if (!strcasecmp(name.c_str(), "null-body")) o.null_body = value;
    p = end;
    while (*p && *p != ',') p++;
  }
  return o;
}

IcapPreviewPlan icap_preview_plan(size_t size, long preview) {
  IcapPreviewPlan plan;
  // A negative preview is what icap_options returns when the server gave no usable Preview header.
  if (size == 0 || preview < 0) {
    // Without an announced size nothing is previewed: the body goes whole.
    plan.preview_bytes = size;
    return plan;
  }
  plan.preview_header = true;
  // The preview is the smaller of body and limit. With size 1000 and preview 300 that is 300
  // bytes, no ieof; with size 200 it is 200 bytes with ieof; with preview 0 it is a header and no
  // data.
  plan.preview_bytes = size < static_cast<size_t>(preview) ? size : static_cast<size_t>(preview);
  // ieof tells the server the preview already held the whole body.
  plan.ieof = size <= static_cast<size_t>(preview);
  return plan;
}

void icap_chunk_append(std::string &out, const char *data, size_t length) {
  // A zero length writes nothing, so it can never produce a premature "0" last-chunk.
  if (!length) return;
  char size[24];
  // The size line is hex: 300 bytes give "12c\r\n".
  snprintf(size, sizeof size, "%zx\r\n", length);
  out += size;
  out.append(data, length);
  out += "\r\n";
}

std::string IcapService::url() const { return "icap://" + host + ":" + std::to_string(port) + service; }

// Caller headers come first, Preview only when preview >= 0, and Encapsulated last followed by the
// blank line that ends the ICAP head.
std::string icap_request_head(const IcapService &svc, const IcapRequest &req, long preview,
                              const std::string &encapsulated) {
  std::string h = std::string(mode_name(req.mode)) + " " + svc.url() + " ICAP/1.0\r\n";
  for (const auto &[name, value] : req.headers) h += name + ": " + value + "\r\n";
  if (preview >= 0) h += "Preview: " + std::to_string(preview) + "\r\n";
  // Allow: 204 lets the server answer "unmodified" without echoing the body back.
  h += "Allow: 204\r\n";
  h += "Host: " + svc.host + ":" + std::to_string(svc.port) + "\r\n";
  h += "Connection: keep-alive\r\n";
  h += "Encapsulated: " + encapsulated + "\r\n\r\n";
  return h;
}

// ---- pool ----------------------------------------------------------------------

void IcapPool::Add(std::unique_ptr<Stream> stream, const std::string &key) {
  // At most ICAP_POOL_PER_SERVER entries per key: at the limit the oldest with that key goes
  // before the new one is appended.
  std::lock_guard<std::mutex> guard(mutex_);
  size_t same = 0;
  for (const Entry &e : entries_) same += e.key == key;
  if (same >= ICAP_POOL_PER_SERVER) {
    // Entries are appended in order, so the first match is the oldest.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->key == key) {
        entries_.erase(it);
        break;
      }
  }
  // The added time starts the ICAP_POOL_TTL count used by Find and Clean.
  entries_.push_back(Entry{std::move(stream), key, time(nullptr)});
}

// A found stream is removed from the pool, so one caller holds it at a time; expired or unusable
// entries for the key are erased as the walk meets them.
std::unique_ptr<Stream> IcapPool::Find(const std::string &key) {
  std::lock_guard<std::mutex> guard(mutex_);
  time_t now = time(nullptr);
  // Newest first: the most recently used connection is the likeliest open.
  for (auto it = entries_.end(); it != entries_.begin();) {
    --it;
    if (it->key != key) continue;
    if (now - it->added >= ICAP_POOL_TTL || !it->stream->idle_usable()) {
      putlog(L_WARN | L_ICAP, "icap: dropped a pooled ICAP connection the server had closed");
      // erase returns the element after the erased one; the loop's decrement then moves to the one
      // before it.
      it = entries_.erase(it);
      continue;
    }
    std::unique_ptr<Stream> s = std::move(it->stream);
    entries_.erase(it);
    return s;
  }
  return nullptr;
}

// all drops every entry; otherwise only those older than ICAP_POOL_TTL.
void IcapPool::Clean(bool all) {
  std::lock_guard<std::mutex> guard(mutex_);
  time_t now = time(nullptr);
  for (auto it = entries_.begin(); it != entries_.end();)
    it = (all || now - it->added >= ICAP_POOL_TTL) ? entries_.erase(it) : std::next(it);
}

size_t IcapPool::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

// Null when the connection cannot be made within ICAP_CONNECT_TIMEOUT.
static std::unique_ptr<Stream> icap_connect(const std::string &host, int port) {
  int fd = net_connect(host.c_str(), port, ICAP_CONNECT_TIMEOUT);
  if (fd < 0) {
    putlog(L_ERROR | L_ICAP, "%s: connection to %s:%d", "failed", host.c_str(), port);
    return nullptr;
  }
  putlog(L_DEBUG | L_ICAP, "%s: connection to %s:%d", "successful", host.c_str(), port);
  return std::make_unique<Stream>(fd);
}

// ---- reading answers ---------------------------------------------------------------

// A head (lines up to the blank line) into text; false on close, time-out,
// overflow.
static bool read_head(Stream &s, std::string &text, int timeout) {
  // Lines keep their endings, so a successful text ends with the blank line.
  text.clear();
  std::string line;
  for (;;) {
    ssize_t r = s.read_line(line, ICAP_LINE_MAX, timeout);
    if (r <= 0) return false;
    // Blank lines before the first header line are skipped.
    if (text.empty() && (line == "\r\n" || line == "\n")) continue;  // stray blank line
    text += line;
    // The HEADER_MAX bound is checked after each line, so text exceeds it by at most one line
    // before failing.
    if (text.size() > HEADER_MAX) return false;
    if (line == "\r\n" || line == "\n") return true;
  }
}

// A chunked body into out, bounded by ICAP_BODY_MAX; *error says why it
// could not be read.
static bool read_chunked(Stream &s, std::string &out, int timeout, const char **error) {
  // Appends to out without clearing it.
  std::string line;
  for (;;) {
    if (s.read_line(line, ICAP_LINE_MAX, timeout) <= 0) {
      *error = "encapsulated body cut short";
      return false;
    }
    // Hex digits only, checked before any arithmetic: a size such as
    // "ffffffffffffffff" or "-1" is refused, never wrapped past the bound.
    long long size = chunk_size_parse(line.data(), line.size());
    if (size < 0) {
      *error = "encapsulated body with a malformed chunk size";
      return false;
    }
    // The last chunk ends the body after its trailer lines, which are read and discarded.
    if (size == 0) {
      // Trailer lines up to the blank line.
      for (;;) {
        if (s.read_line(line, ICAP_LINE_MAX, timeout) <= 0) {
          *error = "encapsulated body cut short";
          return false;
        }
        if (line == "\r\n" || line == "\n") return true;
      }
    }
    // out never exceeds the bound, so the room left cannot wrap.
    if (static_cast<unsigned long long>(size) > ICAP_BODY_MAX - out.size()) {
      *error = "encapsulated body too large";
      return false;
    }
    // Each chunk's data must be followed by an empty line; anything else is a malformed chunk end.
    if (!s.read_exact(out, static_cast<size_t>(size), timeout) || s.read_line(line, ICAP_LINE_MAX, timeout) <= 0) {
      *error = "encapsulated body cut short";
      return false;
    }
    if (line != "\r\n" && line != "\n") {
      *error = "encapsulated body with a malformed chunk end";
      return false;
    }
  }
}

// The first header whose name matches case-insensitively wins; otherwise an empty string with
// *found false.
static std::string header_value(const HEADER *h, const char *name, bool *found) {
  for (const HTTP_HEADER &e : h->headers)
    if (!strcasecmp(e.name.c_str(), name)) {
      *found = true;
      return e.value;
    }
  *found = false;
  return "";
}

// ---- OPTIONS -----------------------------------------------------------------------

long icap_options(const std::string &host, int port, const std::string &service, int mode, bool *answered) {
  // answered turns true only once a 200 answer has parsed.
  if (answered) *answered = false;
  std::unique_ptr<Stream> s = icappool.Find(host + ":" + std::to_string(port));
  // Two passes: a pooled connection that fails to send or answer is dropped and the second pass
  // opens a fresh one; a fresh connection that fails ends with -1.
  for (int attempt = 0; attempt < 2; attempt++) {
    bool pooled = s != nullptr;
    if (!s) s = icap_connect(host, port);
    if (!s) return -1;
    std::string request = "OPTIONS icap://" + host + ":" + std::to_string(port) + service +
                          " ICAP/1.0\r\nUser-Agent: Korvane ICAP Client/" KORVANE_VERSION
                          "\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nConnection: keep-alive\r\n\r\n";
    std::string text;
    if (!s->send_all(request, ICAP_OPTIONS_TIMEOUT) || !read_head(*s, text, ICAP_OPTIONS_TIMEOUT)) {
      s.reset();
      if (pooled) continue;
      putlog(L_ERROR | L_ICAP, "no response for OPTIONS query");
      putlog(L_DEBUG | L_ICAP, "%s: options-query: response:\n%s", mode_name(mode), "NULL");
      return -1;
    }
    putlog(L_DEBUG | L_ICAP, "%s: options-query: response:\n%s", mode_name(mode), log_escaped(text.c_str()).c_str());
    HEADER *h = http_header_parse_response(text.c_str());
    // An unparseable or non-200 answer leaves answered false, so IcapService::preview asks again
    // after ICAP_OPTIONS_RETRY.
    if (!h || h->status != 200) {
      putlog(L_ERROR | L_ICAP, "failed to get response for options query");
      if (h) http_header_free(h);
      return -1;
    }
    if (answered) *answered = true;
    bool found;
    std::string value = header_value(h, "Preview", &found);
    long preview = -1;
    // A missing, negative or non-numeric Preview gives -1, meaning no preview; "Preview: 1024"
    // gives 1024.
    if (found) {
      char *end;
      long v = strtol(value.c_str(), &end, 10);
      if (end != value.c_str() && v >= 0) preview = v;
    }
    // An OPTIONS answer has no body unless it says so; a server that
    // sends one (Encapsulated: opt-body) gets a fresh connection next time.
    bool reusable = h->keep_alive != 0 && (!h->encapsulated || !s_strcasestr(h->encapsulated, "opt-body"));
    http_header_free(h);
    // The pool key is the same host:port string Find was given above.
    if (reusable) icappool.Add(std::move(s), host + ":" + std::to_string(port));
    putlog(L_ICAP, "%s:%d%s preview size set to: %ld", host.c_str(), port, service.c_str(), preview);
    return preview;
  }
  return -1;
}

// state_ goes 0 (not asked), 1 (query running), 2 (result stored). Only the caller that wins the
// 0-to-1 exchange runs OPTIONS; callers arriving meanwhile get -1 and send without a preview.
long IcapService::preview() {
  int st = state_.load();
  if (st == 2 && failed_.load() && time(nullptr) - asked_.load() >= ICAP_OPTIONS_RETRY) {
    // The server could not be asked: try again now and then.
    if (state_.compare_exchange_strong(st, 0)) st = 0;
  }
  if (st == 0) {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 1)) {
      bool answered = false;
      long p = icap_options(host, port, service, mode, &answered);
      // A server that was not reached is asked again later; one that
      // answered without a Preview header has no preview.
      failed_.store(!answered);
      preview_.store(p);
      asked_.store(time(nullptr));
      // state_ is stored last, so a reader that sees 2 also sees preview_ and failed_ set.
      state_.store(2);
    }
  }
  return state_.load() == 2 ? preview_.load() : -1;
}

// ---- REQMOD and RESPMOD -------------------------------------------------------------

namespace {

enum class Try { DONE, RETRY };

// One attempt on one connection. RETRY: the connection failed before any
// answer arrived (worth one more attempt on a fresh connection).
Try attempt(Stream &s, IcapService &svc, const IcapRequest &req, long preview, IcapAnswer &ans, bool *keep) {
  const char *name = mode_name(req.mode);
  *keep = false;
  // A body size of 0 sends null-body and no chunks.
  bool body = req.body_size > 0;
  std::string encapsulated;
  // Offsets count bytes within the encapsulated part: a RESPMOD with a 120-byte request head, an
  // 80-byte response head and a body gives "req-hdr=0, res-hdr=120, res-body=200".
  if (req.mode == ICAP_RESPMOD)
    encapsulated = "req-hdr=0, res-hdr=" + std::to_string(req.request_head.size()) + ", " +
                   (body ? "res-body=" : "null-body=") +
                   std::to_string(req.request_head.size() + req.response_head.size());
  else
    encapsulated = std::string("req-hdr=0, ") + (body ? "req-body=" : "null-body=") +
                   std::to_string(req.request_head.size());
  IcapPreviewPlan plan = icap_preview_plan(req.body_size, preview);
  std::string out = icap_request_head(svc, req, plan.preview_header ? static_cast<long>(plan.preview_bytes) : -1,
                                      encapsulated);
  out += req.request_head;
  if (req.mode == ICAP_RESPMOD) out += req.response_head;
  if (body) {
    // Without a Preview header preview_bytes equals the body size, so the whole body goes in this
    // one chunk.
    icap_chunk_append(out, req.body, plan.preview_bytes);
    if (!plan.preview_header)
      out += "0\r\n\r\n";
    else
      out += plan.ieof ? "0; ieof\r\n\r\n" : "0\r\n\r\n";
    putlog(L_DEBUG | L_ICAP, "%s: sent %s %zu of %zu", name, plan.preview_bytes < req.body_size ? "preview" : "full",
           plan.preview_bytes, req.body_size);
  }
  if (!s.send_all(out, ICAP_ANSWER_TIMEOUT)) {
    ans.error = "sending to the ICAP server failed";
    // RETRY only while nothing has been answered, so resending on a fresh connection repeats no
    // work the server finished.
    return Try::RETRY;
  }
  std::string text;
  bool got = read_head(s, text, ICAP_ANSWER_TIMEOUT);
  putlog(L_DEBUG | L_ICAP, "%s: header-send: response:\n%s", name, got ? log_escaped(text.c_str()).c_str() : "NULL");
  if (!got) {
    ans.error = "no answer from the ICAP server";
    return Try::RETRY;
  }
  HEADER *h = http_header_parse_response(text.c_str());
  // A 100 after a partial preview asks for the rest, sent from offset preview_bytes: a 1000-byte
  // body with a 300-byte preview sends a 700-byte chunk ("2bc").
  if (h && h->status == 100 && body && plan.preview_bytes < req.body_size) {
    putlog(L_DEBUG | L_ICAP, "%s: header-send response: %d: %s", name, h->status, "send body");
    http_header_free(h);
    h = nullptr;
    std::string rest;
    icap_chunk_append(rest, req.body + plan.preview_bytes, req.body_size - plan.preview_bytes);
    rest += "0\r\n\r\n";
    if (!s.send_all(rest, ICAP_ANSWER_TIMEOUT)) {
      ans.error = "sending the body to the ICAP server failed";
      // DONE, not RETRY: the server already holds part of the request.
      return Try::DONE;
    }
    putlog(L_DEBUG | L_ICAP, "%s: sent remaining data: %zu of %zu", name, req.body_size - plan.preview_bytes,
           req.body_size);
  }
  // Reads heads until one parses with a status other than 100, which also covers a 100 when
  // nothing is left to send.
  while (!h || h->status == 100) {
    if (h) http_header_free(h);
    h = nullptr;
    if (!read_head(s, text, ICAP_ANSWER_TIMEOUT)) {
      ans.error = "no final answer from the ICAP server";
      return Try::DONE;
    }
    putlog(L_DEBUG | L_ICAP, "%s: body-send response:\n%s", name, log_escaped(text.c_str()).c_str());
    h = http_header_parse_response(text.c_str());
    if (!h) {
      putlog(L_ERROR | L_ICAP, "%s: parsing header from ICAP server", name);
      ans.error = "malformed answer from the ICAP server";
      return Try::DONE;
    }
    putlog(L_DEBUG | L_ICAP, "%s: body-send response: %d", name, h->status);
  }
  // Frees h on every return below.
  std::unique_ptr<HEADER, void (*)(HEADER *)> head(h, http_header_free);
  ans.status = h->status;
  bool reusable = h->keep_alive != 0;
  if (h->status == 204) {
    putlog(L_ICAP, "%s: %d no modification needed", name, h->status);
    ans.outcome = ICAP_UNMODIFIED;
    *keep = reusable;
    return Try::DONE;
  }
  if (h->status >= 400 && h->status <= 599) {
    putlog(L_ERROR | L_ICAP, h->status < 500 ? "%s: %d: ICAP response indicates client error"
                                             : "%s: %d: ICAP response indicates server error",
           name, h->status);
    ans.outcome = ICAP_ERROR_STATUS;
    ans.error = "ICAP status " + std::to_string(h->status);
    // Whatever body it carries is not read: the connection is not reused.
    return Try::DONE;
  }
  // Any other status, 206 or 3xx for example, is reported as an error and the connection is not
  // kept.
  if (h->status != 200) {
    ans.error = "unexpected ICAP status " + std::to_string(h->status);
    return Try::DONE;
  }
  if (!h->encapsulated) {
    putlog(L_ICAP, "%s: ICAP response:%d without encapsulated header", name, h->status);
    ans.error = "ICAP answer without an Encapsulated header";
    return Try::DONE;
  }
  IcapOffsets o = icap_encapsulation_parse(h->encapsulated);
  // An answer may carry a request body or a response body, never both.
  if (o.req_body >= 0 && o.res_body >= 0) {
    putlog(L_ERROR | L_ICAP, "%s: unable to handle response with both bodies", name);
    ans.error = "ICAP answer with both bodies";
    return Try::DONE;
  }
  putlog(L_DEBUG | L_ICAP, "%s:%d encapsulated response: %s", name, h->status, h->encapsulated);
  // The has_ flags record whether each header was present at all.
  ans.virus_id = header_value(h, "X-Virus-ID", &ans.has_virus_id);
  ans.istag = header_value(h, "ISTag", &ans.has_istag);
  // Only the head at offset 0 is read; head_is_request tells which kind it is.
  if (o.req_hdr == 0 || o.res_hdr == 0) {
    if (!read_head(s, ans.http_head, ICAP_ANSWER_TIMEOUT)) {
      ans.error = "encapsulated head cut short";
      return Try::DONE;
    }
    ans.head_is_request = o.req_hdr == 0;
    putlog(L_DEBUG | L_ICAP, "%s: server response:\n%s", name, log_escaped(ans.http_head.c_str()).c_str());
  }
  if (o.req_body >= 0 || o.res_body >= 0) {
    const char *error = "";
    if (!read_chunked(s, ans.body, ICAP_ANSWER_TIMEOUT, &error)) {
      putlog(L_ERROR | L_ICAP, "%s: %s", name, error);
      ans.error = error;
      // A partly read body is emptied and its memory released.
      ans.body.clear();
      ans.body.shrink_to_fit();
      return Try::DONE;
    }
    ans.has_body = true;
  }
  putlog(L_DEBUG | L_ICAP, "%s: server response: %d body: %s size: %zu", name, h->status,
         ans.has_body ? "YES" : "NULL", ans.body.size());
  ans.outcome = ICAP_MODIFIED;
  *keep = reusable;
  return Try::DONE;
}

}  // namespace

// The preview size is fetched before any connection is taken, so a first exchange may wait for the
// OPTIONS query.
IcapAnswer icap_exchange(IcapService &svc, const IcapRequest &req) {
  long preview = svc.preview();
  std::unique_ptr<Stream> s = icappool.Find(svc.key());
  for (int round = 0; round < 2; round++) {
    if (!s) s = icap_connect(svc.host, svc.port);
    IcapAnswer ans;
    if (!s) {
      ans.error = "ICAP server not reachable";
      return ans;
    }
    bool keep = false;
    Try t = attempt(*s, svc, req, preview, ans, &keep);
    // Only the first round retries; a RETRY in the second round returns the error attempt set.
    if (t == Try::RETRY && round == 0) {
      // Sent once without an answer: one more time, on a fresh connection
      // (a pooled one the server had closed, or a server that dropped it).
      putlog(L_WARN | L_ICAP, "%s: looping!", mode_name(req.mode));
      s.reset();
      continue;
    }
    // Only a connection whose answer was read completely and allowed keep-alive goes back to the
    // pool.
    if (keep && ans.outcome != ICAP_FAILED)
      icappool.Add(std::move(s), svc.key());
    return ans;
  }
  IcapAnswer ans;
  ans.error = "no answer from the ICAP server";
  return ans;
}

// Process-wide extension registries. Sections register their callbacks
// when they are constructed at start-up; the request pipeline and the
// protocol handlers run them by stage, key or scheme. Written only before
// the listeners open, then read by every worker without locking.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;
class ExchangeFilter;
struct url_command_t;

// Processor stages.
enum : int {
  STAGE_REQUEST_CHECK = 0,
  STAGE_REQUEST_MODIFY = 1,
  STAGE_RESPONSE_CHECK = 2,
  STAGE_RESPONSE_MODIFY = 3,
  STAGE_BUFFER_CHECK = 4,
  STAGE_REQUEST_HEADER = 5,
  STAGE_RESPONSE_HEADER = 6,
  STAGE_ACCESS = 7,
};

// Hook keys.
enum : int { HOOK_CONFIGURE = 0, HOOK_PRE_RESPONSE = 1, HOOK_POST_RESPONSE = 2 };

typedef int (*processor_fn)(CONNECTION_T *connection, Filebuf *buffer);
typedef int (*hook_fn)(void *first, void *second);
typedef int (*protocol_fn)(CONNECTION_T *connection);

// The callbacks of the numbered stages, each standing at its point of the
// filter chain (core/extensions/filter.h) in the order added; what is
// still registered here runs through that chain.
class Processors {
 public:
  // 1 when added; 0 when the callback is already registered (any stage).
  int Add(processor_fn callback, int stage);
  // 1 when the first entry with the callback was removed, else 0.
  int Remove(processor_fn callback);
  ~Processors();

 private:
  struct Entry {
    processor_fn callback;
    ExchangeFilter *filter;
  };
  std::vector<Entry> entries_;
};

// Hook 0 runs once at start-up; hooks 1 and 2 stand at the points of the
// collected response body of the filter chain.
class Hooks {
 public:
  int Add(hook_fn callback, int key);
  int Remove(hook_fn callback);
  ~Hooks();
  // Runs the start-up hooks (key 0) in order, stopping at the first result
  // of 1; the others run through the filter chain.
  int Execute(int key, void *first, void *second);

 private:
  struct Entry {
    int key;
    hook_fn callback;
    ExchangeFilter *filter;  // null for the start-up hook
  };
  std::vector<Entry> entries_;
};

class Protocols {
 public:
  int Add(protocol_fn callback, const char *scheme);
  int Remove(protocol_fn callback);
  // The first handler whose scheme is exactly equal (case-sensitive); its
  // result, or -1 when none matches.
  int Execute(const char *scheme, CONNECTION_T *connection);

 private:
  struct Entry {
    std::string scheme;
    protocol_fn callback;
  };
  std::vector<Entry> entries_;
};

// Checks and filters on parsed heads, which the numbered stages (raw head
// text, bodies) do not cover. Every point runs its callbacks in order and
// stops at the first result of 1: the request was answered (blocked).
enum : int {
  HEAD_REQUEST_FILTER = 0,   // the request head, after authentication
  HEAD_RESPONSE_FILTER = 1,  // the response head, before it goes out
  HEAD_RESPONSE_CHECK = 2,   // a response with a body, before any of it is read
  // The request's URL, rewritten by rule: after
  // the limits page and, for an origin-form request, again once its host
  // is taken from the Host header. A callback may change the request in
  // place (and return 0) or answer it with a redirect (and return 1); one
  // that answers has read and dropped a request body not yet read, or
  // ended keep-alive.
  HEAD_REQUEST_REDIRECT = 3,
  // The Location of a server's 301 or 302,
  // before the response head filter; callbacks change it in place.
  HEAD_RESPONSE_REDIRECT = 4,
  // The request head as first parsed, before the profiles are first
  // updated: the site categorisation scores the host here.
  HEAD_REQUEST_SCORE = 5,
  // Quotas, before the request body is read and again after
  // authentication; a callback that answers (returns 1) has sent the page.
  HEAD_REQUEST_LIMITS = 6,
  // A finished transaction, once its access-log records are written:
  // callbacks count it (their result is ignored).
  HEAD_REQUEST_DONE = 7,
  // Before each connection attempt, with the route reset to direct:
  // forwarding stores the route it chose on the connection.
  HEAD_REQUEST_ROUTE = 8,
  // The connection to the chosen parent failed: 1 when another route may
  // be chosen and tried.
  HEAD_ROUTE_FAILED = 9,
  // A response body too large to hold for the checks that must see it
  // whole, before its head goes out: for every scanner that applies this
  // is a failed check. A callback whose failure option refuses answers
  // with its page and returns 1; one that delivers logs it and returns 0.
  HEAD_RESPONSE_UNBUFFERED = 10,
};

typedef int (*head_fn)(CONNECTION_T *connection);

// Each head check stands at its point of the filter chain.
class HeadChecks {
 public:
  int Add(head_fn callback, int point);
  int Remove(head_fn callback);
  ~HeadChecks();

 private:
  struct Entry {
    head_fn callback;
    ExchangeFilter *filter;
  };
  std::vector<Entry> entries_;
};

// Diagnostic pages that URL commands ask for ("filter", "mime", "cookies"),
// by the point of the exchange where they are answered. The engine finds
// the page of the first registered command the request carries, ends what
// it had started, and calls it; the page answers the client.
enum : int {
  PAGE_REQUEST = 0,        // after admission, before the request checks
  PAGE_RESPONSE_HEAD = 1,  // once the server's response head is read
  PAGE_RESPONSE_BODY = 2,  // once a response with a body is known
};

typedef void (*page_fn)(CONNECTION_T *connection);

class CommandPages {
 public:
  int Add(page_fn callback, const char *command, int point);
  int Remove(page_fn callback);
  // The page the request's URL commands ask for at the point, or null.
  page_fn Find(int point, url_command_t **commands) const;

 private:
  struct Entry {
    int point;
    std::string command;
    page_fn callback;
  };
  std::vector<Entry> entries_;
};

// Pages of the web interface that a policy section provides ("urlbl",
// "vexorin"): the interface runs them by name inside its frame, behind its
// login. A page escapes every text it did not write itself.
struct SectionPageInput {
  CONNECTION_T *connection = nullptr;
  // A form field, the empty text when missing.
  std::function<const std::string &(const std::string &)> field;
  // A POST carrying the session's form token: the page may change state.
  bool change_allowed = false;
  std::string token;  // the form token, for the forms the page writes
};
typedef void (*section_page_fn)(const SectionPageInput &input, Filebuf *out);

class SectionPages {
 public:
  int Add(section_page_fn callback, const char *name);
  int Remove(section_page_fn callback);
  // The page of that name (exact), or null.
  section_page_fn Find(const char *name) const;

 private:
  struct Entry {
    std::string name;
    section_page_fn callback;
  };
  std::vector<Entry> entries_;
};

extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;
extern HeadChecks head_checks;
extern CommandPages command_pages;
extern SectionPages section_pages;

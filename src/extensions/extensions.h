// Process-wide extension registries. Sections register their callbacks
// when they are constructed at start-up; the request pipeline and the
// protocol handlers run them by stage, key or scheme. Written only before
// the listeners open, then read by every worker without locking.
#pragma once

#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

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

class Processors {
 public:
  // 1 when added; 0 when the callback is already registered (any stage).
  int Add(processor_fn callback, int stage);
  // 1 when the first entry with the callback was removed, else 0.
  int Remove(processor_fn callback);
  // Runs the stage's callbacks in registration order. Stages 0, 1, 2, 4
  // and 7 stop at the first result of 1. Returns the last result, 0 when
  // none ran.
  int Execute(int stage, CONNECTION_T *connection, Filebuf *buffer);
  // Whether any callback is registered for the stage.
  bool Has(int stage) const;

 private:
  struct Entry {
    int stage;
    processor_fn callback;
  };
  std::vector<Entry> entries_;
};

class Hooks {
 public:
  int Add(hook_fn callback, int key);
  int Remove(hook_fn callback);
  // Runs the key's callbacks in order, stopping at the first result of 1.
  int Execute(int key, void *first, void *second);

 private:
  struct Entry {
    int key;
    hook_fn callback;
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

extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;

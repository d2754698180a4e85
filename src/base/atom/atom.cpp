#include "base/atom/atom.h"

#include "base/mem/mem.h"

static constexpr const char *KV_MODULE = "src/base/atom";

pthread_mutex_t atomlock = PTHREAD_MUTEX_INITIALIZER;

// Destroying an object that someone still references leaves a dangling
// pointer behind; stop before it is used.
Atom::~Atom() { KV_ASSERT(count_ == 0); }

Atom *Atom::New() {
  count_++;
  return this;
}

bool Atom::Delete() { return --count_ == 0; }

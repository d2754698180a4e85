// A plain reference count, updated by its owners under their own lock.
#pragma once

#include <pthread.h>

extern pthread_mutex_t atomlock;

class Atom {
 public:
  Atom() = default;
  ~Atom();
  Atom(const Atom &) = delete;
  Atom &operator=(const Atom &) = delete;
  Atom *New();
  // True when the last reference went away.
  bool Delete();
  int count() const { return count_; }

 private:
  int count_ = 1;
};

// Fibers: stackful coroutines run by a few carrier threads, each over its
// own epoll. Code on a fiber keeps its blocking style: fiber_poll suspends
// the fiber instead of the thread, so one carrier serves many connections
// and a readiness wake-up costs no kernel thread switch. Calls that block
// inside a library (PAM, LDAP, name resolution) go to fiber_blocking, which
// runs them on a bounded pool of plain threads while the fiber waits.
//
// A fiber stays on the carrier that started it, so thread-local state is
// stable across its suspensions; state that must follow the fiber rather
// than the thread is kept with fiber_context_register or FiberLocal.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Starts the carriers and the blocking pool once; later calls do nothing.
// stack_size is each fiber's stack (rounded up to pages); fibers that end
// keep their stacks for reuse for idle_seconds.
bool fibers_start(int carriers, size_t stack_size, int idle_seconds, int blocking_threads);
int fibers_carriers();

// Runs fn(arg) on a fiber of the next carrier; false when no fiber could be
// made (not started, or no memory for its stack).
bool fiber_spawn(void (*fn)(void *), void *arg);

// Whether the caller runs on a fiber.
bool in_fiber();

// poll(2) that suspends only the calling fiber; the plain call elsewhere.
int fiber_poll(struct pollfd *fds, nfds_t n, int timeout_ms);

// A descriptor whose owner tells when it closes (fiber_fd_release just
// before close) keeps its readiness watch between waits, so a connection
// waited on again and again costs no epoll_ctl per wait. Any other
// descriptor is watched afresh at each wait. Both do nothing before the
// carriers start.
void fiber_fd_adopt(int fd);
void fiber_fd_release(int fd);
// Whether the adopted fd's watch lives on the calling fiber's carrier: a
// pool handing out one of several equal connections prefers such a one.
bool fiber_fd_local(int fd);
// The index of the carrier whose epoll holds the adopted fd's watch, or -1;
// and the calling fiber's carrier, or -1 off fibers. A pool remembers the
// first when it keeps a descriptor and compares it with the second.
int fiber_fd_home(int fd);
int fiber_carrier_index();
void fiber_sleep_ms(long ms);

// Runs fn(arg) on the blocking pool and waits for it; a direct call when
// not on a fiber.
void fiber_blocking_call(void (*fn)(void *), void *arg);
template <class F>
void fiber_blocking(F &&f) {
  if (!in_fiber()) {
    f();
    return;
  }
  fiber_blocking_call([](void *p) { (*static_cast<std::remove_reference_t<F> *>(p))(); }, &f);
}

// A value that belongs to the running fiber rather than to its carrier
// (a log's client id, a slot index): get reads the thread's current value
// when the fiber is suspended and set restores it when it resumes; a new
// fiber starts with initial. At most FIBER_CONTEXT_MAX, registered before
// any fiber runs.
constexpr int FIBER_CONTEXT_MAX = 8;
void fiber_context_register(intptr_t (*get)(), void (*set)(intptr_t), intptr_t initial);

// Objects of which each fiber (or, off fibers, each thread) has its own,
// made on first use and kept with the fiber's stack when it is reused.
constexpr int FIBER_LOCAL_MAX = 16;
int fiber_local_register(void *(*make)(), void (*destroy)(void *));
void *fiber_local(int key);

// A mutex held for a few hundred instructions at a time by the carriers
// (a shared counter, a log ring): a waiter spins briefly before it sleeps,
// since a carrier put to sleep and woken costs far more than the holder
// takes, and every fiber of that carrier waits with it.
void short_mutex_init(pthread_mutex_t *mutex);

template <class T>
class FiberLocal {
 public:
  FiberLocal()
      : key_(fiber_local_register([]() -> void * { return new T(); },
                                  [](void *p) { delete static_cast<T *>(p); })) {}
  T &get() { return *static_cast<T *>(fiber_local(key_)); }
  T *operator->() { return &get(); }

 private:
  int key_;
};

struct FIBER_REPORT {
  long running;     // fibers started and not ended
  long pooled;      // stacks kept for reuse
  long blocking;    // calls waiting for or running on the blocking pool
  long switches;    // fiber resumptions since start
};
void fiber_report(FIBER_REPORT *report);

#include "base/fiber/fiber.h"

#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace {

constexpr int EPOLL_BATCH = 256;
constexpr uint64_t WAKE_KEY = ~0ULL;  // the carrier's eventfd in its epoll
constexpr long TRIM_INTERVAL_MS = 1000;
constexpr size_t GUARD = 4096;

long long mono_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// ---- context switching ----------------------------------------------------------

#if defined(__x86_64__)
// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores the stack pointer in *save and continues on
// next, whose stack holds the same layout.
extern "C" void kv_fiber_switch(void **save, void *next);
asm(R"(
  .text
  .globl kv_fiber_switch
  .type kv_fiber_switch,@function
  .p2align 4
kv_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size kv_fiber_switch,.-kv_fiber_switch
)");

struct Context {
  void *sp = nullptr;
};

void context_make(Context *c, char *lo, size_t len, void (*entry)()) {
  uintptr_t top = (reinterpret_cast<uintptr_t>(lo) + len) & ~static_cast<uintptr_t>(15);
  auto *words = reinterpret_cast<uint64_t *>(top);
  words[-1] = 0;                                   // entry's return address: never used
  words[-2] = reinterpret_cast<uint64_t>(entry);   // where the first switch returns to
  for (int i = 3; i <= 8; i++) words[-i] = 0;      // rbp rbx r12 r13 r14 r15
  uint32_t *control = reinterpret_cast<uint32_t *>(&words[-9]);
  control[0] = 0x1F80;  // MXCSR at reset
  control[1] = 0x037F;  // x87 control word at reset
  c->sp = &words[-9];
}

void context_switch(Context *from, Context *to) { kv_fiber_switch(&from->sp, to->sp); }
#else
struct Context {
  ucontext_t uc;
};

void context_make(Context *c, char *lo, size_t len, void (*entry)()) {
  getcontext(&c->uc);
  c->uc.uc_stack.ss_sp = lo;
  c->uc.uc_stack.ss_size = len;
  c->uc.uc_link = nullptr;
  makecontext(&c->uc, entry, 0);
}

void context_switch(Context *from, Context *to) { swapcontext(&from->uc, &to->uc); }
#endif

// ---- registries ---------------------------------------------------------------------

struct ContextHook {
  intptr_t (*get)();
  void (*set)(intptr_t);
  intptr_t initial;
};
ContextHook context_hooks[FIBER_CONTEXT_MAX];
std::atomic<int> context_count{0};

struct LocalKind {
  void *(*make)();
  void (*destroy)(void *);
};
LocalKind &local_kind(int key) {
  static LocalKind kinds[FIBER_LOCAL_MAX];
  return kinds[key];
}
std::atomic<int> local_count{0};

// Off fibers each thread has its own set.
struct ThreadLocals {
  void *values[FIBER_LOCAL_MAX] = {};
  ~ThreadLocals() {
    for (int i = 0; i < FIBER_LOCAL_MAX; i++)
      if (values[i]) local_kind(i).destroy(values[i]);
  }
};
thread_local ThreadLocals thread_locals;

// ---- fibers and carriers ------------------------------------------------------------

struct Carrier;

enum FiberState { F_READY, F_RUNNING, F_WAITING, F_DONE };

struct Fiber {
  Context ctx;
  char *map = nullptr;  // guard page and stack
  size_t map_len = 0;
  char *lo = nullptr;  // usable stack
  size_t len = 0;
  void (*fn)(void *) = nullptr;
  void *arg = nullptr;
  Carrier *carrier = nullptr;
  FiberState state = F_READY;
  bool queued = false;
  intptr_t context[FIBER_CONTEXT_MAX] = {};
  void *locals[FIBER_LOCAL_MAX] = {};
  int saved_errno = 0;
  // A wait in progress.
  struct pollfd *fds = nullptr;
  nfds_t nfds = 0;
  bool timed_out = false;
  bool has_timer = false;
  std::multimap<long long, Fiber *>::iterator timer;
  // The node of the last timer, kept for the next: a kept-alive request
  // arms two or three, and the allocator need not see them.
  std::multimap<long long, Fiber *>::node_type timer_node;
  long long idle_since = 0;
  void *asan_fake = nullptr;
  void *tsan = nullptr;
};

struct Watch {
  Fiber *fiber = nullptr;
  uint32_t generation = 0;
  // For an adopted descriptor whose watch this carrier holds: the events
  // registered (0 when a one-shot registration has fired).
  uint32_t armed = 0;
};

struct Carrier {
  int index = 0;
  int epfd = -1;
  int evfd = -1;
  Context sched;
  const void *sched_lo = nullptr;
  size_t sched_len = 0;
  void *sched_fake = nullptr;
  void *sched_tsan = nullptr;
  Fiber *current = nullptr;
  std::deque<Fiber *> ready;
  std::multimap<long long, Fiber *> timers;
  std::vector<Watch> watches;  // by descriptor
  uint32_t generation = 0;
  long long last_trim = 0;
  bool has_spares = false;  // may be stale-true: spawners take spares too
  // The inbox is swapped into this each round. It lives here rather than on
  // the carrier's stack: while a fiber runs, a leak checker sees only the
  // fiber's stack as the thread's, and would call the buffer lost.
  std::vector<Fiber *> batch;
  // Shared with other threads.
  std::mutex lock;
  std::vector<Fiber *> inbox;  // new and woken fibers
  bool notified = false;
  std::vector<Fiber *> spare;  // ended fibers whose stacks are kept
  std::atomic<long> running{0};
  std::atomic<long> switches{0};
};

size_t stack_bytes = 1 << 20;
long idle_ms = 1000;
std::vector<Carrier *> &carriers = *new std::vector<Carrier *>();  // lives as long as its threads
std::atomic<bool> started{false};

// Adopted descriptors, by number: where their kept watch is registered.
// Zero-filled memory means "not adopted".
constexpr int16_t FD_NOT_ADOPTED = 0;
constexpr int16_t FD_NOWHERE = 1;  // adopted, registered in no carrier's epoll
constexpr int16_t FD_HOME_BASE = 2;  // registered with carrier (value - FD_HOME_BASE)
constexpr size_t FD_TABLE_MAX = size_t{1} << 22;
constexpr int FD_HOME_MAX = 1024;  // carriers
std::atomic<int16_t> *fd_homes = nullptr;
size_t fd_table_size = 0;

std::atomic<int16_t> *fd_home(int fd) {
  if (!started.load(std::memory_order_acquire)) return nullptr;
  return fd >= 0 && static_cast<size_t>(fd) < fd_table_size ? &fd_homes[fd] : nullptr;
}

int16_t home_of(const Carrier *c) { return static_cast<int16_t>(FD_HOME_BASE + c->index); }
std::atomic<unsigned> next_carrier{0};
std::mutex start_lock;
thread_local Carrier *this_carrier = nullptr;

// The blocking pool.
struct Job {
  void (*fn)(void *);
  void *arg;
  Fiber *fiber;
};
// Made once and never destroyed: its threads wait on it until the process
// ends, and destroying a condition others wait on would hang the exit.
struct BlockingPool {
  std::mutex lock;
  std::condition_variable cond;
  std::deque<Job> jobs;
};
BlockingPool *pool = nullptr;
std::atomic<long> blocking_calls{0};

void post(Carrier *c, Fiber *f) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->inbox.push_back(f);
    wake = !c->notified;
    c->notified = true;
  }
  if (wake) {
    uint64_t one = 1;
    while (write(c->evfd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void fiber_free(Fiber *f) {
  for (int i = 0; i < FIBER_LOCAL_MAX; i++)
    if (f->locals[i]) local_kind(i).destroy(f->locals[i]);
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(f->lo, f->len);
#endif
#if defined(__SANITIZE_THREAD__)
  if (f->tsan) __tsan_destroy_fiber(f->tsan);
#endif
  munmap(f->map, f->map_len);
  delete f;
}

void fiber_entry();

Fiber *fiber_make(Carrier *c) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t len = (stack_bytes + page - 1) / page * page;
  void *m = mmap(nullptr, len + GUARD, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                 -1, 0);
  if (m == MAP_FAILED) return nullptr;
  // The lowest page catches an overflow instead of corrupting a neighbour.
  mprotect(m, GUARD, PROT_NONE);
  auto *f = new Fiber();
  f->map = static_cast<char *>(m);
  f->map_len = len + GUARD;
  f->lo = f->map + GUARD;
  f->len = len;
  f->carrier = c;
  context_make(&f->ctx, f->lo, f->len, fiber_entry);
#if defined(__SANITIZE_THREAD__)
  f->tsan = __tsan_create_fiber(0);
#endif
  return f;
}

void restore_context(Fiber *f) {
  int n = context_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) context_hooks[i].set(f->context[i]);
}

void save_context(Fiber *f) {
  int n = context_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) f->context[i] = context_hooks[i].get();
}

// Scheduler side: runs f until it suspends or ends.
void resume(Carrier *c, Fiber *f) {
  c->current = f;
  f->state = F_RUNNING;
  restore_context(f);
  errno = f->saved_errno;
  c->switches.fetch_add(1, std::memory_order_relaxed);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&c->sched_fake, f->lo, f->len);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  context_switch(&c->sched, &f->ctx);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(c->sched_fake, nullptr, nullptr);
#endif
  c->current = nullptr;
  if (f->state == F_DONE) {
    c->running.fetch_sub(1, std::memory_order_relaxed);
    f->idle_since = mono_ms();
    c->has_spares = true;
    std::lock_guard<std::mutex> g(c->lock);
    c->spare.push_back(f);
  }
}

// Fiber side: back to the scheduler until resumed.
void suspend(Fiber *f) {
  Carrier *c = f->carrier;
  if (f->state != F_DONE) save_context(f);
  f->saved_errno = errno;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&f->asan_fake, c->sched_lo, c->sched_len);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(c->sched_tsan, 0);
#endif
  context_switch(&f->ctx, &c->sched);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(f->asan_fake, &c->sched_lo, &c->sched_len);
#endif
}

void fiber_entry() {
  Carrier *c = this_carrier;
  Fiber *f = c->current;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &c->sched_lo, &c->sched_len);
#endif
  // A fiber's stack is reused: each run ends here and the next starts
  // where the last one suspended.
  for (;;) {
    f->fn(f->arg);
    f->fn = nullptr;
    f->arg = nullptr;
    f->state = F_DONE;
    suspend(f);
  }
}

void make_ready(Carrier *c, Fiber *f) {
  if (f->queued) return;
  f->queued = true;
  f->state = F_READY;
  c->ready.push_back(f);
}

void unwatch(Carrier *c, Fiber *f) {
  for (nfds_t i = 0; i < f->nfds; i++) {
    int fd = f->fds[i].fd;
    if (fd >= 0 && static_cast<size_t>(fd) < c->watches.size() && c->watches[fd].fiber == f)
      c->watches[fd].fiber = nullptr;
  }
  if (f->has_timer) {
    f->timer_node = c->timers.extract(f->timer);
    f->has_timer = false;
  }
}

short to_poll(uint32_t e) {
  short r = 0;
  if (e & EPOLLIN) r |= POLLIN;
  if (e & EPOLLPRI) r |= POLLPRI;
  if (e & EPOLLOUT) r |= POLLOUT;
  if (e & EPOLLERR) r |= POLLERR;
  if (e & EPOLLHUP) r |= POLLHUP;
  if (e & EPOLLRDHUP) r |= POLLRDHUP;
  return r;
}

uint32_t to_epoll(short p) {
  uint32_t r = 0;
  if (p & (POLLIN | POLLRDNORM)) r |= EPOLLIN;
  if (p & POLLPRI) r |= EPOLLPRI;
  if (p & (POLLOUT | POLLWRNORM)) r |= EPOLLOUT;
  if (p & POLLRDHUP) r |= EPOLLRDHUP;
  return r;
}

void trim_spares(Carrier *c, long long now) {
  std::vector<Fiber *> old;
  {
    std::lock_guard<std::mutex> g(c->lock);
    // Newest last: the stale ones are at the front.
    size_t keep = 0;
    while (keep < c->spare.size() && now - c->spare[keep]->idle_since >= idle_ms) keep++;
    old.assign(c->spare.begin(), c->spare.begin() + static_cast<long>(keep));
    c->spare.erase(c->spare.begin(), c->spare.begin() + static_cast<long>(keep));
    c->has_spares = !c->spare.empty();
  }
  for (Fiber *f : old) fiber_free(f);
  // After a burst, what the ended fibers' requests freed would otherwise
  // stay in the allocator's arenas; trimming walks every arena, so only
  // when stacks were just released (at most once a second a carrier).
  if (!old.empty()) malloc_trim(0);
}

void *carrier_main(void *p) {
  Carrier *c = static_cast<Carrier *>(p);
  this_carrier = c;
#if defined(__SANITIZE_THREAD__)
  c->sched_tsan = __tsan_get_current_fiber();
#endif
  std::vector<Fiber *> &batch = c->batch;
  struct epoll_event events[EPOLL_BATCH];
  for (;;) {
    {
      std::lock_guard<std::mutex> g(c->lock);
      batch.swap(c->inbox);
      c->notified = false;
    }
    for (Fiber *f : batch) make_ready(c, f);
    batch.clear();
    while (!c->ready.empty()) {
      Fiber *f = c->ready.front();
      c->ready.pop_front();
      f->queued = false;
      resume(c, f);
    }
    long long now = mono_ms();
    if (now - c->last_trim >= TRIM_INTERVAL_MS) {
      c->last_trim = now;
      trim_spares(c, now);
    }
    int wait = -1;
    if (!c->timers.empty()) {
      long long left = c->timers.begin()->first - now;
      wait = static_cast<int>(left < 0 ? 0 : left > INT_MAX ? INT_MAX : left);
    }
    // Spare stacks are trimmed even when nothing else happens.
    if (c->has_spares && (wait < 0 || wait > TRIM_INTERVAL_MS)) wait = TRIM_INTERVAL_MS;
    int n = epoll_wait(c->epfd, events, EPOLL_BATCH, wait);
    for (int i = 0; i < n; i++) {
      uint64_t key = events[i].data.u64;
      if (key == WAKE_KEY) {
        uint64_t v;
        while (read(c->evfd, &v, sizeof v) < 0 && errno == EINTR) {
        }
        continue;
      }
      int fd = static_cast<int>(key & 0xffffffffu);
      uint32_t generation = static_cast<uint32_t>(key >> 32);
      if (fd < 0 || static_cast<size_t>(fd) >= c->watches.size()) continue;
      Watch &w = c->watches[fd];
      if (w.generation != generation) continue;  // from a registration since replaced
      if (w.armed & EPOLLONESHOT) w.armed = 0;   // spent
      Fiber *f = w.fiber;
      if (!f || f->state != F_WAITING) {
        // Nobody waits. A kept level-triggered watch would report this
        // again at every round: it is dropped, and the next wait adds it.
        if (w.armed) {
          epoll_ctl(c->epfd, EPOLL_CTL_DEL, fd, nullptr);
          w.armed = 0;
          if (std::atomic<int16_t> *h = fd_home(fd)) {
            int16_t mine = home_of(c);
            h->compare_exchange_strong(mine, FD_NOWHERE, std::memory_order_acq_rel);
          }
        }
        continue;
      }
      short got = to_poll(events[i].events);
      for (nfds_t j = 0; j < f->nfds; j++)
        if (f->fds[j].fd == fd) f->fds[j].revents |= got & (f->fds[j].events | POLLERR | POLLHUP | POLLNVAL);
      make_ready(c, f);
    }
    now = mono_ms();
    while (!c->timers.empty() && c->timers.begin()->first <= now) {
      Fiber *f = c->timers.begin()->second;
      f->timer_node = c->timers.extract(c->timers.begin());
      f->has_timer = false;
      f->timed_out = true;
      make_ready(c, f);
    }
  }
  return nullptr;
}

void *blocking_main(void *) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(pool->lock);
      pool->cond.wait(g, [] { return !pool->jobs.empty(); });
      job = pool->jobs.front();
      pool->jobs.pop_front();
    }
    job.fn(job.arg);
    post(job.fiber->carrier, job.fiber);
  }
  return nullptr;
}

bool start_thread(void *(*body)(void *), void *arg, const char *name) {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t, &attr, body, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_setname_np(t, name);
  return true;
}

// The fiber becomes ready at deadline (monotonic milliseconds) unless an
// event wakes it first; unwatch cancels it.
void arm_timer(Carrier *c, Fiber *f, long long deadline) {
  f->timed_out = false;
  if (f->timer_node.empty()) {
    f->timer = c->timers.emplace(deadline, f);
  } else {
    f->timer_node.key() = deadline;
    f->timer_node.mapped() = f;
    f->timer = c->timers.insert(std::move(f->timer_node));
  }
  f->has_timer = true;
}

Fiber *running_fiber() {
  Carrier *c = this_carrier;
  return c ? c->current : nullptr;
}

}  // namespace

bool fibers_start(int count, size_t stack_size, int idle_seconds, int blocking_threads) {
  std::lock_guard<std::mutex> g(start_lock);
  if (started.load()) return true;
  if (count < 1) count = 1;
  if (count > FD_HOME_MAX) count = FD_HOME_MAX;
  {
    struct rlimit rl;
    size_t want = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max > want)
      want = static_cast<size_t>(rl.rlim_max);
    if (want > FD_TABLE_MAX) want = FD_TABLE_MAX;
    // Untouched pages of the table cost nothing.
    void *m = mmap(nullptr, want * sizeof(std::atomic<int16_t>), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m != MAP_FAILED) {
      fd_homes = static_cast<std::atomic<int16_t> *>(m);
      fd_table_size = want;
    }
  }
  if (blocking_threads < 1) blocking_threads = 1;
  stack_bytes = stack_size < 65536 ? 65536 : stack_size;
  idle_ms = idle_seconds < 0 ? 0 : idle_seconds * 1000L;
  for (int i = 0; i < count; i++) {
    auto *c = new Carrier();
    c->index = i;
    c->epfd = epoll_create1(EPOLL_CLOEXEC);
    c->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_KEY;
    if (c->epfd < 0 || c->evfd < 0 || epoll_ctl(c->epfd, EPOLL_CTL_ADD, c->evfd, &ev) != 0) {
      if (c->epfd >= 0) close(c->epfd);
      if (c->evfd >= 0) close(c->evfd);
      delete c;
      break;
    }
    c->watches.resize(1024);
    char name[16];
    snprintf(name, sizeof name, "carrier %d", i % 1000);
    if (!start_thread(carrier_main, c, name)) {
      close(c->epfd);
      close(c->evfd);
      delete c;
      break;
    }
    carriers.push_back(c);
  }
  if (carriers.empty()) return false;
  pool = new BlockingPool();
  for (int i = 0; i < blocking_threads; i++) {
    char name[16];
    snprintf(name, sizeof name, "blocking %d", i % 1000);
    if (!start_thread(blocking_main, nullptr, name)) break;
  }
  started.store(true);
  return true;
}

int fibers_carriers() { return static_cast<int>(carriers.size()); }

bool fiber_spawn(void (*fn)(void *), void *arg) {
  if (!started.load(std::memory_order_acquire)) return false;
  Carrier *c = carriers[next_carrier.fetch_add(1, std::memory_order_relaxed) % carriers.size()];
  Fiber *f = nullptr;
  {
    std::lock_guard<std::mutex> g(c->lock);
    if (!c->spare.empty()) {
      f = c->spare.back();
      c->spare.pop_back();
    }
  }
  if (!f && !(f = fiber_make(c))) return false;
  f->fn = fn;
  f->arg = arg;
  f->state = F_READY;
  f->saved_errno = 0;
  int n = context_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) f->context[i] = context_hooks[i].initial;
  c->running.fetch_add(1, std::memory_order_relaxed);
  post(c, f);
  return true;
}

bool in_fiber() { return running_fiber() != nullptr; }

uint64_t watch_key(uint32_t generation, int fd) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

// Registers fd with the carrier's epoll, trying first what is likely
// (a change of an existing registration, or an addition).
int register_watch(Carrier *c, int fd, uint32_t events, uint32_t generation, bool likely_new) {
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = watch_key(generation, fd);
  int first = likely_new ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  int rc = epoll_ctl(c->epfd, first, fd, &ev);
  if (rc != 0 && errno == (likely_new ? EEXIST : ENOENT))
    rc = epoll_ctl(c->epfd, likely_new ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  return rc;
}

// A watch for this wait only: one-shot, so it never fires for a later
// owner of the descriptor.
int fresh_watch(Carrier *c, int fd, short want, uint32_t generation) {
  int rc = register_watch(c, fd, to_epoll(want) | EPOLLONESHOT, generation, false);
  if (rc == 0) {
    c->watches[fd].generation = generation;
    c->watches[fd].armed = 0;
  }
  return rc;
}

// A watch kept between waits: level-triggered for reading, so a wait for
// what is already registered needs no call; a wait for writing is one-shot
// (a writable socket would otherwise report at every round). The watch
// moves to this carrier when the descriptor was last waited on elsewhere.
int keep_watch(Carrier *c, int fd, short want, std::atomic<int16_t> *home) {
  uint32_t events = to_epoll(want);
  if (events & EPOLLOUT) events |= EPOLLONESHOT;
  Watch &w = c->watches[fd];
  int16_t was = home->load(std::memory_order_acquire);
  int16_t mine = home_of(c);
  if (was == mine && w.armed == events) return 0;
  if (was != mine && was >= FD_HOME_BASE && static_cast<size_t>(was - FD_HOME_BASE) < carriers.size())
    epoll_ctl(carriers[static_cast<size_t>(was - FD_HOME_BASE)]->epfd, EPOLL_CTL_DEL, fd, nullptr);
  uint32_t generation = ++c->generation;
  int rc = register_watch(c, fd, events, generation, was != mine);
  if (rc != 0) return rc;
  w.generation = generation;
  w.armed = events;
  home->store(mine, std::memory_order_release);
  return 0;
}

int fiber_poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  Fiber *f = running_fiber();
  if (!f || timeout_ms == 0) return poll(fds, n, timeout_ms);
  Carrier *c = f->carrier;
  int immediate = 0;
  for (nfds_t i = 0; i < n; i++) fds[i].revents = 0;
  uint32_t generation = ++c->generation;
  for (nfds_t i = 0; i < n; i++) {
    int fd = fds[i].fd;
    if (fd < 0) continue;
    // One registration per descriptor: a descriptor listed twice waits for
    // the union of its events.
    short want = 0;
    bool first = true;
    for (nfds_t j = 0; j < n; j++)
      if (fds[j].fd == fd) {
        if (j < i) first = false;
        want |= fds[j].events;
      }
    if (!first) continue;
    if (static_cast<size_t>(fd) >= c->watches.size()) c->watches.resize(static_cast<size_t>(fd) * 2 + 1);
    std::atomic<int16_t> *home = fd_home(fd);
    // A wait for nothing but errors and hang-ups is rare: it takes the
    // one-shot path, where "armed with no events" cannot be mistaken for it.
    bool kept = home && want && home->load(std::memory_order_acquire) != FD_NOT_ADOPTED;
    int rc = kept ? keep_watch(c, fd, want, home) : fresh_watch(c, fd, want, generation);
    if (rc != 0) {
      int e = errno;
      if (e == EPERM) {
        // A regular file: always ready, as poll says.
        fds[i].revents = static_cast<short>(fds[i].events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM));
      } else if (e == EBADF) {
        fds[i].revents = POLLNVAL;
      } else {
        // No room in the kernel for the watch: wait the plain way.
        f->nfds = i;
        f->fds = fds;
        unwatch(c, f);
        f->fds = nullptr;
        f->nfds = 0;
        return poll(fds, n, timeout_ms);
      }
      immediate++;
      continue;
    }
    c->watches[fd].fiber = f;
  }
  f->fds = fds;
  f->nfds = n;
  if (immediate) {
    unwatch(c, f);
    f->fds = nullptr;
    f->nfds = 0;
    return immediate;
  }
  f->timed_out = false;
  long long deadline = timeout_ms > 0 ? mono_ms() + timeout_ms : 0;
  if (timeout_ms > 0) arm_timer(c, f, deadline);
  f->state = F_WAITING;
  suspend(f);
  int ready = 0;
  for (nfds_t i = 0; i < n; i++)
    if (fds[i].revents) ready++;
  bool timed_out = f->timed_out;
  unwatch(c, f);
  f->fds = nullptr;
  f->nfds = 0;
  if (ready || timed_out) return ready;
  // Woken by an event none of the asked ones match: the one-shot watch
  // that fired is spent, so the wait starts over (armed again) for the
  // time that is left.
  if (timeout_ms < 0) return fiber_poll(fds, n, -1);
  long long left = deadline - mono_ms();
  return left > 0 ? fiber_poll(fds, n, static_cast<int>(left)) : 0;
}

void fiber_sleep_ms(long ms) {
  Fiber *f = running_fiber();
  if (!f) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
    return;
  }
  arm_timer(f->carrier, f, mono_ms() + (ms > 0 ? ms : 0));
  while (!f->timed_out) {
    f->state = F_WAITING;
    suspend(f);
  }
}

void fiber_blocking_call(void (*fn)(void *), void *arg) {
  Fiber *f = running_fiber();
  if (!f) {
    fn(arg);
    return;
  }
  blocking_calls.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(pool->lock);
    pool->jobs.push_back(Job{fn, arg, f});
  }
  pool->cond.notify_one();
  // The pool posts this fiber back to its carrier when the call is done;
  // the carrier reads its inbox only once this fiber has suspended.
  f->state = F_WAITING;
  suspend(f);
  blocking_calls.fetch_sub(1, std::memory_order_relaxed);
}

void fiber_fd_adopt(int fd) {
  if (std::atomic<int16_t> *h = fd_home(fd)) h->store(FD_NOWHERE, std::memory_order_release);
}

void fiber_fd_release(int fd) {
  // The kernel drops the descriptor's registrations when it closes; a
  // carrier's record of one is trusted only while the table names it.
  if (std::atomic<int16_t> *h = fd_home(fd)) h->store(FD_NOT_ADOPTED, std::memory_order_release);
}

bool fiber_fd_local(int fd) {
  std::atomic<int16_t> *h = fd_home(fd);
  Fiber *f = running_fiber();
  return h && f && h->load(std::memory_order_relaxed) == home_of(f->carrier);
}

int fiber_fd_home(int fd) {
  std::atomic<int16_t> *h = fd_home(fd);
  int16_t v = h ? h->load(std::memory_order_relaxed) : FD_NOT_ADOPTED;
  return v >= FD_HOME_BASE && static_cast<size_t>(v - FD_HOME_BASE) < carriers.size() ? v - FD_HOME_BASE : -1;
}

int fiber_carrier_index() {
  Fiber *f = running_fiber();
  return f ? f->carrier->index : -1;
}

void fiber_context_register(intptr_t (*get)(), void (*set)(intptr_t), intptr_t initial) {
  int i = context_count.load();
  if (i >= FIBER_CONTEXT_MAX) abort();
  context_hooks[i] = ContextHook{get, set, initial};
  context_count.store(i + 1, std::memory_order_release);
}

int fiber_local_register(void *(*make)(), void (*destroy)(void *)) {
  int key = local_count.fetch_add(1);
  if (key >= FIBER_LOCAL_MAX) abort();
  local_kind(key) = LocalKind{make, destroy};
  return key;
}

void *fiber_local(int key) {
  Fiber *f = running_fiber();
  void **slot = f ? &f->locals[key] : &thread_locals.values[key];
  if (!*slot) *slot = local_kind(key).make();
  return *slot;
}

void fiber_report(FIBER_REPORT *r) {
  *r = {};
  for (Carrier *c : carriers) {
    r->running += c->running.load(std::memory_order_relaxed);
    r->switches += c->switches.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(c->lock);
    r->pooled += static_cast<long>(c->spare.size());
  }
  r->blocking = blocking_calls.load(std::memory_order_relaxed);
}

void short_mutex_init(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

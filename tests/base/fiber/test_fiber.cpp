#include "base/fiber/fiber.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int CARRIERS = 2;
constexpr long WAIT_LIMIT_MS = 20000;  // a hang fails instead of blocking the suite

thread_local intptr_t tagged = 0;  // a value that must follow its fiber

void start_once() {
  static bool registered = [] {
    fiber_context_register([]() -> intptr_t { return tagged; }, [](intptr_t v) { tagged = v; }, -7);
    return true;
  }();
  (void)registered;
  ASSERT_TRUE(fibers_start(CARRIERS, 256 * 1024, 1, 4));
}

// Counts finished fibers and lets the test wait for a number of them.
struct Done {
  std::mutex m;
  std::condition_variable c;
  int n = 0;
  void one() {
    std::lock_guard<std::mutex> g(m);
    n++;
    c.notify_all();
  }
  bool wait_for(int want) {
    std::unique_lock<std::mutex> g(m);
    return c.wait_for(g, std::chrono::milliseconds(WAIT_LIMIT_MS), [&] { return n >= want; });
  }
};

template <class F>
void spawn(F *f) {
  ASSERT_TRUE(fiber_spawn([](void *p) { (*static_cast<F *>(p))(); }, f));
}

// Spawns n fibers running body(i); the returned vector keeps them alive
// (a moved vector keeps its elements where they are).
std::vector<std::function<void()>> spawn_each(int n, const std::function<void(int)> &body) {
  std::vector<std::function<void()>> bodies(n);
  for (int i = 0; i < n; i++) {
    bodies[i] = [body, i] { body(i); };
    spawn(&bodies[i]);
  }
  return bodies;
}

struct Pair {
  int fd[2];
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
};

}  // namespace

TEST(Fiber, ManyFibersWaitOnTheirOwnSocketsAndWakeInAnyOrder) {
  start_once();
  constexpr int N = 200;
  std::vector<Pair> pairs(N);
  std::atomic<int> wrong{0};
  Done done;
  auto bodies = spawn_each(N, [&](int i) {
    EXPECT_TRUE(in_fiber());
    struct pollfd p = {pairs[i].fd[0], POLLIN, 0};
    int r = fiber_poll(&p, 1, static_cast<int>(WAIT_LIMIT_MS));
    char c = 0;
    if (r != 1 || !(p.revents & POLLIN) || read(pairs[i].fd[0], &c, 1) != 1 || c != static_cast<char>(i)) wrong++;
    done.one();
  });
  // Only a couple of carrier threads serve all of them.
  for (int i = N - 1; i >= 0; i--) {
    char c = static_cast<char>(i);
    ASSERT_EQ(write(pairs[i].fd[1], &c, 1), 1);
  }
  ASSERT_TRUE(done.wait_for(N));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fibers_carriers(), CARRIERS);
}

TEST(Fiber, TimeOutsFireWhileSuspendedAndLeaveNoStaleWake) {
  start_once();
  Pair pair;
  Done done;
  int first = -2, second = -2;
  short revents = -1;
  auto body = [&] {
    struct pollfd p = {pair.fd[0], POLLIN, 0};
    first = fiber_poll(&p, 1, 30);  // nothing comes: times out
    revents = p.revents;
    fiber_sleep_ms(10);
    // Data written after the time-out is seen by the next wait.
    char c = 'x';
    (void)!write(pair.fd[1], &c, 1);
    second = fiber_poll(&p, 1, static_cast<int>(WAIT_LIMIT_MS));
    done.one();
  };
  spawn(&body);
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(revents, 0);
  EXPECT_EQ(second, 1);
}

TEST(Fiber, DescriptorsEpollCannotWatchAnswerAsPollDoes) {
  start_once();
  Done done;
  int file_r = -2, closed_r = -2;
  short file_ev = 0, closed_ev = 0;
  auto body = [&] {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct pollfd p = {fd, POLLIN, 0};
    file_r = fiber_poll(&p, 1, 1000);  // a regular file is always ready
    file_ev = p.revents;
    close(fd);
    struct pollfd q = {fd, POLLIN, 0};
    closed_r = fiber_poll(&q, 1, 1000);
    closed_ev = q.revents;
    done.one();
  };
  spawn(&body);
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(file_r, 1);
  EXPECT_TRUE(file_ev & POLLIN);
  EXPECT_EQ(closed_r, 1);
  EXPECT_EQ(closed_ev, POLLNVAL);
}

TEST(Fiber, OneDescriptorListedTwiceWaitsForBothEvents) {
  start_once();
  Pair pair;
  Done done;
  int r = -2;
  short in = 0, out = 0;
  auto body = [&] {
    struct pollfd p[2] = {{pair.fd[0], POLLIN, 0}, {pair.fd[0], POLLOUT, 0}};
    r = fiber_poll(p, 2, static_cast<int>(WAIT_LIMIT_MS));
    in = p[0].revents;
    out = p[1].revents;
    done.one();
  };
  spawn(&body);
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(r, 1);  // writable at once, nothing to read
  EXPECT_EQ(in, 0);
  EXPECT_TRUE(out & POLLOUT);
}

TEST(Fiber, ContextValuesLocalsAndErrnoFollowTheirFiber) {
  start_once();
  static FiberLocal<std::vector<int>> local;
  constexpr int N = 16;
  std::vector<Pair> pairs(N);
  std::atomic<int> wrong{0};
  Done done;
  auto bodies = spawn_each(N, [&](int i) {
    if (tagged != -7) wrong++;  // a new fiber starts with the initial value
    tagged = 1000 + i;
    local->assign(1, i);
    errno = 100 + i;
    struct pollfd p = {pairs[i].fd[0], POLLIN, 0};
    // Several suspensions, interleaved with the other fibers.
    for (int round = 0; round < 3; round++) {
      errno = 100 + i;
      fiber_sleep_ms(1 + (i + round) % 3);
      if (errno != 100 + i) wrong++;
    }
    fiber_poll(&p, 1, static_cast<int>(WAIT_LIMIT_MS));
    if (tagged != 1000 + i || local->size() != 1 || local.get()[0] != i) wrong++;
    done.one();
  });
  for (int i = 0; i < N; i++) {
    char c = 1;
    ASSERT_EQ(write(pairs[i].fd[1], &c, 1), 1);
  }
  ASSERT_TRUE(done.wait_for(N));
  EXPECT_EQ(wrong.load(), 0);
  // Off fibers the thread has its own object.
  EXPECT_TRUE(local->empty());
  EXPECT_FALSE(in_fiber());
}

// Blocking calls hold pool threads, not carriers: with every pool thread and
// more busy, a fiber doing socket work on the same carriers finishes first.
TEST(Fiber, BlockingCallsDoNotStallTheCarriers) {
  start_once();
  constexpr int SLOW = 8;  // twice the pool
  std::atomic<bool> release{false};
  std::atomic<int> slow_done{0};
  std::atomic<int> slow_done_when_fast_finished{-1};
  Done done;
  auto slow = spawn_each(SLOW, [&](int) {
    fiber_blocking([&] {
      for (int waited = 0; !release.load() && waited < WAIT_LIMIT_MS; waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    slow_done++;
    done.one();
  });
  Pair pair;
  auto fast = [&] {
    // A hundred round trips through a socket pair served by a plain thread.
    for (int i = 0; i < 100; i++) {
      char c = static_cast<char>(i);
      if (write(pair.fd[0], &c, 1) != 1) break;
      struct pollfd p = {pair.fd[0], POLLIN, 0};
      if (fiber_poll(&p, 1, static_cast<int>(WAIT_LIMIT_MS)) != 1 || read(pair.fd[0], &c, 1) != 1) break;
    }
    slow_done_when_fast_finished = slow_done.load();
    release = true;
    done.one();
  };
  std::thread echo([&] {
    char c;
    for (int i = 0; i < 100 && read(pair.fd[1], &c, 1) == 1; i++) (void)!write(pair.fd[1], &c, 1);
  });
  spawn(&fast);
  ASSERT_TRUE(done.wait_for(SLOW + 1));
  echo.join();
  EXPECT_EQ(slow_done_when_fast_finished.load(), 0);
  EXPECT_EQ(slow_done.load(), SLOW);
}

TEST(Fiber, OffFibersEverythingIsThePlainCall) {
  EXPECT_FALSE(in_fiber());
  EXPECT_EQ(fiber_carrier_index(), -1);
  int ran = 0;
  fiber_blocking([&] { ran++; });
  EXPECT_EQ(ran, 1);
  Pair pair;
  struct pollfd p = {pair.fd[0], POLLOUT, 0};
  EXPECT_EQ(fiber_poll(&p, 1, 0), 1);
}

TEST(Fiber, EndedFibersKeepTheirStacksForTheNext) {
  start_once();
  constexpr int N = 50;
  Done done;
  std::mutex m;
  std::set<uintptr_t> stacks;
  auto body = [&] {
    int here = 0;
    {
      std::lock_guard<std::mutex> g(m);
      stacks.insert(reinterpret_cast<uintptr_t>(&here) / (256 * 1024));
    }
    done.one();
  };
  for (int i = 0; i < N; i++) {
    spawn(&body);
    ASSERT_TRUE(done.wait_for(i + 1));
  }
  // Run one after another, they reuse a few stacks instead of making fifty.
  EXPECT_LT(stacks.size(), static_cast<size_t>(N / 5));
  FIBER_REPORT r;
  fiber_report(&r);
  EXPECT_GE(r.switches, N);
}

// An adopted descriptor keeps one watch between waits. Each step is a fiber
// of its own (consecutive spawns alternate carriers, so the watch moves);
// every wait must see what is there, whatever the watch went through.
TEST(Fiber, AdoptedDescriptorsKeepTheirWatchThroughIdleDataMovesAndReuse) {
  start_once();
  constexpr int SHORT_MS = 3000;  // a lost watch fails the step instead of hanging
  auto step = [](const std::function<void()> &body) {
    Done done;
    std::function<void()> run = [&] {
      body();
      done.one();
    };
    spawn(&run);
    ASSERT_TRUE(done.wait_for(1));
  };
  auto wait_in = [](int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return fiber_poll(&p, 1, SHORT_MS) == 1 && (p.revents & POLLIN);
  };
  auto *pair = new Pair();
  int fd = pair->fd[0];
  fiber_fd_adopt(fd);
  char c;
  for (int round = 0; round < 4; round++) {  // on both carriers, twice each
    step([&] {
      (void)!write(pair->fd[1], "ab", 2);
      EXPECT_TRUE(wait_in(fd));
      EXPECT_TRUE(fiber_fd_local(fd));
      EXPECT_EQ(fiber_fd_home(fd), fiber_carrier_index());
      EXPECT_EQ(read(fd, &c, 1), 1);
      // One byte left while nobody waits: the carrier drops the watch
      // rather than spin on it, and the next wait sees the byte at once.
      fiber_sleep_ms(20);
      EXPECT_TRUE(wait_in(fd));
      EXPECT_EQ(read(fd, &c, 1), 1);
      // A wait for writing between two waits for reading.
      struct pollfd p = {fd, POLLOUT, 0};
      EXPECT_EQ(fiber_poll(&p, 1, SHORT_MS), 1);
      std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)!write(pair->fd[1], "c", 1);
      });
      EXPECT_TRUE(wait_in(fd));
      EXPECT_EQ(read(fd, &c, 1), 1);
      later.join();
    });
  }
  // Released and closed: a new socket that takes the same number on the
  // same carrier is watched afresh, adopted or not.
  for (bool adopt : {true, false}) {
    step([&] {
      (void)!write(pair->fd[1], "d", 1);
      EXPECT_TRUE(wait_in(fd));
      fiber_fd_release(fd);
      delete pair;
      pair = new Pair();
      ASSERT_EQ(pair->fd[0], fd);
      if (adopt) fiber_fd_adopt(fd);
      std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)!write(pair->fd[1], "e", 1);
      });
      EXPECT_TRUE(wait_in(fd));
      later.join();
    });
  }
  delete pair;
}

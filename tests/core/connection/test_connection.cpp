/*
 * Exercises the worker-thread table and the connection record. Env sizes the table at eight slots
 * with a one-second idle time-out and starts the client pool thread. Tests then follow slots
 * between idle, free and busy through slot_state, read under threadlistlock. The installed
 * handlers report through served and served_cv which slot and thread served each client id.
 * Further tests cover the rusage totals, the variable table and per-module slots with their
 * release functions.
 */
#include "core/connection/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clientpool/clientpool.h"
#include "net/network/net_fixture.h"
#include "net/network/network.h"
#include "net/socket/socket.h"

using namespace netfx;

namespace {

constexpr int SLOTS = 8;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    ensure_global();
    // Of the eight slots, the main and pool threads take two, leaving six for connections.
    MAXTHREADS = SLOTS;
    // One second without work ends an idle worker, which is short enough for a test to wait out.
    THREAD_TIMEOUT = 1;
    threads_init();
    global->client_pool = new ClientPool();
    ASSERT_GE(thread_create_internal(clientpool_thread, nullptr), 1);
  }
};
[[maybe_unused]] auto *env = ::testing::AddGlobalTestEnvironment(new Env);

int slot_state(int slot) {
  pthread_mutex_lock(&threadlistlock);
  int s = threads[slot].state;
  pthread_mutex_unlock(&threadlistlock);
  return s;
}

// Polls every 10 ms until the slot reaches state or max_ms runs out.
bool wait_state(int slot, int state, int max_ms) {
  long long end = now_ms() + max_ms;
  while (now_ms() < end) {
    if (slot_state(slot) == state) return true;
    usleep(10000);
  }
  return false;
}

CONNECTION_T *new_conn(unsigned int id, int *peer) {
  auto p = tcp_pair();
  CONNECTION_T *conn = connection_new();
  conn->client_id = id;
  conn->client_ip = strdup("127.0.0.1");
  conn->client_socket = new Socket(p.first);
  *peer = p.second;
  return conn;
}

// Which worker served a connection, and how many it had served by then.
struct Served {
  int slot = -1;
  int count = 0;
  unsigned int log_id = 0;
};
std::mutex served_lock;
std::condition_variable served_cv;
std::map<unsigned int, Served> served;
// Counts per thread: a worker reused for a second connection reports 2, while a new thread starts
// again at 1.
thread_local int served_by_this_thread = 0;

void record_and_close(CONNECTION_T *conn) {
  {
    std::lock_guard<std::mutex> g(served_lock);
    // thread_find gives the caller's slot, and log_client_id is read inside the worker to show
    // that the client id was set for its log lines.
    served[conn->client_id] = {thread_find(), ++served_by_this_thread, log_client_id};
  }
  served_cv.notify_all();
  net_close(conn);
}

Served wait_served(unsigned int id) {
  std::unique_lock<std::mutex> g(served_lock);
  // Waits up to 5 s; an id that was never served returns a default Served, with slot -1.
  served_cv.wait_for(g, std::chrono::seconds(5), [&] { return served.count(id) > 0; });
  return served.count(id) ? served[id] : Served{};
}

TEST(Threads, IdleWorkerIsReusedWithinTheTimeOutOnly) {
  connection_handler_install(record_and_close);
  int p1, p2, p3;
  int slot = process_new(new_conn(101, &p1));
  ASSERT_GT(slot, 0);
  Served first = wait_served(101);
  EXPECT_EQ(first.slot, slot);
  EXPECT_EQ(first.log_id, 101u) << "log lines carry the client id";
  // After serving, the worker stays in its slot as idle instead of ending.
  ASSERT_TRUE(wait_state(slot, SLOT_IDLE, 2000));

  EXPECT_EQ(process_new(new_conn(102, &p2)), slot) << "handed to the idle worker";
  Served second = wait_served(102);
  EXPECT_EQ(second.slot, slot);
  EXPECT_EQ(second.count, first.count + 1) << "by the same thread";

  // A THREAD_TIMEOUT of 1 s frees the slot, so the next connection must start a fresh thread.
  ASSERT_TRUE(wait_state(slot, SLOT_FREE, 3000)) << "an idle worker ends after the time-out";
  process_new(new_conn(103, &p3));
  EXPECT_EQ(wait_served(103).count, 1) << "a new thread serves it";
  for (int fd : {p1, p2, p3}) close(fd);
}

TEST(Threads, ConnectionIsClosedWhenNoSlotIsFree) {
  static std::mutex gate_lock;
  static std::condition_variable gate;
  static bool open_gate = false;
  static std::atomic<int> holding{0};
  // Each worker blocks in the handler on the gate for up to 10 s and holds its slot meanwhile.
  connection_handler_install([](CONNECTION_T *conn) {
    holding++;
    std::unique_lock<std::mutex> g(gate_lock);
    gate.wait_for(g, std::chrono::seconds(10), [] { return open_gate; });
    net_close(conn);
  });
  // Once earlier workers are idle or gone, occupy every slot.
  THREAD_REPORT r;
  long long until = now_ms() + 3000;
  do {
    thread_report(&r);
    // The main and pool threads hold slots but serve no connection.
    if (r.busy == 0 && r.starting == 0 && r.background == 2) break;
    usleep(10000);
  } while (now_ms() < until);
  EXPECT_EQ(r.background, 2u);
  // Each slot is in exactly one state, so the counts add up to SLOTS.
  EXPECT_EQ(r.free + r.busy + r.idle + r.starting + r.prefetch + r.background, static_cast<unsigned>(SLOTS));
  std::vector<int> peers;
  int started = 0;
  for (int i = 0; i < SLOTS; i++) {
    int peer;
    CONNECTION_T *c = new_conn(200 + i, &peer);
    peers.push_back(peer);
    // process_new returns a negative value once no slot is free. That connection is marked dead
    // and closed here, since nothing else took it.
    if (process_new(c) < 0) {
      c->client_socket->dead = true;
      net_close(c);
      break;
    }
    started++;
  }
  long long end = now_ms() + 3000;
  while (holding < started && now_ms() < end) usleep(10000);

  int peer;
  CONNECTION_T *extra = new_conn(299, &peer);
  // With no free slot, add_new_connection closes the connection instead of keeping it, and the
  // peer reads end of file.
  add_new_connection(extra);
  bool eof = false;
  read_some(peer, 2000, &eof);
  EXPECT_TRUE(eof) << "closed at once";
  close(peer);

  {
    std::lock_guard<std::mutex> g(gate_lock);
    open_gate = true;
  }
  // Opening the gate lets the held workers close their connections and go idle.
  gate.notify_all();
  for (int fd : peers) close(fd);
  // Let the workers finish before the next test swaps the handler.
  end = now_ms() + 3000;
  while (now_ms() < end) {
    thread_report(&r);
    if (r.busy == 0 && r.starting == 0) break;
    usleep(20000);
  }
}

TEST(Threads, ThreadFindWithoutASlotIsFatal) {
  // The threadsafe style re-runs the test binary in the child, which is needed because other
  // threads already run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A thread with no slot in the table makes thread_find end the process.
  EXPECT_DEATH(std::thread([] { thread_find(); }).join(), "");
}

TEST(Resources, RusageTakesTheProcessTotalsWithoutCountingTwice) {
  rusage_update();
  long long first = global->minflt;
  EXPECT_GT(first, 0);
  rusage_update();
  EXPECT_GE(global->minflt, first);
  // A second call takes the process totals again instead of adding to them, so the count stays
  // below twice the first; the microsecond parts stay below one second.
  EXPECT_LT(global->minflt, 2 * first);
  EXPECT_LT(global->utime_usec, 1000000);
  EXPECT_LT(global->stime_usec, 1000000);
}

TEST(Variables, RecycledNodesCarryNothingOver) {
  CONNECTION_T *a = connection_new();
  connection_variable_set(a, "CLIENT[user-agent]", std::string(200, 'u'));
  connection_variable_set(a, "IP", "10.0.0.1");
  connection_variable_set(a, "IP", "10.0.0.2");  // overwrites
  EXPECT_EQ(a->tx->variables.size(), 2u);
  EXPECT_EQ(a->tx->variables["IP"], "10.0.0.2");
  // Clearing leaves no entries, the long 200-byte value included.
  connection_variables_clear(a);
  EXPECT_TRUE(a->tx->variables.empty());

  // The next request (here on another record) reuses the table: only what
  // it sets is there, under the right names, listed in name order.
  CONNECTION_T *b = connection_new();
  connection_variable_set(b, "URL", "http://example.test/");
  connection_variable_set(b, "HTTP_HOST", "example.test");
  connection_variable_set(b, "EMPTY", "");
  std::vector<std::pair<std::string, std::string>> seen;
  // sorted() lists the entries in name order, and the empty value is kept as an entry.
  for (const VariableMap::Entry *e : b->tx->variables.sorted()) seen.emplace_back(e->first, e->second);
  std::vector<std::pair<std::string, std::string>> want = {
      {"EMPTY", ""}, {"HTTP_HOST", "example.test"}, {"URL", "http://example.test/"}};
  EXPECT_EQ(seen, want);
  connection_free(a);
  connection_free(b);
}

}  // namespace

// Module slots: each module's value is freed by its own release, whether the
// slot is cleared during a request or the record goes; unset slots are left
// alone, and a module cannot take more slots than the record has.
std::vector<std::string> released;

// Module slot indexes come after the named slots and are handed out in sequence; a named slot such
// as SLOT_HTML_STREAM gets its release through connection_slot_release_set.
TEST(Slots, EachModuleReleasesItsOwnValue) {
  released.clear();
  int a = connection_slot_register([](void *v) { released.push_back("a:" + *static_cast<std::string *>(v)); });
  int b = connection_slot_register([](void *v) { released.push_back("b:" + *static_cast<std::string *>(v)); });
  ASSERT_GE(a, SLOTS_NAMED);
  ASSERT_EQ(b, a + 1);
  connection_slot_release_set(SLOT_HTML_STREAM, [](void *v) { released.push_back("html:" + *static_cast<std::string *>(v)); });

  std::string first = "1", second = "2", stream = "s";
  CONNECTION_T *conn = connection_new();
  EXPECT_EQ(connection_slot(conn, a), nullptr);
  connection_slot_set(conn, a, &first);
  connection_slot_set(conn, SLOT_HTML_STREAM, &stream);
  // Clearing a set slot calls its release at once, which is why html:s comes first.
  connection_slot_clear(conn, SLOT_HTML_STREAM);  // per request
  EXPECT_EQ(connection_slot(conn, SLOT_HTML_STREAM), nullptr);
  connection_slot_clear(conn, b);                 // empty: nothing to release
  connection_slot_set(conn, b, &second);
  // Freeing the record releases the remaining set slots in index order, a before b.
  connection_free(conn);
  EXPECT_EQ(released, (std::vector<std::string>{"html:s", "a:1", "b:2"}));
  // Removing the release keeps it from reaching later tests.
  connection_slot_release_set(SLOT_HTML_STREAM, nullptr);
}

TEST(Slots, RegisteringPastTheRecordsSlotsIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The registrations run in the death-test child, so the extra slots never reach the parent's
  // table. Registering one slot past CONNECTION_SLOTS exits with code 1.
  EXPECT_EXIT(
      {
        for (int i = 0; i <= CONNECTION_SLOTS; i++) connection_slot_register(nullptr);
      },
      ::testing::ExitedWithCode(1), "");
}

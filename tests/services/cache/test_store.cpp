// The store: entries written in parts and read back, readers waiting for a
// writer, lengths that do not match, the journal across a restart (with its
// fallback and the newer record winning) and the start-up sweep.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "base/filebuf/filebuf.h"
#include "config/section/config_fixture.h"
#include "core/connection/connection.h"
#include "http/protocol/protocol.h"
#include "services/cache/cache.h"
#include "services/cache/freshness.h"

using namespace config_fixture;

namespace {

const char *HEAD = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nCache-Control: max-age=600\r\n\r\n";
const char *KEY = "http://h:80/a";

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_use_shipped();
    load({dir.file("s1")});
  }
  void TearDown() override {
    delete cache_section;
    cache_section = nullptr;
  }
  // (Re)creates the section as a start would, with one store per directory.
  void load(const std::vector<std::string> &stores, const std::string &maxsize = "0") {
    delete cache_section;
    cache_section = new CacheSection();
    std::string xml = "<korvane><cache><enabled>true</enabled><memsize>64M</memsize><maxsize>" + maxsize +
                      "</maxsize>";
    for (const std::string &d : stores)
      xml += "<store><enabled>true</enabled><directory>" + d + "</directory><size>100M</size></store>";
    xml += "<refresh><enabled>true</enabled><store>true</store><maxage>86400</maxage><validateage>86400</validateage>"
           "</refresh></cache></korvane>";
    std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(xml));
    cache_section->load(doc.get(), true);
    for (auto &s : cache_section->stores)
      if (s->usable()) cache_section->journal_write(s.get(), true);
  }
  // Writes KEY in parts of one byte each and closes it complete.
  void write_entry(const char *key = KEY, const char *body = "0123456789") {
    CACHEMAP *e = cache_open(nullptr, key, HEAD, CACHE_WRITING);
    ASSERT_NE(e, nullptr);
    for (const char *p = body; *p; p++) ASSERT_EQ(cache_add(e, p, 1), 0);
    cache_close(e, true);
  }
  std::string body_of(const char *key = KEY) {
    CACHEMAP *e = cache_open(nullptr, key, nullptr, 0);
    if (!e) return "(none)";
    std::unique_ptr<Filebuf> b(cache_read_filebuf(e));
    cache_close(e, false);
    return std::string(b->data() ? b->data() : "", b->size());
  }
  TempDir dir;
};

// The parts of a head that serving it relies on, for comparing two heads.
std::string head_summary(const HEADER *h) {
  if (!h) return "(null)";
  std::string out = std::to_string(h->type) + " " + std::to_string(h->version) + " " + std::to_string(h->status) +
                    " " + std::to_string(h->content_length) + " " + std::to_string(h->flags) + " cc=" +
                    (h->cache_control ? h->cache_control : "-") + " raw=" + (h->raw_text ? h->raw_text : "-");
  for (const HTTP_HEADER &l : h->headers) out += "|" + std::to_string(l.pass_through) + l.name + ":" + l.value;
  return out;
}

TEST_F(StoreTest, ServedHeadIsTheStoredTextAsParsedAtEveryHit) {
  write_entry();
  CONNECTION_T conn;
  conn.tx->cache_entry = cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_NE(conn.tx->cache_entry, nullptr);
  std::unique_ptr<char, decltype(&free)> text(cache_stored_head(&conn), free);
  ASSERT_STREQ(text.get(), HEAD);
  HEADER *reference = http_header_parse_response(text.get());
  // The first hit parses, the next ones copy; each gets a head of its own.
  HEADER *first = cache_stored_head_parsed(&conn, text.get());
  HEADER *second = cache_stored_head_parsed(&conn, text.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(head_summary(first), head_summary(reference));
  header_set(&first->age, "5");
  first->headers.push_back({0, "Age", "5"});
  EXPECT_EQ(head_summary(second), head_summary(reference));
  // After a validation the entry serves its refreshed head, which is no
  // longer the stored text: it is parsed as it is, never taken for the
  // copy of the old one.
  HEADER *not_modified =
      http_header_parse_response("HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=5\r\n\r\n");
  ASSERT_NE(not_modified, nullptr);
  cache_validated(conn.tx->cache_entry, not_modified, 0);
  std::unique_ptr<char, decltype(&free)> refreshed(cache_stored_head(&conn), free);
  ASSERT_NE(refreshed.get(), nullptr);
  EXPECT_NE(strstr(refreshed.get(), "max-age=5"), nullptr) << refreshed.get();
  EXPECT_EQ(cache_stored_head_parsed(&conn, refreshed.get()), nullptr);
  HEADER *third = cache_stored_head_parsed(&conn, text.get());
  EXPECT_EQ(head_summary(third), head_summary(reference));
  // A head that processors changed is not the stored one.
  EXPECT_EQ(cache_stored_head_parsed(&conn, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), nullptr);
  cache_close(conn.tx->cache_entry, false);
  conn.tx->cache_entry = nullptr;
  for (HEADER *h : {reference, first, second, third, not_modified}) http_header_free(h);
}

TEST_F(StoreTest, WrittenInPartsReadBackWithPrivateFiles) {
  write_entry();
  EXPECT_EQ(body_of(), "0123456789");
  std::string path = cache_section->stores[0]->object_path(KEY);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), strlen(HEAD) + 10);
  ASSERT_EQ(stat(dir.file("s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(read_file(dir.file("s1/journal")).find(KEY), std::string::npos);
}

TEST_F(StoreTest, FileHoldsExactlyTheDataAtAMappingBoundary) {
  // Head and body fill the mapping exactly (four steps); the disk was
  // reserved further ahead.
  std::string head_start = "HTTP/1.1 200 OK\r\nContent-Length: ";
  std::string head;
  size_t body = 0;
  for (size_t guess = 262000; guess < 262144; guess++) {
    head = head_start + std::to_string(guess) + "\r\n\r\n";
    if (head.size() + guess == 262144) {
      body = guess;
      break;
    }
  }
  ASSERT_NE(body, 0u);
  CACHEMAP *e = cache_open(nullptr, KEY, head.c_str(), CACHE_WRITING);
  ASSERT_NE(e, nullptr);
  std::string data(body, 'x');
  for (size_t i = 0; i < body; i += 1000) ASSERT_EQ(cache_add(e, data.data() + i, std::min<size_t>(1000, body - i)), 0);
  cache_close(e, true);
  struct stat st;
  ASSERT_EQ(stat(cache_section->stores[0]->object_path(KEY).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 262144);
  EXPECT_EQ(body_of(), data);
}

TEST_F(StoreTest, ReaderWaitsForTheWriter) {
  CACHEMAP *w = cache_open(nullptr, KEY, HEAD, CACHE_WRITING);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(cache_add(w, "01234", 5), 0);
  std::string got;
  std::thread reader([&] { got = body_of(); });
  usleep(50000);
  ASSERT_EQ(cache_add(w, "56789", 5), 0);
  cache_close(w, true);
  reader.join();
  EXPECT_EQ(got, "0123456789");
}

TEST_F(StoreTest, BodiesThatDoNotMatchTheirLengthAreNotKept) {
  // Short of the announced length.
  CACHEMAP *e = cache_open(nullptr, KEY, HEAD, CACHE_WRITING);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(cache_add(e, "01234", 5), 0);
  cache_close(e, true);
  EXPECT_EQ(body_of(), "(none)");
  // An announcement beyond any sane mapping is grown step by step, and
  // given up when the body stops short.
  const char *hostile = "HTTP/1.1 200 OK\r\nContent-Length: 9000000000000000000\r\n\r\n";
  e = cache_open(nullptr, "http://h:80/hostile", hostile, CACHE_WRITING);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(cache_add(e, "abc", 3), 0);
  cache_close(e, true);
  EXPECT_EQ(body_of("http://h:80/hostile"), "(none)");
}

TEST_F(StoreTest, MaximumObjectSize) {
  load({dir.file("s1")}, "8");
  // Announced beyond the maximum: never opened.
  EXPECT_EQ(cache_open(nullptr, KEY, HEAD, CACHE_WRITING), nullptr);
  // Growing past it while written: given up at that moment.
  const char *unannounced = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n";
  CACHEMAP *e = cache_open(nullptr, "http://h:80/b", unannounced, CACHE_WRITING);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(cache_add(e, "12345678", 8), 0);
  EXPECT_EQ(cache_add(e, "9", 1), -1);
  EXPECT_FALSE(cache_exists("http://h:80/b"));
}

TEST_F(StoreTest, KeysThatCouldForgeJournalLinesAreNotCached) {
  EXPECT_EQ(cache_open(nullptr, "http://h:80/a\tb", HEAD, CACHE_WRITING), nullptr);
  EXPECT_EQ(cache_open(nullptr, "http://h:80/a\nb", HEAD, CACHE_WRITING), nullptr);
}

TEST_F(StoreTest, JournalBringsEntriesBackAfterARestart) {
  write_entry();
  cache_section->graceful_exit();
  load({dir.file("s1")});
  EXPECT_EQ(body_of(), "0123456789");
  EXPECT_EQ(cache_section->stores[0]->objects, 1);

  // Only journal.new left (a rewrite cut short): still read.
  cache_section->graceful_exit();
  ASSERT_EQ(rename(dir.file("s1/journal").c_str(), dir.file("s1/journal.new").c_str()), 0);
  load({dir.file("s1")});
  EXPECT_EQ(body_of(), "0123456789");

  // Neither: the store starts empty and sweeps the files nobody names.
  cache_section->graceful_exit();
  unlink(dir.file("s1/journal").c_str());
  unlink(dir.file("s1/journal.new").c_str());
  std::string path = cache_section->stores[0]->object_path(KEY);
  load({dir.file("s1")});
  EXPECT_FALSE(cache_exists(KEY));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(StoreTest, EmptyObjectFilesAndInvalidRecordsAreDropped) {
  write_entry();
  write_entry("http://h:80/b");
  cache_section->graceful_exit();
  std::string path = cache_section->stores[0]->object_path(KEY);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  // A later record of /b that says invalid supersedes the good one.
  std::ofstream(dir.file("s1/journal"), std::ios::app) << "\n3\thttp://h:80/b\t82\t1\t1";
  load({dir.file("s1")});
  EXPECT_FALSE(cache_exists(KEY));
  EXPECT_FALSE(cache_exists("http://h:80/b"));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(StoreTest, TheNewerRecordWinsAcrossStores) {
  load({dir.file("s1"), dir.file("s2")});
  std::string line = std::string("128\t") + KEY + "\t" + std::to_string(strlen(HEAD) + 10);
  // The copy in s2 was retrieved later.
  for (auto [store, when] : {std::pair<const char *, int>{"s1", 100}, {"s2", 200}}) {
    Store probe;
    probe.directory = dir.file(store);
    std::string obj = probe.object_path(KEY);
    mkdir(obj.substr(0, obj.rfind('/')).c_str(), 0700);
    std::ofstream(obj) << HEAD << store << "-body___";
    std::ofstream(dir.file(std::string(store) + "/journal"))
        << line << "\t" << when << "\t" << when << "\t0\t86400\t86400\t10\t0\n";
  }
  load({dir.file("s1"), dir.file("s2")});
  EXPECT_EQ(body_of(), "s2-body___");
}

TEST_F(StoreTest, OneHolderOfAStoreAtATime) {
  // The section holds s1; another taker (a second daemon) is refused and
  // told who holds it.
  Store other;
  other.directory = dir.file("s1");
  std::string refused = store_lock(&other);
  EXPECT_NE(refused.find(dir.file("s1")), std::string::npos) << refused;
  EXPECT_NE(refused.find("process " + std::to_string(getpid()) + ")"), std::string::npos) << refused;
  EXPECT_EQ(other.lock_fd, -1);
  // A section that is updated again keeps its store and its lock.
  cache_section->write_lock();
  cache_section->update();
  cache_section->unlock();
  EXPECT_TRUE(cache_section->store_problems.empty());
  EXPECT_FALSE(store_lock(&other).empty());
  // A store that left the configuration is free.
  load({dir.file("s2")});
  EXPECT_EQ(store_lock(&other), "");
  store_unlock(&other);
  // A store another holds is left out: nothing is selected from it.
  Store holder;
  holder.directory = dir.file("s3");
  mkdir(holder.directory.c_str(), 0700);
  ASSERT_EQ(store_lock(&holder), "");
  load({dir.file("s3")});
  ASSERT_EQ(cache_section->store_problems.size(), 1u);
  EXPECT_EQ(cache_section->select_store(nullptr), nullptr);
  store_unlock(&holder);
}

TEST_F(StoreTest, AStoreOfTheReplacedProcessIsAwaitedThenTakenOver) {
  Store holder;
  holder.directory = dir.file("s3");
  mkdir(holder.directory.c_str(), 0700);
  ASSERT_EQ(store_lock(&holder), "");
  Store other;
  other.directory = holder.directory;
  int pid = 0;
  EXPECT_NE(store_lock(&other, &pid), "");
  EXPECT_EQ(pid, getpid());
  // Held by another process than the one replaced: refused as ever.
  cache_predecessor_set(getpid() + 1);
  load({dir.file("s3")});
  EXPECT_EQ(cache_section->store_problems.size(), 1u);
  // Held by the replaced one: no problem, nothing served from it yet.
  cache_predecessor_set(getpid());
  load({dir.file("s3")});
  EXPECT_TRUE(cache_section->store_problems.empty());
  EXPECT_EQ(cache_section->select_store(nullptr), nullptr);
  EXPECT_TRUE(cache_section->stores_take_over());
  EXPECT_EQ(cache_section->select_store(nullptr), nullptr);
  // Let go: taken at the next look.
  store_unlock(&holder);
  EXPECT_FALSE(cache_section->stores_take_over());
  EXPECT_NE(cache_section->select_store(nullptr), nullptr);
  cache_predecessor_set(0);
}

TEST_F(StoreTest, AnObjectCachedInMemoryWhileTheStoreIsAwaitedYieldsToItsJournal) {
  load({dir.file("s3")});
  write_entry(KEY, "0123456789");
  load({});  // lets s3 go, its journal written
  Store holder;
  holder.directory = dir.file("s3");
  ASSERT_EQ(store_lock(&holder), "");
  cache_predecessor_set(getpid());
  load({dir.file("s3")});
  ASSERT_TRUE(cache_section->store_problems.empty());
  // Meanwhile the object is fetched again, shorter now: held in memory only.
  CACHEMAP *e = cache_open(nullptr, KEY, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", CACHE_WRITING);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(cache_add(e, "abc", 3), 0);
  cache_close(e, true);
  EXPECT_EQ(body_of(), "abc");
  store_unlock(&holder);
  EXPECT_FALSE(cache_section->stores_take_over());
  // One copy or the other, whole, never a mix of the two.
  std::string body = body_of();
  EXPECT_TRUE(body == "0123456789" || body == "abc") << body;
  cache_predecessor_set(0);
}

TEST_F(StoreTest, AnObjectFileCutShortIsNeverServedAsWhole) {
  const size_t whole = strlen(HEAD) + 10;
  // Cut while the daemon was down: dropped by the start-up sweep.
  write_entry();
  cache_section->graceful_exit();
  std::string path = cache_section->stores[0]->object_path(KEY);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(whole - 3)), 0);
  load({dir.file("s1")});
  EXPECT_FALSE(cache_exists(KEY));
  EXPECT_EQ(body_of(), "(none)");
  // Cut while the object is on disk but not mapped: dropped when opened.
  write_entry();
  cache_section->graceful_exit();
  load({dir.file("s1")});
  ASSERT_TRUE(cache_exists(KEY));
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(whole - 3)), 0);
  EXPECT_EQ(body_of(), "(none)");
  EXPECT_EQ(cache_section->mem_entries, 0);
  // A record that agrees with the cut file still does not make the body
  // its head announced.
  write_entry();
  cache_section->graceful_exit();
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(whole - 3)), 0);
  std::ofstream(dir.file("s1/journal"), std::ios::app)
      << "\n128\t" << KEY << "\t" << whole - 3 << "\t" << time(nullptr) << "\t" << time(nullptr);
  load({dir.file("s1")});
  EXPECT_EQ(body_of(), "(none)");
}

TEST_F(StoreTest, HostileJournalValuesNeitherStickNorStallCleaning) {
  write_entry();
  write_entry("http://h:80/b");
  write_entry("http://h:80/c");
  cache_section->graceful_exit();
  time_t now = time(nullptr);
  size_t whole = strlen(HEAD) + 10;
  std::ofstream(dir.file("s1/journal"), std::ios::app)
      // Out of range: skipped, the record before stands.
      << "\n128\t" << KEY << "\t" << whole << "\t1\t9223372036854775807"
      // Past the file: the object is not what the record says.
      << "\n128\thttp://h:80/b\t1000000000000\t" << now << "\t" << now
      // In range but in the future: taken as now.
      << "\n128\thttp://h:80/c\t" << whole << "\t" << now << "\t" << (1LL << 39);
  load({dir.file("s1")});
  EXPECT_EQ(body_of(), "0123456789");
  EXPECT_FALSE(cache_exists("http://h:80/b"));
  EXPECT_EQ(cache_section->stores[0]->used, 2 * whole);
  cache_section->mutex_lock();
  CACHEMAP *c = cache_section->index.at("http://h:80/c");
  EXPECT_LE(c->atime, time(nullptr));
  // Cleaning makes its passes whatever the access times are.
  c->atime = std::numeric_limits<time_t>::max();
  cache_section->index.at(KEY)->atime = std::numeric_limits<time_t>::min();
  cache_section->cutoff = 0;
  cache_section->clean();
  cache_section->unlock();
}

TEST_F(StoreTest, AnExitDuringAJournalRewriteLosesNoRecord) {
  write_entry();
  Store *s = cache_section->stores[0].get();
  // A rewrite that stops at opening journal.new until the test lets it go.
  ASSERT_EQ(mkfifo(dir.file("s1/journal.new").c_str(), 0600), 0);
  std::thread rewrite([&] { cache_section->journal_write(s, true); });
  bool running = false;
  for (int i = 0; i < 500 && !running; i++) {
    cache_section->mutex_lock();
    running = s->rewriting;
    cache_section->unlock();
    if (!running) usleep(10000);
  }
  ASSERT_TRUE(running);
  write_entry("http://h:80/during");
  // The journal as the exit leaves it, taken the moment the exit is done.
  std::string at_exit;
  std::thread exit([&] {
    cache_section->graceful_exit();
    at_exit = read_file(dir.file("s1/journal"));
  });
  usleep(200000);
  int fd = open(dir.file("s1/journal.new").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  unlink(dir.file("s1/journal.new").c_str());
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  rewrite.join();
  exit.join();
  EXPECT_NE(at_exit.find("http://h:80/during"), std::string::npos) << at_exit;
  load({dir.file("s1")});
  EXPECT_EQ(body_of("http://h:80/during"), "0123456789");
  EXPECT_EQ(body_of(), "0123456789");
}

TEST_F(StoreTest, AnEntryMadeInvalidUnderABufferWaitReaderGoesWithItsLastHandle) {
  CACHEMAP *w = cache_open(nullptr, KEY, HEAD, CACHE_WRITING);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(cache_add(w, "01234", 5), 0);
  cache_flag_set(w, CACHE_BUFFERWAIT);
  // The status page's reader.
  CACHEMAP *r = cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_EQ(r, w);
  cache_invalidate_key(KEY);
  // The writer learns it at its next block and lets its handle go.
  EXPECT_EQ(cache_add(w, "56789", 5), -1);
  cache_close(r, false);
  EXPECT_EQ(cache_section->mem_entries, 0);
  EXPECT_EQ(cache_section->index.count(KEY), 0u);
  // The URL can be stored again.
  write_entry();
  EXPECT_EQ(body_of(), "0123456789");
}

TEST_F(StoreTest, OnlyACompleteValidEntryExistsForIcp) {
  CACHEMAP *w = cache_open(nullptr, KEY, HEAD, CACHE_WRITING);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(cache_add(w, "01234", 5), 0);
  EXPECT_FALSE(cache_exists(KEY));  // still being written
  ASSERT_EQ(cache_add(w, "56789", 5), 0);
  cache_close(w, true);
  EXPECT_TRUE(cache_exists(KEY));
  CACHEMAP *r = cache_open(nullptr, KEY, nullptr, 0);
  ASSERT_NE(r, nullptr);
  cache_invalidate_key(KEY);
  EXPECT_FALSE(cache_exists(KEY));  // invalid, kept only for its reader
  cache_close(r, false);
  EXPECT_FALSE(cache_exists(KEY));
}

TEST(VariantKey, RoundTripAndOtherKeys) {
  std::string digest = vary_digest({"accept-language", "cookie"}, {{true, "de"}, {}});
  std::string key = variant_key(KEY, {"accept-language", "cookie"}, digest);
  EXPECT_EQ(key, std::string(KEY) + " vary accept-language,cookie " + digest);
  std::string url;
  std::vector<std::string> names;
  ASSERT_TRUE(variant_key_parse(key, &url, &names));
  EXPECT_EQ(url, KEY);
  EXPECT_EQ(names, (std::vector<std::string>{"accept-language", "cookie"}));
  for (std::string other : {std::string(KEY), std::string(KEY) + " vary cookie", std::string(KEY) + " vary cookie sha256:00",
                            std::string(KEY) + " cookie " + digest})
    EXPECT_FALSE(variant_key_parse(other, &url, &names)) << other;
}

// A variant of KEY for one Accept-Language value.
std::string language(const std::string &value) {
  return variant_key(KEY, {"accept-language"}, vary_digest({"accept-language"}, {{true, value}}));
}

TEST_F(StoreTest, VariantsOfAUrlAreBoundedLeastRecentlyUsedOut) {
  write_entry();
  for (int i = 0; i < 8; i++) write_entry(language("l" + std::to_string(i)).c_str());
  // The copy without Vary gave way to the first variant.
  EXPECT_FALSE(cache_exists(KEY));
  // l0 used again: l1 is now the least recently used, and the ninth
  // variant takes its place.
  EXPECT_EQ(body_of(language("l0").c_str()), "0123456789");
  write_entry(language("l8").c_str());
  for (int i = 0; i <= 8; i++)
    EXPECT_EQ(cache_exists(language("l" + std::to_string(i)).c_str()), i != 1) << i;
  EXPECT_EQ(cache_section->variants.at(KEY).size(), VARIANTS_PER_URL);
  // Across a restart the variants are found again.
  cache_section->graceful_exit();
  load({dir.file("s1")});
  ASSERT_EQ(cache_section->variants.count(KEY), 1u);
  EXPECT_EQ(cache_section->variants.at(KEY).size(), VARIANTS_PER_URL);
  EXPECT_EQ(body_of(language("l8").c_str()), "0123456789");
  // Variants for other fields (the origin varies differently now) go.
  std::string by_cookie = variant_key(KEY, {"cookie"}, vary_digest({"cookie"}, {{true, "c"}}));
  write_entry(by_cookie.c_str());
  EXPECT_FALSE(cache_exists(language("l8").c_str()));
  EXPECT_EQ(cache_section->variants.at(KEY), std::vector<std::string>{by_cookie});
  // The URL invalidated: every variant with it.
  write_entry(variant_key(KEY, {"cookie"}, vary_digest({"cookie"}, {{true, "d"}})).c_str());
  cache_invalidate_key(KEY);
  EXPECT_EQ(cache_section->variants.count(KEY), 0u);
  EXPECT_TRUE(cache_section->index.empty());
  // A copy without Vary replaces the variants.
  write_entry(language("l0").c_str());
  write_entry();
  EXPECT_FALSE(cache_exists(language("l0").c_str()));
  EXPECT_TRUE(cache_exists(KEY));
}

}  // namespace

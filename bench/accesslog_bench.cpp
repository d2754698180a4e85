// Building one access-log record: the extended line against the JSON line,
// for a typical request and for one whose values all need escaping.
#include <benchmark/benchmark.h>

#include <string>

#include "core/accesslog/accesslog.h"

namespace {

// A plain request: every text member is set, and its values need little or no escaping in either
// line format.
LogEntry typical() {
  LogEntry e;
  e.start = {1797258553, 264000};
  LogEntry::set(e.client, "192.168.10.23");
  e.set_cachecode(TCP_MISS);
  e.set_peercode(DIRECT);
  e.status = 200;
  e.size = 48213;
  LogEntry::set(e.method, "GET");
  LogEntry::set(e.url, "http://www.example.com/assets/js/app.min.js?v=20261214");
  LogEntry::set(e.user, "jdoe");
  LogEntry::set(e.peer_host, "93.184.216.34");
  LogEntry::set(e.mime_type, "application/javascript");
  LogEntry::set(e.user_agent,
                "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36");
  LogEntry::set(e.referer, "http://www.example.com/index.html");
  LogEntry::set(e.profiles, "staff,web");
  LogEntry::set(e.interface_ip, "192.168.10.1");
  LogEntry::set(e.interface_port, "8080");
  e.client_id = 123456;
  return e;
}

// The same request with the URL and user agent replaced by values full of quotes, backslashes,
// control bytes and bytes above 0x7f, so escaping dominates the cost.
LogEntry hostile() {
  LogEntry e = typical();
  LogEntry::set(e.url, "http://h/\"a\\b\"?q=\"x\"&y=caf\xc3\xa9\xff\"\"\"\"");
  LogEntry::set(e.user_agent, "ua \"q\" \\b\\ \x01\x7f caf\xc3\xa9 \xe9\xff \"\"\"\"\"\"\"\"");
  return e;
}

// A fixed end time shared by both benchmarks, so every built line carries the same elapsed time
// and the two formats get equal input.
const struct timeval END = {1797258553, 300000};

void BM_ExtendedLine(benchmark::State &state) {
  // Argument 0 uses the typical entry and 1 the hostile one; the entry is built once, outside the
  // timed loop.
  LogEntry e = state.range(0) ? hostile() : typical();
  // DoNotOptimize on the result keeps the compiler from dropping the build as unused.
  for (auto _ : state) benchmark::DoNotOptimize(e.apache_Build(&END));
}
BENCHMARK(BM_ExtendedLine)->Arg(0)->Arg(1);

// As json_Write builds it: into a buffer kept between records.
void BM_JsonLine(benchmark::State &state) {
  LogEntry e = state.range(0) ? hostile() : typical();
  std::string line;
  for (auto _ : state) {
    line.clear();
    e.json_Build(line, &END);
    // Passing the data pointer marks the built text as used without copying it.
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_JsonLine)->Arg(0)->Arg(1);

}  // namespace

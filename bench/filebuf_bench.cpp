// Byte buffer: growth by appends and gzip coding of a 1 MiB body.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/filebuf/filebuf.h"

namespace {

constexpr size_t BODY = 1u << 20;

// Half text-like, half random: roughly what a page with images inlined
// compresses like.
const std::string &body() {
  static const std::string s = [] {
    std::string b;
    while (b.size() < BODY / 2) b += "<div class=\"item\"><a href=\"/path/to/page\">link</a></div>\n";
    b.resize(BODY / 2);
    std::mt19937 rng(7);
    while (b.size() < BODY) b.push_back(static_cast<char>(rng()));
    return b;
  }();
  return s;
}

// Appending a body in pieces of the given size (a socket read is 8192).
void BM_AddGrowth(benchmark::State &state) {
  const std::string &b = body();
  size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Filebuf buf;
    for (size_t pos = 0; pos < b.size(); pos += piece)
      buf.Add(b.data() + pos, std::min(piece, b.size() - pos));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_AddGrowth)->Arg(512)->Arg(8192)->Arg(65536);

void BM_GzipCompress(benchmark::State &state) {
  const std::string &b = body();
  for (auto _ : state) {
    state.PauseTiming();
    Filebuf buf;
    buf.Add(b.data(), b.size());
    state.ResumeTiming();
    if (!buf.Compress(1)) state.SkipWithError("compress failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_GzipCompress)->Unit(benchmark::kMillisecond);

void BM_GzipUncompress(benchmark::State &state) {
  const std::string &b = body();
  Filebuf packed;
  packed.Add(b.data(), b.size());
  packed.Compress(1);
  for (auto _ : state) {
    state.PauseTiming();
    Filebuf buf;
    buf.Add(packed.data(), packed.size());
    state.ResumeTiming();
    if (!buf.Uncompress(1)) state.SkipWithError("uncompress failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_GzipUncompress)->Unit(benchmark::kMillisecond);

}  // namespace

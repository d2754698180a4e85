/*
 * Tests Filebuf, a byte buffer whose capacity moves in 64 KiB steps. It covers adding, resizing,
 * trimming, replacing, saving to and reading from files, gzip and raw deflate compression with an
 * output limit, and content coding chosen from an Accept-Encoding or Content-Encoding value. The
 * zlib helpers build and check streams on their own, so a failure points at Filebuf rather than at
 * a shared encoder.
 */
#include "base/filebuf/filebuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

// data() is null for an empty buffer, so "" stands in to avoid building a string from a null
// pointer.
std::string content(const Filebuf &b) { return std::string(b.data() ? b.data() : "", b.size()); }

std::string random_bytes(size_t n, unsigned seed) {
  // A fixed seed makes the content the same on every run; each byte is the low byte of one 32-bit
  // output.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(rng());
  return s;
}

// Inflates with zlib directly; wbits 16+15 is zlib's own gzip reader.
bool zinflate(const std::string &in, int wbits, std::string *out) {
  // wbits chooses the wrapper: -15 raw, 15 zlib, 16+15 gzip. Success requires reaching the stream
  // end, so truncated or corrupt input returns false.
  z_stream z{};
  if (inflateInit2(&z, wbits) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = in.size();
  out->clear();
  int ret;
  // Each pass drains up to 4096 bytes. Z_OK means more may follow; any other result ends the loop.
  do {
    char block[4096];
    z.next_out = reinterpret_cast<Bytef *>(block);
    z.avail_out = sizeof block;
    ret = inflate(&z, Z_NO_FLUSH);
    out->append(block, sizeof block - z.avail_out);
  } while (ret == Z_OK);
  inflateEnd(&z);
  return ret == Z_STREAM_END;
}

std::string zdeflate(const std::string &in, int wbits) {
  z_stream z{};
  // The output is sized by deflateBound, so a single Z_FINISH call finishes the stream; the string
  // is then cut to total_out.
  deflateInit2(&z, 6, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = in.size();
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void put_le32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t crc_of(const std::string &s) {
  return crc32(0, reinterpret_cast<const Bytef *>(s.data()), s.size());
}

// The gzip trailer is the CRC-32 of the plain data followed by its length mod 2^32, both
// little-endian.
std::string gzip_trailer(const std::string &plain) {
  std::string t;
  put_le32(t, crc_of(plain));
  put_le32(t, static_cast<uint32_t>(plain.size()));
  return t;
}

// An assertion failure ends the process through the termination sequence
// with a non-zero status (a crash would be a signal instead).
bool assertion_exit(int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }

// ---- growth ----

TEST(FilebufGrowth, AddGrowsIn64KiBSteps) {
  // The first Add allocates 65536 bytes. Filling to exactly 65536 keeps that capacity, and one
  // more byte raises it to 131072.
  Filebuf b;
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.data(), nullptr);
  b.Add("x", 1);
  EXPECT_EQ(b.capacity(), 65536u);
  std::string fill(65535, 'y');
  b.Add(fill.data(), fill.size());
  EXPECT_EQ(b.size(), 65536u);
  EXPECT_EQ(b.capacity(), 65536u);
  b.Add("z", 1);
  EXPECT_EQ(b.size(), 65537u);
  EXPECT_EQ(b.capacity(), 131072u);
  EXPECT_EQ(content(b), "x" + fill + "z");
}

TEST(FilebufGrowth, ResizeRule) {
  struct Case {
    size_t initial, resized, capacity;
  } cases[] = {
      {200000, 10, 65536},      // shrank by more than 64 KiB: memory goes back
      {100000, 65536, 131072},  // capacity exactly n + 65536: kept
      {100000, 65535, 65536},   // one below that: reallocated
      {10, 65536, 65536},
      {10, 65537, 131072},
      {10, 0, 65536},  // size 0 keeps the block
  };
  // Resize keeps the block when capacity lies between n and n + 65536; otherwise it rounds n up to
  // a 64 KiB multiple, at least 65536. Example: 100000 bytes sit in 131072. Resizing to 65536
  // keeps that, since 131072 = 65536 + 65536, but 65535 gives 131072 > 131071, so the block
  // shrinks to 65536.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.initial << " -> " << c.resized);
    std::string s = random_bytes(c.initial, 1);
    Filebuf b;
    b.Add(s.data(), s.size());
    b.Resize(c.resized);
    EXPECT_EQ(b.size(), c.resized);
    EXPECT_EQ(b.capacity(), c.capacity);
    ASSERT_NE(b.data(), nullptr);
    // Bytes below the smaller of the old and new sizes must survive the resize.
    size_t kept = std::min(c.initial, c.resized);
    EXPECT_EQ(memcmp(b.data(), s.data(), kept), 0);
  }
}

// Sizes that would wrap around size_t end in an assertion failure, not in a small, wrong
// allocation. Trimming more than the content also fails this way.
TEST(FilebufGrowthDeathTest, ImpossibleSizesAreAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Filebuf b;
        b.Add("ab", 2);
        b.Add("c", SIZE_MAX - 1);  // size + len wraps
      },
      assertion_exit, "");
  EXPECT_EXIT(
      {
        Filebuf b;
        b.Resize(SIZE_MAX - 100);  // rounding up to 64 KiB wraps
      },
      assertion_exit, "");
  EXPECT_EXIT(
      {
        Filebuf b;
        b.Add("abc", 3);
        b.Trim(4);
      },
      assertion_exit, "");
}

// ---- editing ----

TEST(FilebufEdit, TrimFrontAndWhole) {
  std::string s = random_bytes(200000, 2);
  Filebuf b;
  b.Add(s.data(), s.size());
  // 50000 bytes remain; the capacity of 262144 exceeds 50000 + 65536, so the block shrinks to
  // 65536.
  b.Trim(150000);
  EXPECT_EQ(content(b), s.substr(150000));
  EXPECT_EQ(b.capacity(), 65536u);
  b.Trim(b.size());
  EXPECT_EQ(b.size(), 0u);

  Filebuf empty;
  // Trimming zero bytes from a buffer with no block is allowed.
  empty.Trim(0);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(FilebufEdit, Replace) {
  struct Case {
    size_t start, end;
    const char *text, *expected;
  } cases[] = {
      {0, 5, "HELLO", "HELLO world"},      // equal
      {0, 5, "hi", "hi world"},            // shorter
      {6, 11, "everyone!", "hello everyone!"},  // longer, at the end
      {5, 6, "", "helloworld"},            // removal
      {11, 11, "!", "hello world!"},       // insertion at the end
      {0, 11, "", ""},                     // whole content
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    Filebuf b;
    b.Add("hello world");
    // Replace swaps the half-open range [start, end) for text, whether text is shorter, longer or
    // empty.
    b.Replace(c.start, c.end, c.text);
    EXPECT_EQ(content(b), c.expected);
  }
  // A longer text that crosses a 64 KiB step moves the whole tail.
  std::string s = random_bytes(65530, 3);
  Filebuf b;
  b.Add(s.data(), s.size());
  std::string text(100, 'r');
  // The result is 65530 - 10 + 100 = 65620 bytes, past 65536, so capacity grows to 131072 and the
  // tail after index 20 moves.
  b.Replace(10, 20, text.c_str());
  EXPECT_EQ(content(b), s.substr(0, 10) + text + s.substr(20));
  EXPECT_EQ(b.capacity(), 131072u);
}

TEST(FilebufEdit, AddfCutsAt16383) {
  Filebuf b;
  // Addf formats at most 16383 characters per call. Here 'E' at index 16382 is kept and 'F' at
  // 16383 is dropped.
  b.Addf("x=%d;", 5);
  std::string big(20000, 'q');
  big[16382] = 'E';
  big[16383] = 'F';
  b.Addf("%s", big.c_str());
  EXPECT_EQ(b.size(), 4 + 16383u);
  EXPECT_EQ(content(b), "x=5;" + big.substr(0, 16383));
}

TEST(FilebufEdit, ShortenDupSwap) {
  Filebuf b;
  b.Add("abcdef");
  // Shorten reallocates to exactly the size and returns it. The next Add rounds the capacity back
  // up to 65536.
  EXPECT_EQ(b.Shorten(), 6u);
  EXPECT_EQ(b.capacity(), 6u);
  b.Add("g", 1);  // grows again by the normal rule
  EXPECT_EQ(b.capacity(), 65536u);

  // Dup gives an independent copy whose capacity is exactly its size, 7; editing the copy leaves b
  // unchanged.
  Filebuf *copy = b.Dup();
  EXPECT_EQ(content(*copy), "abcdefg");
  EXPECT_EQ(copy->capacity(), 7u);
  copy->Replace(0, 1, "A");
  EXPECT_EQ(content(b), "abcdefg");
  delete copy;

  Filebuf empty;
  // Dup of an empty buffer still returns an object, with no data block.
  Filebuf *none = empty.Dup();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->size(), 0u);
  EXPECT_EQ(none->data(), nullptr);
  delete none;

  Filebuf other;
  other.Add("xyz");
  // Swap moves other's content into b and leaves other empty, with no block; b's old content is
  // gone rather than exchanged.
  b.Swap(&other);
  EXPECT_EQ(content(b), "xyz");
  EXPECT_EQ(other.size(), 0u);
  EXPECT_EQ(other.capacity(), 0u);
  EXPECT_EQ(other.data(), nullptr);
  // Swap with null just empties b.
  b.Swap(nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.data(), nullptr);
}

TEST(FilebufEdit, ToStack) {
  struct Case {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb", {"a\r", "b"}},
      {"a\n", {"a"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {std::string("x\0y\nz", 5), {"x", "z"}},  // strings are C strings
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    Filebuf b;
    b.Add(c.in.data(), c.in.size());
    // Lines split on "\n" only, so "\r" stays. A last line without "\n" is kept, but a final "\n"
    // adds no empty node. Each node's data is a C string, so a NUL cuts its line short. The loop
    // below also checks the prev links.
    STACK_T *head = b.to_stack();
    std::vector<std::string> got;
    STACK_T *prev = nullptr;
    for (STACK_T *n = head; n; n = n->next) {
      EXPECT_EQ(n->prev, prev);
      got.emplace_back(n->data);
      prev = n;
    }
    EXPECT_EQ(got, c.lines);
    stack_free(head);
  }
  Filebuf none;
  // An empty buffer gives no list at all.
  EXPECT_EQ(none.to_stack(), nullptr);
}

// ---- files ----

class FilebufFile : public testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR is used unless it is unset or empty; mkstemp replaces XXXXXX and opens the new file.
    const char *tmp = getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/filebuf_test.XXXXXX";
    fd_ = mkstemp(path_.data());
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  std::string path_;
  int fd_ = -1;
};

TEST_F(FilebufFile, SaveThenReadAppends) {
  // Several BLOCKSIZE pieces and a partial last one.
  std::string s = random_bytes(3 * 8192 + 17, 4);
  Filebuf out;
  out.Add(s.data(), s.size());
  // Save returns the number of bytes written. The size is three 8192-byte pieces plus 17, so the
  // partial last piece is exercised.
  EXPECT_EQ(out.Save(fd_), static_cast<long long>(s.size()));

  Filebuf in;
  in.Add("head:");
  // Read appends the file after the existing content and returns the number of bytes read.
  EXPECT_EQ(in.Read(path_.c_str()), static_cast<long long>(s.size()));
  EXPECT_EQ(content(in), "head:" + s);
}

TEST_F(FilebufFile, ReadMissingFile) {
  Filebuf b;
  b.Add("keep");
  // A missing file gives -1 and leaves the content alone.
  EXPECT_EQ(b.Read((path_ + ".missing").c_str()), -1);
  EXPECT_EQ(content(b), "keep");
}

// ---- compression ----

TEST(FilebufGzip, AbcIsByteExactAndStandard) {
  Filebuf b;
  b.Add("abc");
  // Mode 1 writes gzip. The output must match the fixed 10-byte header and the standard trailer,
  // and must be shortened to its size.
  ASSERT_EQ(b.Compress(1), 1);
  std::string z = content(b);
  ASSERT_GT(z.size(), 18u);
  EXPECT_EQ(z.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
  EXPECT_EQ(z.substr(z.size() - 8), gzip_trailer("abc"));
  EXPECT_EQ(b.capacity(), b.size());  // shortened
  std::string plain;
  ASSERT_TRUE(zinflate(z, 16 + 15, &plain));
  EXPECT_EQ(plain, "abc");
}

TEST(FilebufGzip, RawDeflateHasNoWrapper) {
  Filebuf b;
  b.Add("abcabcabc");
  // Mode 0 writes raw deflate with no wrapper, which only -15 inflates.
  ASSERT_EQ(b.Compress(0), 1);
  std::string plain;
  ASSERT_TRUE(zinflate(content(b), -15, &plain));
  EXPECT_EQ(plain, "abcabcabc");
}

TEST(FilebufGzip, RoundTrips) {
  std::string repetitive;
  while (repetitive.size() < (1u << 20)) repetitive += "<tr><td>row</td><td>value</td></tr>\n";
  repetitive.resize(1u << 20);
  // The inputs are empty, one byte, 1 MiB of random bytes that barely compress, and 1 MiB of
  // repetitive text that compresses well.
  const std::string inputs[] = {"", "x", random_bytes(1u << 20, 5), repetitive};
  for (int mode : {0, 1}) {
    for (const auto &in : inputs) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " size " << in.size());
      Filebuf b;
      b.Add(in.data(), in.size());
      ASSERT_EQ(b.Compress(mode), 1);
      ASSERT_EQ(b.Uncompress(mode), 1);
      EXPECT_EQ(content(b), in);
    }
  }
}

TEST(FilebufGzip, HeaderFieldsAreSkipped) {
  const std::string plain = "optional gzip header fields";
  std::string member("\x1f\x8b\x08\x1e\x01\x02\x03\x04\x00\x03", 10);  // FHCRC|FEXTRA|FNAME|FCOMMENT
  member += std::string("\x05\x00" "AB\x00\x01\x02", 7);               // XLEN 5, a NUL inside
  member += std::string("name.txt\0", 9);
  member += std::string("a comment\0", 10);
  // The header CRC holds the low two bytes of the CRC-32 of every header byte before it.
  uint32_t hcrc = crc_of(member);
  member.push_back(static_cast<char>(hcrc));
  member.push_back(static_cast<char>(hcrc >> 8));
  member += zdeflate(plain, -15) + gzip_trailer(plain);

  // The fixture is checked with zlib first, so a failure below is Filebuf's.
  std::string check;
  ASSERT_TRUE(zinflate(member, 16 + 15, &check));  // the fixture is valid gzip
  ASSERT_EQ(check, plain);

  Filebuf b;
  b.Add(member.data(), member.size());
  ASSERT_EQ(b.Uncompress(1), 1);
  EXPECT_EQ(content(b), plain);

  // A member made by zlib's own gzip writer (it sets the OS byte, the level
  // flag, and may differ from ours in the header).
  std::string zlib_gz = zdeflate(plain, 16 + 15);
  Filebuf c;
  c.Add(zlib_gz.data(), zlib_gz.size());
  ASSERT_EQ(c.Uncompress(1), 1);
  EXPECT_EQ(content(c), plain);
}

TEST(FilebufGzip, BadInputFailsWithContentUnchanged) {
  const std::string plain(1000, 'p');
  const std::string deflated = zdeflate(plain, -15);
  const std::string good = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + deflated + gzip_trailer(plain);
  // flip toggles bit 0x40 of one byte. Every bad input must give 0 and leave the buffer byte for
  // byte as it was.
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 0x40;
    return s;
  };
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"17 bytes", good.substr(0, 17)},
      {"bad magic", flip(good, 1)},
      {"reserved flag", flip(good, 3) /* 0x40 */},
      {"extra field past the end", std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\xff\x00", 12) + std::string(20, 'e')},
      {"unterminated name", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + std::string(30, 'n')},
      {"corrupted crc", flip(good, good.size() - 6)},
      {"wrong length", flip(good, good.size() - 2)},
      {"missing trailer", good.substr(0, good.size() - 8)},
      {"truncated stream", good.substr(0, 10 + deflated.size() / 2)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Filebuf b;
    b.Add(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(b.Uncompress(1), 0);
    EXPECT_EQ(content(b), c.bytes);
  }
}

TEST(FilebufGzip, OutputLimitStopsBombs) {
  const std::string zeros(10u << 20, '\0');
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Filebuf b;
    b.Add(zeros.data(), zeros.size());
    ASSERT_EQ(b.Compress(mode), 1);
    const std::string packed = content(b);
    // 10 MiB of zeros pack into less than 64 KiB. A 1 MiB output limit refuses them, while a limit
    // equal to the exact output size is accepted.
    ASSERT_LT(packed.size(), 64u * 1024);
    EXPECT_EQ(b.Uncompress(mode, 1u << 20), 0);
    EXPECT_EQ(content(b), packed);
    // The limit itself is allowed.
    EXPECT_EQ(b.Uncompress(mode, zeros.size()), 1);
    EXPECT_EQ(b.size(), zeros.size());
  }
}

TEST(FilebufDeflate, AcceptsZlibWrappedAndRaw) {
  const std::string plain = "deflate as servers really send it, deflate deflate";
  struct Case {
    const char *what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"zlib wrapped", zdeflate(plain, 15), plain},
      {"zlib wrapped, small window", zdeflate(plain, 9), plain},
      {"raw", zdeflate(plain, -15), plain},
      // A raw stored block whose first two bytes pass as a zlib header.
      {"raw looking like zlib", std::string("\x78\x01\x00\xfe\xff" "X" "\x01\x00\x00\xff\xff", 11), "X"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Filebuf b;
    b.Add(c.bytes.data(), c.bytes.size());
    // Mode 0 accepts zlib-wrapped or raw input. The last case starts with two bytes that pass as a
    // zlib header yet is raw, so it can only be read raw.
    ASSERT_EQ(b.Uncompress(0), 1);
    EXPECT_EQ(content(b), c.expected);
  }
  std::string bad = zdeflate(plain, 15);
  bad[bad.size() - 1] ^= 1;  // Adler-32 mismatch
  Filebuf b;
  b.Add(bad.data(), bad.size());
  // A bad Adler-32 checksum makes Uncompress fail with the content unchanged.
  EXPECT_EQ(b.Uncompress(0), 0);
  EXPECT_EQ(content(b), bad);
}

// ---- content coding ----

TEST(FilebufCoding, EncodeChoosesByAcceptEncoding) {
  struct Case {
    const char *accept;
    bool decompress_for_client, outgoing;
    const char *coding;  // null: not encoded
  } cases[] = {
      {"gzip, deflate", false, true, "gzip"},
      {"deflate, GZIP;q=0.5", false, true, "gzip"},
      {"Deflate", false, true, "deflate"},
      {"br, identity", false, true, nullptr},
      {nullptr, false, true, nullptr},
      {"gzip", true, true, nullptr},
      {"gzip", false, false, nullptr},
  };
  const std::string plain = "encode me, encode me, encode me";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    Filebuf b;
    b.Add(plain.data(), plain.size());
    const char *coding = nullptr;
    // gzip wins whenever it is listed, in any case and whatever the order or q value. Deflate
    // output here is raw. Nothing is encoded when the header is missing or names neither, when
    // decompress_for_client is set, or when outgoing is false.
    int r = b.Encode(c.accept, c.decompress_for_client, c.outgoing, &coding);
    if (!c.coding) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(coding, nullptr);
      EXPECT_EQ(content(b), plain);
      continue;
    }
    EXPECT_EQ(r, 1);
    ASSERT_NE(coding, nullptr);
    EXPECT_STREQ(coding, c.coding);
    std::string decoded;
    ASSERT_TRUE(zinflate(content(b), strcmp(c.coding, "gzip") == 0 ? 16 + 15 : -15, &decoded));
    EXPECT_EQ(decoded, plain);
  }
}

TEST(FilebufCoding, DecodeByContentEncoding) {
  const std::string plain = "decode me";
  struct Case {
    const char *encoding;
    std::string bytes;
    int result;
  } cases[] = {
      {"gzip", zdeflate(plain, 16 + 15), 1},
      {"X-GZIP", zdeflate(plain, 16 + 15), 1},
      {"deflate", zdeflate(plain, -15), 1},
      {"deflate", zdeflate(plain, 15), 1},
      {"br", zdeflate(plain, 16 + 15), 0},
      {nullptr, zdeflate(plain, 16 + 15), 0},
      {"gzip", std::string(40, 'g'), 0},
      {"deflate", std::string("\xff\xff\xff\xff", 4), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoding ? c.encoding : "(none)");
    Filebuf b;
    b.Add(c.bytes.data(), c.bytes.size());
    // Names match without regard to case, and x-gzip counts as gzip. Deflate takes either wrapper.
    // An unknown or missing name, or bad data, returns 0 and leaves the content as it was.
    EXPECT_EQ(b.Decode(c.encoding), c.result);
    EXPECT_EQ(content(b), c.result ? plain : c.bytes);
  }
}

}  // namespace

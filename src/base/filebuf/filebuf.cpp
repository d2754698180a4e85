/*
 * A growable byte buffer whose capacity moves in whole GROWTH steps, with single-step blocks
 * recycled through a small per-thread cache. Content can be read from a file, written out, split
 * into a linked list of lines, or replaced by its gzip or raw deflate form and back. Compress and
 * Uncompress build the result in a local Filebuf and Swap it in only on success, so a failure
 * leaves the content as it was. Encode and Decode pick the coding from HTTP header values and log
 * the outcome.
 */
#include "base/filebuf/filebuf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/process/wrappers.h"
#include "base/runtime/globals.h"

static constexpr const char *KV_MODULE = "src/base/filebuf";

namespace {

constexpr size_t ZBLOCK = 8192;  // compression and decompression output block
// zlib counts input in 32-bit units; larger contents are fed in pieces.
constexpr size_t ZCHUNK = size_t(1) << 30;
const unsigned char GZIP_HEADER[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};

// Logs one line per zlib failure code; a code not listed here is logged as a number.
void zlib_error(int code) {
  switch (code) {
    case Z_NEED_DICT: putlog(L_ERROR, "zlib: dictionary error"); break;
    case Z_BUF_ERROR: putlog(L_ERROR, "zlib: buffer error"); break;
    case Z_MEM_ERROR: putlog(L_ERROR, "zlib: memory error"); break;
    case Z_DATA_ERROR: putlog(L_ERROR, "zlib: data error"); break;
    case Z_STREAM_ERROR: putlog(L_ERROR, "zlib: stream error"); break;
    default: putlog(L_ERROR, "zlib: unknown error %d", code); break;
  }
}

// Our own code for "output limit reached", distinct from every zlib code.
constexpr int INFLATE_LIMIT_REACHED = -1000;

// Inflates one stream from in[0..len) into out (which starts empty).
// Returns Z_STREAM_END on success, otherwise the failing code; *used is the
// number of input bytes the stream occupied.
int inflate_stream(const unsigned char *in, size_t len, int wbits, size_t limit, Filebuf &out,
                   size_t *used) {
  z_stream z{};
  int ret = inflateInit2(&z, wbits);
  if (ret != Z_OK) return ret;
  unsigned char block[ZBLOCK];
  size_t pos = 0;
  for (;;) {
    // Refills only once zlib has consumed the previous piece, and no piece exceeds ZCHUNK so it
    // fits uInt: 3 GiB of input goes in as three 1 GiB pieces.
    if (z.avail_in == 0 && pos < len) {
      size_t chunk = std::min(len - pos, ZCHUNK);
      z.next_in = const_cast<unsigned char *>(in + pos);
      z.avail_in = static_cast<uInt>(chunk);
      pos += chunk;
    }
    z.next_out = block;
    z.avail_out = sizeof block;
    ret = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR here means no progress with all input given: the input
    // ended before the stream did.
    if (ret != Z_OK && ret != Z_STREAM_END) break;
    size_t produced = sizeof block - z.avail_out;
    // out never exceeds limit, so the subtraction cannot wrap: with limit 100, 96 bytes out and 8
    // produced, 8 > 4 stops the loop and nothing of this block is added.
    if (produced > limit - out.size()) {
      ret = INFLATE_LIMIT_REACHED;
      break;
    }
    out.Add(block, produced);
    if (ret == Z_STREAM_END) break;
  }
  *used = pos - z.avail_in;
  inflateEnd(&z);
  return ret;
}

void report_inflate(int ret, size_t limit) {
  if (ret == INFLATE_LIMIT_REACHED)
    putlog(L_ERROR, "zlib: decompressed content exceeds %zu bytes", limit);
  else
    zlib_error(ret);
}

// Little-endian 32-bit read, the byte order of the gzip trailer fields.
uint32_t le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Starts from zlib's initial CRC value; crc32_z takes a size_t length, so no chunking is needed
// here.
uint32_t crc32_of(const char *data, size_t len) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0),
                                       reinterpret_cast<const Bytef *>(data), len));
}

// Offset of the deflate data after a gzip member header, or 0 when the
// header is malformed or truncated.
size_t gzip_header_length(const unsigned char *p, size_t len) {
  // Flag bits of the header's fourth byte; any reserved bit set rejects the header.
  enum { FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16, FRESERVED = 0xe0 };
  if (len < 10 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return 0;
  unsigned flags = p[3];
  if (flags & FRESERVED) return 0;
  size_t pos = 10;
  if (flags & FEXTRA) {
    // pos never exceeds len, so len - pos cannot wrap.
    if (len - pos < 2) return 0;
    size_t xlen = p[pos] | size_t(p[pos + 1]) << 8;
    pos += 2;
    if (len - pos < xlen) return 0;
    pos += xlen;
  }
  // The name and then the comment are each NUL-terminated; pos moves past the NUL. With only FNAME
  // and the name "a.txt", the result is 10 + 6 = 16.
  for (unsigned f : {unsigned(FNAME), unsigned(FCOMMENT)}) {
    if (!(flags & f)) continue;
    const void *nul = memchr(p + pos, 0, len - pos);
    if (!nul) return 0;
    pos = static_cast<const unsigned char *>(nul) - p + 1;
  }
  if (flags & FHCRC) {
    if (len - pos < 2) return 0;
    pos += 2;
  }
  return pos;
}

// A zlib stream header: deflate method, window of at most 32 KiB, no preset
// dictionary, and a check value that makes the pair a multiple of 31.
bool zlib_wrapped(const unsigned char *p, size_t len) {
  // For example 0x78 0x9c passes: method 8, window field 7, no dictionary bit, and 0x789c = 30876
  // = 31 × 996.
  return len >= 2 && (p[0] & 0x0f) == 8 && (p[0] >> 4) <= 7 && !(p[1] & 0x20) &&
         ((unsigned(p[0]) << 8) | p[1]) % 31 == 0;
}

}  // namespace

namespace {

// Nearly every buffer of a request is a single 64 KiB step (a head, a small
// body, a page). Allocating, clearing and handing back such a block per use
// showed as a tenth of the CPU of a small request, so each thread keeps a few
// emptied ones for its next buffers. Their contents are never cleared:
// nothing reads past a buffer's size.
thread_local ThreadBlockCache<4> step_cache;

// A null block is ignored; a block of exactly one step goes to the cache if it has room, and
// anything else is freed.
void release(char *block, size_t capacity) {
  if (block && !(capacity == Filebuf::GROWTH && step_cache.give(block))) free(block);
}

}  // namespace

// Empties only the calling thread's cache, since the cache is thread_local.
void filebuf_release_thread_blocks() { step_cache.clear(); }

Filebuf::~Filebuf() { release(data_, capacity_); }

// Keeps the block when it is large enough and no more than one step too large, so small shrinks
// never reallocate: capacity 3×GROWTH keeps its block for n = 2×GROWTH+1 but not for n = GROWTH.
void Filebuf::Resize(size_t n) {
  if (data_ && capacity_ >= n && capacity_ - n <= GROWTH) {
    size_ = n;
    return;
  }
  // Reached with no block at all, or with a block more than a step larger than needed; either way
  // the block is kept and only the size drops.
  if (n == 0) {
    size_ = 0;
    return;
  }
  KV_ASSERT(n <= SIZE_MAX - (GROWTH - 1));
  // Rounds up to a whole number of steps: GROWTH+1 bytes takes 2×GROWTH.
  size_t cap = (n + GROWTH - 1) / GROWTH * GROWTH;
  void *p = nullptr;
  // Moving to a single step takes a cached block instead of calling realloc, so the old contents
  // are copied by hand, as realloc would have kept them.
  if (cap == GROWTH && capacity_ != GROWTH) {
    p = step_cache.take();
    if (p) {
      if (data_) memcpy(p, data_, std::min(size_, n));
      release(data_, capacity_);
    }
  }
  if (!p) {
    p = realloc(data_, cap);
    // Allocation failure is fatal rather than returned.
    if (!p) assertion_failure(KV_MODULE, __LINE__, __func__, cap);
  }
  data_ = static_cast<char *>(p);
  capacity_ = cap;
  size_ = n;
}

void Filebuf::Add(const void *bytes, size_t len) {
  if (len == 0) return;
  KV_ASSERT(len <= SIZE_MAX - size_);
  size_t old = size_;
  // Resize may move data_, so the copy must come after it.
  Resize(old + len);
  memcpy(data_ + old, bytes, len);
}

void Filebuf::Add(const char *text) {
  if (text) Add(text, strlen(text));
}

void Filebuf::Addf(const char *format, ...) {
  char scratch[16384];
  va_list ap;
  va_start(ap, format);
  // n is the length the full output would need, so it can exceed the scratch; longer output is
  // kept truncated to 16383 bytes, and an error or empty result adds nothing.
  int n = vsnprintf(scratch, sizeof scratch, format, ap);
  va_end(ap);
  if (n <= 0) return;
  Add(scratch, std::min(static_cast<size_t>(n), sizeof scratch - 1));
}

void Filebuf::Trim(size_t count) {
  KV_ASSERT(count <= size_);
  if (count == 0) return;
  // Drops the first count bytes and slides the rest to the front.
  memmove(data_, data_ + count, size_ - count);
  Resize(size_ - count);
}

void Filebuf::Replace(size_t start, size_t end, const char *text) {
  KV_ASSERT(start <= end && end <= size_);
  size_t len = text ? strlen(text) : 0;
  size_t old = end - start;
  size_t tail = size_ - end;
  // Growing resizes before moving the tail so there is room; shrinking moves the tail first,
  // because Resize may reallocate to a smaller block. "abcdef" with [1,3) replaced by "XYZ" grows
  // to 7 bytes and becomes "aXYZdef".
  if (len > old) {
    KV_ASSERT(len - old <= SIZE_MAX - size_);
    Resize(size_ + (len - old));
    memmove(data_ + start + len, data_ + end, tail);
  } else if (len < old) {
    memmove(data_ + start + len, data_ + end, tail);
    Resize(size_ - (old - len));
  }
  if (len) memcpy(data_ + start, text, len);
}

size_t Filebuf::Shorten() {
  // Capacity becomes exactly size_, no longer a step multiple; an empty buffer keeps its block.
  if (size_ > 0 && size_ < capacity_) {
    void *p = xrealloc(data_, size_);
    if (!p) assertion_failure(KV_MODULE, __LINE__, __func__, size_);
    data_ = static_cast<char *>(p);
    capacity_ = size_;
  }
  return size_;
}

// The caller owns the returned buffer; an empty source gives an empty copy and an error line.
Filebuf *Filebuf::Dup() const {
  Filebuf *copy = new Filebuf;
  if (size_ == 0) {
    putlog(L_ERROR, "duplicated a 0 size Filebuf");
    return copy;
  }
  copy->data_ = static_cast<char *>(xmalloc(size_));
  if (!copy->data_) assertion_failure(KV_MODULE, __LINE__, __func__, size_);
  memcpy(copy->data_, data_, size_);
  copy->size_ = copy->capacity_ = size_;
  return copy;
}

// Releases this buffer's block and takes over other's, leaving other empty; Swap(nullptr) simply
// empties this buffer.
void Filebuf::Swap(Filebuf *other) {
  if (other == this) return;
  release(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  if (!other) return;
  data_ = other->data_;
  size_ = other->size_;
  capacity_ = other->capacity_;
  other->data_ = nullptr;
  other->size_ = other->capacity_ = 0;
}

// Appends to any existing content and returns the bytes read, or -1 when the open fails; a read
// error ends the loop and keeps what was already read.
long long Filebuf::Read(const char *path) {
  int fd = s_open(path, O_RDONLY);
  if (fd < 0) return -1;
  // BLOCKSIZE can be raised by the command line; keep it off the stack.
  size_t blocksize = BLOCKSIZE ? BLOCKSIZE : 8192;
  char *block = static_cast<char *>(xmalloc(blocksize));
  if (!block) assertion_failure(KV_MODULE, __LINE__, __func__, blocksize);
  long long total = 0;
  for (;;) {
    ssize_t n = read(fd, block, blocksize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Add(block, static_cast<size_t>(n));
    total += n;
  }
  free(block);
  close(fd);
  return total;
}

// One write call, so the returned count may be short of size_ or negative.
long long Filebuf::Save(int fd) const { return write(fd, data_, size_); }

// One node per line, split at '\n' with the newline dropped; a final newline adds no empty node,
// so "a\nb\n" gives two nodes.
STACK_T *Filebuf::to_stack() const {
  if (!data_) return nullptr;
  STACK_T *head = nullptr, *last = nullptr;
  size_t pos = 0;
  while (pos < size_) {
    const char *start = data_ + pos;
    const char *lf = static_cast<const char *>(memchr(start, '\n', size_ - pos));
    size_t len = lf ? static_cast<size_t>(lf - start) : size_ - pos;
    STACK_T *node = static_cast<STACK_T *>(xmalloc(sizeof(STACK_T)));
    if (!node) assertion_failure(KV_MODULE, __LINE__, __func__, sizeof(STACK_T));
    node->data = static_cast<char *>(xmalloc(len + 1));
    if (!node->data) assertion_failure(KV_MODULE, __LINE__, __func__, len + 1);
    memcpy(node->data, start, len);
    node->prev = last;
    if (last)
      last->next = node;
    else
      head = node;
    last = node;
    pos += len + (lf ? 1 : 0);
  }
  return head;
}

// Frees each node and its text by following next.
void stack_free(STACK_T *stack) {
  while (stack) {
    STACK_T *next = stack->next;
    free(stack->data);
    free(stack);
    stack = next;
  }
}

int Filebuf::Compress(int mode) {
  z_stream z{};
  // Level 9 and negative window bits give a raw deflate stream; any gzip framing is added by hand
  // below.
  int ret = deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) {
    zlib_error(ret);
    return 0;
  }
  Shorten();
  Filebuf out;
  // Mode 1 wraps the stream in a gzip header and trailer; any other mode yields raw deflate.
  if (mode == 1) out.Add(GZIP_HEADER, sizeof GZIP_HEADER);
  unsigned char block[ZBLOCK];
  size_t pos = 0;
  do {
    size_t chunk = std::min(size_ - pos, ZCHUNK);
    z.next_in = reinterpret_cast<Bytef *>(data_ + pos);
    z.avail_in = static_cast<uInt>(chunk);
    pos += chunk;
    // Only the last piece is finished; empty content has a zero-length first piece, which is
    // already the last.
    int flush = pos == size_ ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = block;
      z.avail_out = sizeof block;
      ret = deflate(&z, flush);
      if (ret == Z_STREAM_ERROR) break;
      out.Add(block, sizeof block - z.avail_out);
    } while (z.avail_out == 0);
  } while (ret != Z_STREAM_ERROR && pos < size_);
  deflateEnd(&z);
  if (ret != Z_STREAM_END) {
    zlib_error(ret);
    return 0;
  }
  if (mode == 1) {
    unsigned char trailer[8];
    uint32_t crc = crc32_of(data_, size_);
    // gzip stores the length modulo 2^32.
    uint32_t isize = static_cast<uint32_t>(size_);
    for (int i = 0; i < 4; i++) {
      trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
    }
    out.Add(trailer, sizeof trailer);
  }
  out.Shorten();
  Swap(&out);
  return 1;
}

int Filebuf::Uncompress(int mode, size_t limit) {
  const unsigned char *in = reinterpret_cast<const unsigned char *>(data_);
  Filebuf out;
  size_t used = 0;
  int ret;
  if (mode == 1) {
    // 17 bytes or fewer cannot hold the 10-byte header, the 8-byte trailer and any data.
    if (size_ <= 17) return 0;
    size_t hlen = gzip_header_length(in, size_);
    if (hlen == 0) {
      putlog(L_ERROR, "gzip: invalid or truncated header");
      return 0;
    }
    ret = inflate_stream(in + hlen, size_ - hlen, -15, limit, out, &used);
    if (ret != Z_STREAM_END) {
      report_inflate(ret, limit);
      return 0;
    }
    // Only the first member is decoded; bytes after its trailer are ignored.
    const unsigned char *trailer = in + hlen + used;
    if (size_ - hlen - used < 8) {
      putlog(L_ERROR, "gzip: truncated trailer");
      return 0;
    }
    if (le32(trailer) != crc32_of(out.data(), out.size()) ||
        le32(trailer + 4) != static_cast<uint32_t>(out.size())) {
      putlog(L_ERROR, "gzip: checksum or length mismatch");
      return 0;
    }
  } else {
    // Many servers send "deflate" inside the zlib wrapper rather than raw.
    ret = Z_DATA_ERROR;
    // 15 reads the zlib wrapper and -15 reads raw deflate.
    if (zlib_wrapped(in, size_)) ret = inflate_stream(in, size_, 15, limit, out, &used);
    // A raw stream can begin with two bytes that pass as a zlib header.
    if (ret == Z_DATA_ERROR) {
      // Discards partial output from the failed wrapped attempt before the raw retry.
      out.Swap(nullptr);
      ret = inflate_stream(in, size_, -15, limit, out, &used);
    }
    if (ret != Z_STREAM_END) {
      report_inflate(ret, limit);
      return 0;
    }
  }
  out.Shorten();
  Swap(&out);
  return 1;
}

// Leaves the content untouched and returns 0 when the client wants decompressed content, sends no
// Accept-Encoding, or outgoing compression is off. Codings are matched as case-insensitive
// substrings with no weights parsed, and gzip wins when both appear.
int Filebuf::Encode(const char *accept_encoding, bool decompress_for_client,
                    bool outgoing_compression, const char **content_encoding) {
  if (decompress_for_client || !accept_encoding || !outgoing_compression) return 0;
  const char *coding;
  int mode;
  if (strcasestr(accept_encoding, "gzip")) {
    coding = "gzip";
    mode = 1;
  } else if (strcasestr(accept_encoding, "deflate")) {
    coding = "deflate";
    mode = 0;
  } else {
    return 0;
  }
  if (!Compress(mode)) {
    putlog(L_ERROR | L_REQUEST, "failed to %s encoded file", coding);
    return 0;
  }
  putlog(L_DEBUG | L_REQUEST, "%s encoded file", coding);
  if (content_encoding) *content_encoding = coding;
  return 1;
}

// A missing or unknown encoding logs a warning and returns 0 without touching the content.
int Filebuf::Decode(const char *content_encoding) {
  const char *ce = content_encoding ? content_encoding : "";
  const char *coding;
  int mode;
  if (strcasestr(ce, "gzip")) {
    coding = "gzip";
    mode = 1;
  } else if (strcasestr(ce, "deflate")) {
    coding = "deflate";
    mode = 0;
  } else {
    // The value comes from the server: keep it from forging log lines.
    char escaped[256];
    putlog(L_WARN | L_REQUEST, "unhandled content encoding: %s",
           log_escape(ce, escaped, sizeof escaped));
    return 0;
  }
  if (!Uncompress(mode)) {
    putlog(L_ERROR | L_REQUEST, "failed to decompress %s encoded content", coding);
    return 0;
  }
  putlog(L_DEBUG | L_REQUEST, "decompressed %s encoded file", coding);
  return 1;
}

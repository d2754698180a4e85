// Growable byte buffer with formatted append and gzip/deflate coding.
// Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct STACK_T {
  STACK_T *next, *prev;
  char *data;  // owned, NUL-terminated
};
void stack_free(STACK_T *stack);

// Frees the calling thread's spare buffer blocks (a worker about to end).
void filebuf_release_thread_blocks();

class Filebuf {
 public:
  static constexpr size_t GROWTH = 65536;
  // Decompression stops with an error past this many output bytes.
  static constexpr size_t MAX_INFLATE = 256u * 1024 * 1024;

  Filebuf() = default;
  ~Filebuf();
  Filebuf(const Filebuf &) = delete;
  Filebuf &operator=(const Filebuf &) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  char *data() { return data_; }
  const char *data() const { return data_; }

  void Resize(size_t n);
  void Add(const void *bytes, size_t len);
  void Add(const char *text);
  void Addf(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void Trim(size_t count);
  void Replace(size_t start, size_t end, const char *text);
  size_t Shorten();
  Filebuf *Dup() const;
  void Swap(Filebuf *other);
  long long Read(const char *path);
  long long Save(int fd) const;
  STACK_T *to_stack() const;
  // mode 1 gzip, 0 raw deflate; 1 on success, 0 with content unchanged.
  int Compress(int mode);
  int Uncompress(int mode, size_t limit = MAX_INFLATE);

  // Content coding towards a client. decompress_for_client is the
  // connection's flag, outgoing_compression the General setting for it.
  // On success *content_encoding is set to "gzip" or "deflate".
  int Encode(const char *accept_encoding, bool decompress_for_client, bool outgoing_compression,
             const char **content_encoding);
  // Decodes by the response's Content-Encoding value.
  int Decode(const char *content_encoding);

 private:
  size_t size_ = 0;
  size_t capacity_ = 0;
  char *data_ = nullptr;
};

// A buffered TCP socket: input buffer, queue of unsent output, optional TLS
// (either side), rate limits shared among sockets, observer callbacks and
// byte counters.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/atom/atom.h"

class Filebuf;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Bytes per second shared by every socket that holds a reference; counted
// in windows of 100 milliseconds.
class LimitGroup {
 public:
  explicit LimitGroup(size_t rate);
  ~LimitGroup();
  LimitGroup(const LimitGroup &) = delete;
  LimitGroup &operator=(const LimitGroup &) = delete;

  size_t Incr(size_t bytes);
  void Lock() { pthread_mutex_lock(&mutex); }
  void Unlock() { pthread_mutex_unlock(&mutex); }
  // Takes (New) and drops (Release) a reference under atomlock; the last
  // release destroys the group.
  LimitGroup *New();
  void Release();

  Atom atom;
  size_t rate;       // bytes per second
  size_t count = 0;  // bytes in the current window
  size_t allowance;  // rate / 10
  struct timeval window_start {};
  pthread_mutex_t mutex;
};

enum { SOCK_EVENT_READ = 1, SOCK_EVENT_WRITE = 2, SOCK_EVENT_ERROR = 4 };

typedef int (*socket_callback_fn)(void *argument, ssize_t length, const void *data);

struct SocketCallBack {
  socket_callback_fn function;
  void *argument;
  int id;
  int mask;
};

// Returned by GetLine when a line is longer than the destination or than
// the socket's line limit.
constexpr ssize_t GETLINE_OVERFLOW = -4096;

// Seconds a socket waits for its peer in a blocking write, or for the rest
// of a TLS record, until its owner sets the time-out it wants.
constexpr int SOCKET_IO_TIMEOUT = 60;

// Most bytes read ahead from a peer that the other side has not taken yet
// (pipelined requests behind one in progress): beyond it the proxy stops
// reading, and the rest waits in the kernel rather than in memory.
constexpr size_t SOCKET_READ_AHEAD_LIMIT = 256 * 1024;

// Growable block with the 64 KiB step rule: capacity is the length rounded
// up to 64 KiB, reallocated only when the length exceeds it or falls more
// than 64 KiB below it; length 0 frees the block. Consuming from the front
// only advances data inside the block (line-by-line parsing of a large read
// would otherwise move the rest of the block once per line); the bytes are
// moved back to the start of the block at the next resize.
struct SocketBuffer {
  char *data = nullptr;  // first unconsumed byte
  size_t capacity = 0;   // of the block, which starts at base
  size_t length = 0;
  char *base = nullptr;
  ~SocketBuffer();
  void Resize(size_t n);
  void Append(const void *bytes, size_t n);
  void Consume(size_t n);  // drops n bytes from the front
};

// Frees the emptied buffer blocks the calling thread keeps for reuse (a
// worker about to end calls it).
void socket_release_thread_blocks();

class Socket {
 public:
  Socket();
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  // length -1: read one block into the input buffer. timeout -1: no wait.
  ssize_t Read(void *destination, ssize_t length, int timeout);
  // One line (up to and including the line feed) into destination, NUL
  // terminated; capacity -1 discards it. Returns the length copied, a Read
  // result below 1, or GETLINE_OVERFLOW (the line is then dropped).
  ssize_t GetLine(char *destination, ssize_t capacity, int timeout);
  // length -1: only try to send what is queued.
  ssize_t Write(const void *data, ssize_t length);
  ssize_t PutSock(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void Flush();
  ssize_t WriteFilebuf(Filebuf *buffer);
  void PushFront(const void *data, size_t length);
  size_t XfertoFilebuf(Filebuf *buffer, int which);
  void Clear(int which);
  // Closes the descriptor now, without flushing (the peer is gone); the
  // object stays, with fd -1.
  void CloseDescriptor();
  void Blocking(bool blocking);
  // Sets the mode on the descriptor itself, for code that hands it to the
  // kernel directly (splice); Blocking alone may only record it.
  void DescriptorBlocking(bool blocking);
  // TCP_NODELAY on or off; like Blocking, a no-op when already so.
  void NoDelay(bool on);
  void Freeze(bool on) { frozen = on; }
  // Queues bytes without sending: they leave with the next Write or Flush.
  void Queue(const void *data, size_t length) { output.Append(data, length); }
  // Longest wait, in seconds, of a blocking write and of a TLS record.
  void Set_timeout(int seconds) { timeout = seconds; }
  int Get_timeout() const { return timeout; }
  void Set_start();
  long Get_delay() const;
  void SetRate(LimitGroup *read_group, LimitGroup *write_group);
  size_t Throttle(int direction);
  int CallBackAdd(socket_callback_fn function, void *argument, int mask);
  void CallBackMaskSet(int id, int mask);
  int CallBackMaskGet(int id);
  void CallBackRemove(int id);
  int CallBackEvent(int event, ssize_t length, const void *data);
  // Client-side TLS handshake (mode 1). host gives SNI and the name the
  // certificate must match; the whole handshake takes at most
  // handshake_timeout seconds (0: the socket's time-out). 1 when it
  // succeeded, else 0.
  int Encrypt(int mode, const char *host = nullptr, int handshake_timeout = 0);
  // Server-side TLS handshake with a listener's context, within
  // handshake_timeout seconds; peer names the client in a failure's log
  // line. False when it failed (the socket is then dead).
  bool AcceptTls(SSL_CTX *ctx, int handshake_timeout, const char *peer);

  size_t input_length() const { return input.length; }
  size_t output_length() const { return output.length; }
  const char *input_data() const { return input.data; }
  // Bytes available without touching the descriptor (buffer and TLS).
  bool has_buffered_input() const;
  // A whole line is buffered, or TLS bytes wait to be read: GetLine without
  // a wait may still complete a line.
  bool has_buffered_line() const;

  bool encrypted = false;
  int next_callback_id = 0;
  SocketBuffer input;
  SocketBuffer output;
  std::vector<SocketCallBack> callbacks;
  SSL *ssl = nullptr;
  LimitGroup *read_limit = nullptr;
  LimitGroup *write_limit = nullptr;
  int fd = -1;
  uint32_t bytes_read = 0;
  uint32_t bytes_written = 0;
  bool frozen = false;
  bool dead = false;
  int timeout;
  struct timeval start;
  // Longest line GetLine buffers before reporting overflow.
  size_t max_line = 65536;
  // Modes set through Blocking and NoDelay (-1: not known yet), so that the
  // per-request calls cost no system call when nothing changes;
  // descriptor_mode is what the descriptor itself is set to.
  signed char blocking_mode = -1;
  signed char descriptor_mode = -1;
  signed char nodelay_mode = -1;
  int file_flags = -1;

 private:
  // Polls the descriptor for events up to seconds (0 or less: the
  // socket's time-out); 1 ready, 0 timed out (errno ETIMEDOUT), -1 error.
  int wait_io(short events, int seconds);
  ssize_t sys_read(void *buffer, size_t length, bool nowait, int wait);
  ssize_t read_direct(char *destination, ssize_t length, int wait);
  ssize_t sys_write(const void *buffer, size_t length);
  void count_written(size_t n);
};

// Body transfer between the two sockets of a connection: counted, chunked
// and close-delimited bodies, the relay for tunnels, and sending buffers.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// No body is ever held in memory beyond this, whatever the credentials or
// framing: larger bodies are streamed, or refused when they must be held.
constexpr size_t BODY_BUFFER_CEILING = 64u * 1024 * 1024;

// Body transfer between the sockets of a connection. direction 1: server to
// client, otherwise client to server. count -1: until the source closes.
ssize_t net_transfer(CONNECTION_T *conn, int direction, ssize_t count);
// Frees the calling thread's spare transfer block (a worker about to end).
void net_release_thread_block();
// direction 1 reads the server, otherwise the client; buffer may be null
// (data dropped).
ssize_t net_filebuf_read(Filebuf *buffer, CONNECTION_T *conn, int direction, ssize_t count);
// side 0 client, 1 server.
ssize_t net_filebuf_send(Filebuf *buffer, CONNECTION_T *conn, int side);
ssize_t net_filebuf_send_chunked(Filebuf *buffer, CONNECTION_T *conn, int side);
// Without the last chunk, for a body sent in several parts.
ssize_t net_filebuf_send_chunked_p(Filebuf *buffer, CONNECTION_T *conn, int side);
// Relays both ways (tunnels) until both sides closed, the count is reached
// or nothing moved for net_proxy_idle_timeout seconds. What the server sent
// adds to conn->tx->transferred and ends the tunnel once it reaches the
// connection's download allowance; what the client sent adds to
// conn->tx->uploaded.
ssize_t net_proxy(CONNECTION_T *conn, ssize_t count);
extern int net_proxy_idle_timeout;

// Chunked bodies, read from one side (direction 1: the server). The size
// of the next chunk: the one an earlier collection left pending when it
// stopped at its limit, else the next size line read; -1 when unreadable.
// Every reader of a chunked body goes through here, so none misses a size
// line already taken.
ssize_t next_chunksize(CONNECTION_T *conn, int direction);
// Leaves a chunk whose size line was read, and whose data was not, for the
// next reader of that side.
void chunk_keep(CONNECTION_T *conn, int direction, ssize_t size);
// Reads the end of a chunked body: trailer lines up to the blank line.
bool chunk_trailers(CONNECTION_T *conn, int direction);
// Consumes the line end that follows the data of a chunk.
bool chunk_end(CONNECTION_T *conn, int direction);
// Reads and drops the body of that side's head, by its framing.
ssize_t http_transfer_discard(CONNECTION_T *conn, int direction);
// Whether the client asked "Expect: 100-continue".
bool expects_continue(const HEADER *request);

// Facts about the response being relayed that the transfer loop needs but
// that belong to the HTTP layer and the cache; installed once before
// connections are served; unset means "no".
struct NetTransferHttp {
  // Content-Type of the response (null when none) and whether it is chunked.
  void (*response_traits)(CONNECTION_T *conn, const char **content_type, bool *chunked);
  // Host of the current request, for messages.
  const char *(*request_host)(CONNECTION_T *conn);
};
struct NetTransferCache {
  // True when the response is being cached and another reader shares the
  // cache object, so the transfer may go on without the client.
  bool (*shared)(CONNECTION_T *conn);
  // True when the relayed bytes are being stored: they must pass through
  // user space, never be spliced past the read observers.
  bool (*feeding)(CONNECTION_T *conn);
};
void net_transfer_install(const NetTransferHttp &http);
void net_transfer_install(const NetTransferCache &cache);

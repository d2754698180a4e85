// Response heads from servers: the parser, then the head written on again.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/filebuf/filebuf.h"
#include "http/protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  HEADER *h = http_header_parse_response(text.c_str());
  if (!h) return 0;
  int keepalive = 1;
  HEADER_SEND_CONTEXT ctx;
  ctx.keepalive_client = &keepalive;
  Filebuf out;
  header_serialise(&out, h, &ctx, SEND_CLIENT);
  http_header_free(h);
  return 0;
}

// Request heads from clients: the line reader, then the parser.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "http/protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Lines as the socket hands them over, each ending at its LF.
  HeaderReader reader;
  const char *text = reinterpret_cast<const char *>(data);
  size_t start = 0;
  HeaderReader::State state = HeaderReader::MORE;
  for (size_t i = 0; i < size && state == HeaderReader::MORE; i++) {
    if (text[i] != '\n' && i + 1 != size) continue;
    state = reader.add_line(text + start, i + 1 - start);
    start = i + 1;
  }
  std::string head = state == HeaderReader::DONE ? reader.text() : std::string(text, size);
  int refuse = 0;
  HEADER *h = http_header_parse_request(head.c_str(), &refuse);
  if (h) {
    HEADER *copy = http_header_dup(h);
    http_header_free(copy);
    http_header_free(h);
  }
  return 0;
}

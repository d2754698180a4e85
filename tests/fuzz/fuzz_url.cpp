// URLs, paths, host forms and chunk-size lines.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "http/protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  URL *u = url_parse(text.c_str());
  if (u) {
    free(url_create(u));
    url_free(u);
  }
  free(url_path_fix(text.c_str()));
  host_canonical(text);
  host_valid(text.c_str());
  chunk_size_parse(text.data(), text.size());
  return 0;
}

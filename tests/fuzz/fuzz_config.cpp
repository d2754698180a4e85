// The configuration loader: a document read against the shipped schema,
// every field type parsed by it, as an admin's file or an editor change is.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <tinyxml2.h>

#include "base/log/log.h"
#include "base/runtime/globals.h"
#include "config/section/configdoc.h"
#include "config/section/section.h"

namespace {

// Sections as the loader sees them: fields by the schema, nothing applied.
struct Loaded : Section {
  explicit Loaded(const char *name) : Section(name) {}
  void update() override {}
};

bool schema_ready() {
  static bool ready = [] {
    const char *src = getenv("KORVANE_SRC");
    std::string path = std::string(src ? src : KORVANE_FUZZ_SRC) + "/etc/section.xml";
    auto *doc = new tinyxml2::XMLDocument;
    if (doc->LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) abort();
    sectionxml = doc;
    loglevel = 0;
    return true;
  }();
  return ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  schema_ready();
  static Loaded *sections[] = {new Loaded("access"), new Loaded("url-filtering"), new Loaded("general"),
                               new Loaded("network"), new Loaded("limits")};
  (void)sections;
  // The loader's own entry: every section staged, then applied, or nothing.
  config_load_text(reinterpret_cast<const char *>(data), size, 3);
  return 0;
}

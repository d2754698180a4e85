#include "config/section/configdoc.h"
#include "config/section/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/fiber/fiber.h"
#include "base/log/log.h"
#include "base/process/lifecycle.h"
#include "base/mem/mem.h"
#include "base/runtime/globals.h"
#include "config/section/section.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;


XMLDocument *document = nullptr;
XMLDocument *sectionxml = nullptr;
pthread_mutex_t documentlock = PTHREAD_MUTEX_INITIALIZER;
time_t documentsynctime = 0;

static config_url_fetch_fn config_url_fetch = nullptr;

void config_url_fetcher_install(config_url_fetch_fn fetch) { config_url_fetch = fetch; }

// A fiber waiting for documentlock naps this long between tries.
static constexpr long DOCUMENT_LOCK_NAP_MS = 1;

DocumentLock::DocumentLock() {
  if (!in_fiber()) {
    pthread_mutex_lock(&documentlock);
    return;
  }
  while (pthread_mutex_trylock(&documentlock) != 0) fiber_sleep_ms(DOCUMENT_LOCK_NAP_MS);
}

DocumentLock::~DocumentLock() { pthread_mutex_unlock(&documentlock); }

// Reasons of the last failed load, one per problem; guarded by documentlock.
static std::vector<std::string> config_errors;

std::vector<std::string> config_errors_get() {
  DocumentLock lock;
  return config_errors;
}

std::string config_error_get() {
  DocumentLock lock;
  std::string out;
  for (const std::string &e : config_errors) out += (out.empty() ? "" : "; ") + e;
  return out;
}

// Whether the schema declares a section of that name.
static bool schema_declares(const char *name) {
  const XMLElement *root = sectionxml ? sectionxml->FirstChildElement("section") : nullptr;
  return root && root->FirstChildElement(name);
}

// Refuses a load for every problem found: each is logged and kept.
static int refuse(std::vector<std::string> why) {
  config_errors = std::move(why);
  for (const std::string &e : config_errors) putlog(L_ERROR, "configuration not loaded: %s", e.c_str());
  return 0;
}

static int refuse(const std::string &why) { return refuse(std::vector<std::string>{why}); }

// Every element under the root must name a section: a misspelt one would
// otherwise be skipped and its filter silently gone. A section the schema
// declares but this build does not have yet is only noted.
static void check_sections(const XMLElement *root, const std::string &origin, std::vector<std::string> *problems) {
  for (const XMLElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (Section::map.count(e->Name())) continue;
    if (schema_declares(e->Name())) {
      putlog(L_WARN, "%s:%d: section %s is not built into this version; ignored", origin.c_str(), e->GetLineNum(),
             e->Name());
      continue;
    }
    problems->push_back(origin + ":" + std::to_string(e->GetLineNum()) + ": unknown section " + e->Name());
  }
}

// How config_apply treats a document with problems.
enum class ApplyMode {
  Whole,       // nothing changes unless every section read cleanly
  SoundParts,  // a check: the sections that read cleanly are applied
};

// Reads doc into every section, then applies it; doc is taken over. Called
// with documentlock held. A flawed file never leaves the proxy half
// configured: only a check, which serves nothing, applies the sound part
// of one (to check the listeners it names).
static int config_apply(XMLDocument *doc, int mode, const std::string &origin, ApplyMode how = ApplyMode::Whole) {
  std::unique_ptr<XMLDocument> owned(doc);
  const XMLElement *root = doc->FirstChildElement("korvane");
  if (!root) return refuse(origin + ": the document has no korvane root element");
  // Every problem of the document is named, not only the first.
  std::vector<std::string> problems;
  check_sections(root, origin, &problems);
  bool overwrite = mode != 0;
  std::vector<std::pair<Section *, SectionLoad>> staged;
  for (auto &[name, section] : Section::map) {
    SectionLoad load;
    std::vector<FieldError> flaws;
    bool sound = true;
    try {
      if (!section->stage(doc, overwrite, load, &flaws)) continue;  // absent: left as it is
    } catch (ConfigError &) {
      problems.push_back(origin + ": section " + name + " could not be read");
      sound = false;
    }
    for (const FieldError &e : flaws)
      problems.push_back(origin + (e.line ? ":" + std::to_string(e.line) : "") + ": " + e.describe());
    if (sound && flaws.empty()) staged.emplace_back(section, std::move(load));
  }
  if (!problems.empty()) {
    if (how == ApplyMode::SoundParts) {
      SettingsBatch batch;
      for (auto &[section, load] : staged) section->commit(std::move(load));
    }
    return refuse(std::move(problems));
  }
  {
    // Requests see the new settings of every section at once.
    SettingsBatch batch;
    for (auto &[section, load] : staged) section->commit(std::move(load));
  }
  // The slow part of an update runs with no section lock held.
  for (auto &[section, load] : staged) section->refresh();
  delete document;
  document = owned.release();
  documentsynctime = time(nullptr);
  config_errors.clear();
  return 1;
}

// "scheme:rest": a colon with text on both sides.
static bool config_is_url(const char *path) {
  const char *colon = strchr(path, ':');
  while (colon) {
    if (colon > path && colon[1] && colon[1] != ':') return true;
    colon = strchr(colon + 1, ':');
  }
  return false;
}

// Reads a new document with read_doc under documentlock and applies it; on a
// read or parse error the running document and sections stay as they are.
template <typename Reader>
static int config_read_and_apply(int mode, const std::string &origin, const std::string &what, Reader read_doc,
                                 ApplyMode how = ApplyMode::Whole) {
  DocumentLock lock;
  auto *doc = new XMLDocument;
  int result;
  if (read_doc(doc) != tinyxml2::XML_SUCCESS) {
    result = refuse(what + ": " + (doc->ErrorStr() ? doc->ErrorStr() : ""));
    delete doc;
  } else {
    result = config_apply(doc, mode, origin, how);
  }
  return result;
}

int config_load(int mode, const char *path) {
  if (!path || !*path) return 0;
  if (config_is_url(path)) return config_url_load(path, mode);
  return config_read_and_apply(mode, path, std::string("unable to read ") + path,
                               [path](XMLDocument *doc) { return doc->LoadFile(path); });
}

int config_check_load(const char *path) {
  if (!path || !*path) return 0;
  return config_read_and_apply(3, path, std::string("unable to read ") + path,
                               [path](XMLDocument *doc) { return doc->LoadFile(path); }, ApplyMode::SoundParts);
}

int config_load_text(const char *text, size_t length, int mode) {
  return config_read_and_apply(mode, "configuration text", "unable to parse",
                               [text, length](XMLDocument *doc) { return doc->Parse(text, length); });
}

// Without a fetcher every URL load fails and the running configuration
// stays as it is.
int config_url_load(const char *url, int mode) {
  if (!config_url_fetch) return 0;
  std::string body;
  if (config_url_fetch(url, &body) != 200) return 0;
  return config_load_text(body.data(), body.size(), mode);
}

// Called with documentlock held.
static void config_xml_build_locked() {
  if (!document) document = new XMLDocument;
  if (!document->FirstChildElement("korvane")) {
    if (!document->FirstChild()) document->InsertEndChild(document->NewDeclaration());
    document->InsertEndChild(document->NewElement("korvane"));
  }
  for (auto &[name, section] : Section::map) section->save(document);
}

void config_xml_build() {
  DocumentLock lock;
  config_xml_build_locked();
}

int config_load_prepared(const std::string &text, const std::string &origin, const config_prepare_fn &prepare) {
  DocumentLock lock;
  config_xml_build_locked();
  auto *doc = new XMLDocument;
  if (doc->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    int result = refuse(origin + ": unable to parse: " + (doc->ErrorStr() ? doc->ErrorStr() : ""));
    delete doc;
    return result;
  }
  prepare(doc, *document);
  return config_apply(doc, 1, origin);
}

std::string config_text() {
  DocumentLock lock;
  config_xml_build_locked();
  tinyxml2::XMLPrinter printer;
  document->Print(&printer);
  return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

// Writes the document next to path and renames it over path, so a crash
// leaves either the old file or the new one, never half of one.
static int config_write(const char *path) {
  std::string tmp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    putlog(L_ERROR, "[system: mkstemp:%d:%s], in %s, unable to create %s", errno, strerror(errno),
           "config_save", tmp.c_str());
    return 0;
  }
  // The document holds service passwords (directory bind, interface
  // logins): readable by the daemon's own user only.
  fchmod(fd, 0600);
  FILE *f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    return 0;
  }
  bool ok = document->SaveFile(f) == tinyxml2::XML_SUCCESS;
  ok = fflush(f) == 0 && ok;
  ok = fsync(fd) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok && rename(tmp.c_str(), path) != 0) {
    putlog(L_ERROR, "[system: rename:%d:%s], in %s, unable to replace %s", errno, strerror(errno),
           "config_save", path);
    ok = false;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return 0;
  }
  // Make the rename itself durable.
  std::string dir = path;
  int dfd = open(dirname(dir.data()), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 1;
}

int config_save(const char *path) {
  if (!path || !*path) return 0;
  DocumentLock lock;
  config_xml_build_locked();
  return config_write(path);
}

void config_schema_load(const char *path) {
  auto *doc = new XMLDocument;
  if (doc->LoadFile(path) != tinyxml2::XML_SUCCESS) {
    std::string why = doc->ErrorStr() ? doc->ErrorStr() : "";
    delete doc;
    putlog(L_ERROR, "Error when parsing section.xml: %s", why.c_str());
    putlog(L_WARN, "Please correct errors in section.xml: %s", why.c_str());
    // The log lines above are filtered by level; without the schema nothing
    // starts, so standard error names the file whatever the level.
    fprintf(stderr, "section file %s not loaded: %s\n", path, why.c_str());
    process_terminate(1, nullptr);
  }
  delete sectionxml;
  sectionxml = doc;
}

void config_startup_load(const char *path) {
  if (config_load(3, path)) return;
  for (const std::string &why : config_errors_get()) {
    putlog(L_ADVICE, "configuration file %s not loaded: %s", path, why.c_str());
    fprintf(stderr, "configuration file %s not loaded: %s\n", path, why.c_str());
  }
  // A mistake of the admin's, not a broken invariant: no assertion lines.
  process_terminate(1, nullptr);
}


// The configuration document and the section schema document: loading the
// configuration into every section, building and saving it, and the start-up
// steps that read the schema and create the sections.
#pragma once

#include <pthread.h>
#include <time.h>
#include <tinyxml2.h>

#include <functional>
#include <string>
#include <vector>

// The configuration document (replaced by each successful load) and the
// schema (read once). documentlock guards document and documentsynctime,
// and serialises loads, saves and editor changes.
//
// Lock order: documentlock first, then section locks (section.h). Whoever
// needs both takes documentlock before any section lock; code holding a
// section lock never waits for documentlock. Take it through DocumentLock.
extern tinyxml2::XMLDocument *document;
extern tinyxml2::XMLDocument *sectionxml;
extern pthread_mutex_t documentlock;
extern time_t documentsynctime;

// Holds documentlock for a scope. On a fiber it is tried with naps in
// between, as the holder may be a suspended fiber of the same carrier.
class DocumentLock {
 public:
  DocumentLock();
  ~DocumentLock();
  DocumentLock(const DocumentLock &) = delete;
  DocumentLock &operator=(const DocumentLock &) = delete;
};

// Loads a configuration from a file, or from a URL when path holds ":" with
// text on both sides, into every section (mode non-zero replaces the rules,
// 0 appends to them). Every section is read first and only then applied: on
// any error nothing changes, the failure is logged and 0 is returned (the
// reason is kept for config_error_get). 1 on success.
int config_load(int mode, const char *path);
// For a check, which serves nothing: loads the file as config_load does,
// but when it has problems still applies the sections that read cleanly,
// so that what they name (listeners, log settings) can be checked too.
int config_check_load(const char *path);
// The URL branch of config_load.
int config_url_load(const char *url, int mode);
// Fetches a URL for config_url_load: the status, and the body into *body.
using config_url_fetch_fn = int (*)(const char *url, std::string *body);
// app/ installs the upstream client's at start-up, before the configuration
// is loaded, and never changes it after; without one URL loads fail.
void config_url_fetcher_install(config_url_fetch_fn fetch);
// Applies a configuration held in memory (same rules as config_load).
int config_load_text(const char *text, size_t length, int mode);
// Applies a configuration text as config_load_text does with mode 1, after
// prepare has changed the parsed document; prepare is given the document in
// force, built from the sections, to take parts of. origin names the text
// in the problems found.
using config_prepare_fn = std::function<void(tinyxml2::XMLDocument *incoming, const tinyxml2::XMLDocument &current)>;
int config_load_prepared(const std::string &text, const std::string &origin, const config_prepare_fn &prepare);
// The document in force, built from the sections, as text.
std::string config_text();
// Why the last config_load failed: every problem it found, one line each.
std::vector<std::string> config_errors_get();
// The same joined by "; " on one line.
std::string config_error_get();

// Every section writes itself into document.
void config_xml_build();
// Builds the document and writes it to path through a flushed temporary
// file renamed over it; 1 when written, 0 otherwise.
int config_save(const char *path);

// Start-up: parses the schema file into sectionxml; on a parse error logs
// why and exits 1.
void config_schema_load(const char *path);
// Start-up: loads configfile with mode 3; a failure ends the process after
// naming what was wrong.
void config_startup_load(const char *path);

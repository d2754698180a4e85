#include "core/extensions/extensions.h"

#include <string.h>

#include <algorithm>

#include "core/connection/connection.h"
#include "core/urlcommand/urlcommand.h"

interface_fn interface_handler = nullptr;
Processors processors;
Hooks hooks;
Protocols protocols;
HeadChecks head_checks;
CommandPages command_pages;
SectionPages section_pages;

template <typename Entries, typename Callback>
static bool registered(const Entries &entries, Callback callback) {
  return std::any_of(entries.begin(), entries.end(),
                     [callback](const auto &e) { return e.callback == callback; });
}

template <typename Entries, typename Callback>
static int remove_first(Entries &entries, Callback callback) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [callback](const auto &e) { return e.callback == callback; });
  if (it == entries.end()) return 0;
  entries.erase(it);
  return 1;
}

int Processors::Add(processor_fn callback, int stage) {
  if (registered(entries_, callback)) return 0;
  entries_.push_back(Entry{stage, callback});
  return 1;
}

int Processors::Remove(processor_fn callback) { return remove_first(entries_, callback); }

// Stages whose callbacks decide: the first that answers ends the stage.
static bool stopping_stage(int stage) {
  return stage == STAGE_REQUEST_CHECK || stage == STAGE_REQUEST_MODIFY ||
         stage == STAGE_RESPONSE_CHECK || stage == STAGE_BUFFER_CHECK || stage == STAGE_ACCESS;
}

bool Processors::Has(int stage) const {
  for (const Entry &e : entries_)
    if (e.stage == stage) return true;
  return false;
}

int Processors::Execute(int stage, CONNECTION_T *connection, Filebuf *buffer) {
  int result = 0;
  for (const Entry &e : entries_) {
    if (e.stage != stage) continue;
    result = e.callback(connection, buffer);
    if (result == 1 && stopping_stage(stage)) break;
  }
  return result;
}

int Hooks::Add(hook_fn callback, int key) {
  if (registered(entries_, callback)) return 0;
  entries_.push_back(Entry{key, callback});
  return 1;
}

int Hooks::Remove(hook_fn callback) { return remove_first(entries_, callback); }

int Hooks::Execute(int key, void *first, void *second) {
  int result = 0;
  for (const Entry &e : entries_) {
    if (e.key != key) continue;
    result = e.callback(first, second);
    if (result == 1) break;
  }
  return result;
}

int Protocols::Add(protocol_fn callback, const char *scheme) {
  if (registered(entries_, callback)) return 0;
  entries_.push_back(Entry{scheme ? scheme : "", callback});
  return 1;
}

int Protocols::Remove(protocol_fn callback) { return remove_first(entries_, callback); }

int Protocols::Execute(const char *scheme, CONNECTION_T *connection) {
  if (!scheme) return -1;
  for (const Entry &e : entries_)
    if (e.scheme == scheme) return e.callback(connection);
  return -1;
}

int HeadChecks::Add(head_fn callback, int point) {
  if (registered(entries_, callback)) return 0;
  entries_.push_back(Entry{point, callback});
  return 1;
}

int HeadChecks::Remove(head_fn callback) { return remove_first(entries_, callback); }

int HeadChecks::Execute(int point, CONNECTION_T *connection) {
  int result = 0;
  for (const Entry &e : entries_) {
    if (e.point != point) continue;
    result = e.callback(connection);
    if (result == 1) break;
  }
  return result;
}

int CommandPages::Add(page_fn callback, const char *command, int point) {
  if (registered(entries_, callback)) return 0;
  entries_.push_back(Entry{point, command, callback});
  return 1;
}

int CommandPages::Remove(page_fn callback) { return remove_first(entries_, callback); }

page_fn CommandPages::Find(int point, CONNECTION_T *connection) const {
  url_command_t **list = url_commands_of(connection);
  if (!list) return nullptr;
  for (const Entry &e : entries_)
    if (e.point == point && url_command_find(list, e.command.c_str())) return e.callback;
  return nullptr;
}

int SectionPages::Add(section_page_fn callback, const char *name) {
  if (registered(entries_, callback)) return 0;
  entries_.push_back(Entry{name, callback});
  return 1;
}

int SectionPages::Remove(section_page_fn callback) { return remove_first(entries_, callback); }

section_page_fn SectionPages::Find(const char *name) const {
  for (const Entry &e : entries_)
    if (e.name == name) return e.callback;
  return nullptr;
}

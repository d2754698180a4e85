/*
 * Reads commands of the form "xx--name." or "xx--name[argument]." from the front of a string.
 * next_command recognises one command and reports its length. url_command_parse repeats that,
 * copies each name and argument into its own allocation and cuts the commands out of the text;
 * url_command_prefix only measures them. The resulting null-terminated array is what the find,
 * string, create, log and free functions walk.
 */
#include "http/urlcommand/urlcommand.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/mem/mem.h"

static constexpr const char *KV_MODULE = "src/http/urlcommand";

static const char PREFIX[] = "xx--";
static constexpr size_t PREFIX_LEN = sizeof(PREFIX) - 1;

static char *owned(const std::string &s) {
  char *p = xstrndup(s.data(), s.size());
  KV_ASSERT(p != nullptr);
  return p;
}

// Commands end up in Location headers and pages: only plain word
// characters may form them.
static bool command_text(const std::string &s) {
  for (unsigned char c : s)
    if (!isalnum(c) && c != '+' && c != '-' && c != '_') return false;
  return true;
}

// Reads one command at the front of text: "xx--name." or
// "xx--name[argument].". False when text does not begin with one.
static bool next_command(const char *text, size_t *consumed, std::string *name,
                         std::string *argument, bool *has_argument) {
  // The prefix is matched without regard to case, so "XX--a." counts too; url_command_string
  // writes it back in lower case.
  if (strncasecmp(text, PREFIX, PREFIX_LEN) != 0) return false;
  // The command runs to the first dot after the prefix: in "xx--a[b].host" it is "a[b]".
  const char *dot = strchr(text + PREFIX_LEN, '.');
  if (!dot) return false;
  std::string command(text + PREFIX_LEN, dot - text - PREFIX_LEN);
  *name = command;
  argument->clear();
  *has_argument = false;
  size_t open = command.find('[');
  if (open != std::string::npos) {
    *name = command.substr(0, open);
    // "xx--a[b]." gives name "a" and argument "b", and any text after "]" rejects the command.
    // With no "]", as in "xx--a[b.", the name is "a", no argument is kept, and "b" is only checked
    // for word characters.
    size_t close = command.find(']', open);
    if (close != std::string::npos) {
      if (close + 1 != command.size()) return false;  // text after "]"
      *argument = command.substr(open + 1, close - open - 1);
      *has_argument = true;
    } else if (!command_text(command.substr(open + 1))) {
      return false;
    }
  }
  // "xx--[b]." fails for its empty name, while "xx--a[]." passes with an empty argument and
  // has_argument set.
  if (name->empty() || !command_text(*name) || !command_text(*argument)) return false;
  *consumed = static_cast<size_t>(dot - text) + 1;
  return true;
}

size_t url_command_prefix(const char *text) {
  size_t total = 0, consumed = 0;
  std::string name, argument;
  bool has_argument;
  // Commands are counted back to back: "xx--a.xx--b[c].host" gives 6 + 9 = 15, and a null text
  // gives 0.
  while (text && next_command(text + total, &consumed, &name, &argument, &has_argument))
    total += consumed;
  return total;
}

url_command_t **url_command_parse(char *text) {
  if (!text) return nullptr;
  std::vector<url_command_t *> list;
  size_t consumed = 0;
  std::string name, argument;
  bool has_argument = false;
  while (next_command(text, &consumed, &name, &argument, &has_argument)) {
    url_command_t *c = static_cast<url_command_t *>(xmalloc(sizeof(url_command_t)));
    KV_ASSERT(c != nullptr);
    c->name = owned(name);
    c->argument = has_argument ? owned(argument) : nullptr;
    list.push_back(c);
    // The remainder moves to the front together with its terminator, so the next next_command call
    // reads from text again.
    memmove(text, text + consumed, strlen(text + consumed) + 1);
  }
  // With no command the text is unchanged and nothing is allocated.
  if (list.empty()) return nullptr;
  url_command_t **out =
      static_cast<url_command_t **>(xmalloc((list.size() + 1) * sizeof(url_command_t *)));
  KV_ASSERT(out != nullptr);
  for (size_t i = 0; i < list.size(); i++) out[i] = list[i];
  out[list.size()] = nullptr;
  return out;
}

void url_command_free(url_command_t **list) {
  if (!list) return;
  for (url_command_t **c = list; *c; c++) {
    free((*c)->name);
    free((*c)->argument);
    free(*c);
  }
  free(list);
}

url_command_t *url_command_find(url_command_t **list, const char *name) {
  if (!list || !name) return nullptr;
  for (url_command_t **c = list; *c; c++)
    if (!strcasecmp((*c)->name, name)) return *c;
  return nullptr;
}

std::string url_command_string(url_command_t **list) {
  std::string out;
  if (!list) return out;
  for (url_command_t **c = list; *c; c++) {
    out += PREFIX;
    out += (*c)->name;
    if ((*c)->argument) {
      out += '[';
      out += (*c)->argument;
      out += ']';
    }
    out += '.';
  }
  return out;
}

char *url_command_create(url_command_t **list) { return owned(url_command_string(list)); }

void url_command_log(url_command_t **list) {
  if (!list) return;
  for (url_command_t **c = list; *c; c++) {
    if ((*c)->argument)
      putlog(L_URLCOMMAND, "command: %s, options: %s", (*c)->name, (*c)->argument);
    else
      putlog(L_URLCOMMAND, "command: %s", (*c)->name);
  }
}


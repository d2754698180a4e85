// URL commands: short commands a user writes in front of a host name, as
// "xx--name." or "xx--name[argument].", to ask the proxy for diagnostic
// pages or to switch filters off for one request.
#pragma once

#include <cstddef>
#include <string>

struct url_command_t {
  char *name;
  char *argument;  // null when the command had no brackets
};

// Parses the commands at the front of text and removes them from it.
// Returns a null-terminated list, or null when there were none. Names and
// arguments hold only letters, digits, "+", "-" and "_"; anything else is
// not a command and stays in the text.
url_command_t **url_command_parse(char *text);
// Length of the commands at the front of text (0 when none).
size_t url_command_prefix(const char *text);
url_command_t *url_command_find(url_command_t **list, const char *name);
// The commands written back in front of a host ("xx--a.xx--b[c]."); owned.
char *url_command_create(url_command_t **list);
std::string url_command_string(url_command_t **list);
void url_command_log(url_command_t **list);
void url_command_free(url_command_t **list);


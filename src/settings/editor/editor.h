// The live configuration editor: lists the sections, shows a section's
// options as a form and its rules by subsection, and adds, edits, deletes,
// clones and moves rules. Every change runs the section's update at once;
// nothing is written to disk here.
#pragma once

#include <string>
#include <vector>

#include "settings/editor/cgi.h"

class Filebuf;
class Field;
class FieldVector;
class Section;

typedef std::vector<std::string> Messages;

// The form a page writes carries the session's token; change_allowed says
// whether this request may change anything (POST with that token).
struct EditorContext {
  Filebuf *out = nullptr;
  const CGIMap *form = nullptr;
  bool change_allowed = false;
  std::string token;
};

// The page "config".
void editor_page(EditorContext *ctx);

// Reads the form into the field at position (ConfigError on a bad value,
// after the value text is set).
void editor_field_read(Field *field, const CGIMap &form, int position);
// Reads every field; one message per field that would not take its value.
Messages editor_fields_read(FieldVector *fields, const CGIMap &form);
// Runs an action of the form on the section under its write lock.
Messages editor_action(Section *section, const CGIMap &form);

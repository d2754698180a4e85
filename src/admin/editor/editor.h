// The live configuration editor: lists the sections, shows a section's
// options as a form and its rules by subsection, and adds, edits, deletes,
// clones and moves rules. Every change runs the section's update at once;
// nothing is written to disk here.
#pragma once

#include <string>
#include <vector>

#include "config/xml/xml.h"
#include "admin/editor/cgi.h"

class Filebuf;
class Field;
class FieldError;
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

// A form value holding a byte its field may not store (a NUL or another
// control character).
class ControlBytes : public ConfigError {};

// Reads the form into the field at position (ConfigError on a bad value,
// ControlBytes on an unstorable one, after the value text is set).
void editor_field_read(Field *field, const CGIMap &form, int position);
// Reads every field; one flaw (field, value, problem) per field that would
// not take its value.
std::vector<FieldError> editor_fields_read(FieldVector *fields, const CGIMap &form);
// Runs an action of the form on the section: the change is made on a copy,
// checked field by field and as a whole as a configuration load checks it,
// and applied only when nothing is wrong. Otherwise the messages say what
// is wrong, in the words of a load, and nothing changes. Takes documentlock,
// then the section's write lock.
Messages editor_action(Section *section, const CGIMap &form);

/*
 * Reads each section's part of the schema (section.xml) when the Section is built: its choice
 * lists, its option fields with their defaults, its rule templates and its subsections. A
 * configuration document is loaded in two steps. stage copies fields and builds rules into a
 * SectionLoad and gathers every FieldError from unknown names, unparsable values, bad patterns and
 * the section's validate. commit then installs the result under the write lock and calls update.
 * save writes the current fields and rules back as XML. The lock is a plain mutex for lock_kind 1
 * and a sharded reader/writer lock otherwise; on a fiber both are tried with naps rather than
 * slept on.
 */
#include "base/fiber/fiber.h"
#include "config/section/section.h"

#include <algorithm>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/regexp/regexp.h"
#include "config/section/configdoc.h"
#include "config/section/secret.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// The module name that SCHEMA_CHECK passes to assertion_failure, together with the line and the
// function.
static constexpr const char *KV_MODULE = "src/config/section";

// Every live section by name: each constructor enters itself here, and the destructor removes the
// entry only while it still points to that section.
std::map<std::string, Section *> Section::map;
// The source of item ids. Construction, copying and assignment each take a fresh one, so an id
// names one Item object, not the rule it holds.
std::atomic<int> Item::count{0};

// A broken schema cannot give a working proxy: say what is wrong, then stop.
#define SCHEMA_CHECK(cond, ...)                                       \
  do {                                                                \
    if (!(cond)) {                                                    \
      putlog(L_ERROR, __VA_ARGS__);                                   \
      assertion_failure(KV_MODULE, __LINE__, __func__);               \
    }                                                                 \
  } while (0)

// Gives the Value() of the first child node, which for an element holding text is that text; null
// for a null element or one with no children.
const char *xml_text(const XMLElement *element) {
  if (!element) return nullptr;
  const tinyxml2::XMLNode *child = element->FirstChild();
  return child ? child->Value() : nullptr;
}

// Only "true", in any case, counts; null, "1" and "yes" are false here, unlike the BOOL parsing in
// parse_value.
static bool text_true(const char *text) { return text && !strcasecmp(text, "true"); }

// The text of a child that must exist and have text.
static std::string schema_required_text(const XMLElement *parent, const char *child,
                                        const std::string &section) {
  // Stops the process through SCHEMA_CHECK when the child is missing or has no text, so the caller
  // always gets a string back.
  const XMLElement *e = parent->FirstChildElement(child);
  const char *text = xml_text(e);
  SCHEMA_CHECK(text, "section.xml: section %s: element %s needs a %s with text", section.c_str(),
               parent->Name(), child);
  return text;
}

// The text of a child that is optional, but must have text when present.
static const char *schema_optional_text(const XMLElement *parent, const char *child,
                                        const std::string &section) {
  // Absence is allowed and gives null; a present but empty child stops the process like a required
  // one.
  const XMLElement *e = parent->FirstChildElement(child);
  if (!e) return nullptr;
  const char *text = xml_text(e);
  SCHEMA_CHECK(text, "section.xml: section %s: element %s has an empty %s", section.c_str(),
               parent->Name(), child);
  return text;
}

// ---- StringSelectVector ----------------------------------------------------

int StringSelectVector::case_indexof(const std::string &text) const {
  // The first name that matches ignoring case. A miss throws ConfigError, which the STRING_RANGE
  // parsing lets escape as a bad value.
  for (size_t i = 0; i < size(); i++)
    if (!strcasecmp((*this)[i].name.c_str(), text.c_str())) return static_cast<int>(i);
  throw ConfigError();
}

// An exact match wins over one that ignores case. With options "Off,off", the text "off" gives 1,
// not 0. Returns -1 when nothing matches, so callers can still try the numeric form.
int StringSelectVector::choice_of(const std::string &text) const {
  for (size_t i = 0; i < size(); i++)
    if ((*this)[i].name == text) return static_cast<int>(i);
  for (size_t i = 0; i < size(); i++)
    if (!strcasecmp((*this)[i].name.c_str(), text.c_str())) return static_cast<int>(i);
  return -1;
}

// Empty text is not numeric, and neither is a sign, so "-1" goes to the name lookup and fails
// there.
static bool all_digits(const std::string &text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!isdigit(c)) return false;
  return true;
}

// The names joined by commas with no spaces, e.g. "low,high", as nature() shows them in errors.
std::string StringSelectVector::names() const {
  std::string out;
  for (size_t i = 0; i < size(); i++) {
    if (i) out += ",";
    out += (*this)[i].name;
  }
  return out;
}

// ---- documents ----------------------------------------------------------------

bool profile_find(const StringList &have, const StringList &want) {
  // Entries of want are tried in order, and the first whose bare name (without "!") is in have
  // decides: a plain entry gives true, a negated one false. When none is found, the answer is true
  // only if some entry was negated. have {a}: want {"!b","c"} gives true, {"c"} false, {"!a"}
  // false. An empty have fails any non-empty want.
  if (want.empty()) return true;
  if (have.empty()) return false;
  bool negated = false;
  for (const auto &entry : want) {
    bool neg = !entry.empty() && entry[0] == '!';
    negated |= neg;
    if (have.has(neg ? entry.substr(1) : entry)) return !neg;
  }
  return negated;
}

// Asserts that the document has a root named korvane, and throws ConfigError when that root has no
// element for the section.
XMLElement *section_select(XMLDocument *document, const std::string &name) {
  KV_ASSERT(document);
  XMLElement *root = document->FirstChildElement("korvane");
  KV_ASSERT(root);
  XMLElement *e = root->FirstChildElement(name.c_str());
  if (!e) throw ConfigError();
  return e;
}

// A missing section leaves element null instead of throwing; stage reads that as "section absent"
// and returns false.
XmlElement::XmlElement(XMLDocument *document, const std::string &section) : section_name(section) {
  try {
    element = section_select(document, section);
  } catch (ConfigError &) {
    element = nullptr;
  }
}

// A cursor over the section's rules of one kind: it starts at the first child with that name, and
// next() moves to the following sibling with the same name until element is null.
XmlElement::XmlElement(XMLDocument *document, const std::string &section, const std::string &name)
    : XmlElement(document, section) {
  element_name = name;
  if (element) element = element->FirstChildElement(name.c_str());
}

void XmlElement::next() {
  if (element) element = element->NextSiblingElement(element_name.c_str());
}

// A missing attribute counts as active, and only "true" or "false" (any case) are accepted. Other
// text throws ConfigError, which FieldVector::load turns into the active-attribute error of
// bad_active.
bool XmlElement::check_active(const std::string &field) const {
  const XMLElement *child = element ? element->FirstChildElement(field.c_str()) : nullptr;
  if (!child) throw ConfigError();
  const char *active = child->Attribute("active");
  if (!active || !strcasecmp(active, "true")) return true;
  if (!strcasecmp(active, "false")) return false;
  throw ConfigError();
}

const XMLElement *XmlElement::child(const std::string &name) const {
  return element ? element->FirstChildElement(name.c_str()) : nullptr;
}

// Control bytes of a quoted value written as \xNN: a message goes to the
// log and to a page, and must show a NUL rather than stop at it.
static std::string quoted_text(const std::string &text) {
  // Every byte below 0x20, and 0x7f, becomes four characters: a NUL shows as \x00 and a tab as
  // \x09. The five-byte buffer holds those four characters and the terminator. Bytes of 0x80 and
  // up pass unchanged.
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escape[5];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A rule number of 0 means a section option, which gets no rule part. For a rule the text reads
// like: section S, rule allow #2 ("note"), field host, value "x": must be a string.
std::string FieldError::describe() const {
  std::string out = "section " + section;
  if (rule > 0) {
    out += ", rule " + element + " #" + std::to_string(rule);
    if (!rule_comment.empty()) out += " (\"" + quoted_text(rule_comment) + "\")";
  }
  out += ", field " + field;
  // A secret is not repeated in logs and pages; an empty one may be named.
  out += secret && !value.empty() ? ", value hidden" : ", value \"" + quoted_text(value) + "\"";
  return out + ": " + problem;
}

// Fills only the field's own parts: name, value, secret mark and problem. Callers add the section,
// element, rule and line.
FieldError FieldError::of(const Field &f, std::string problem) {
  FieldError flaw;
  flaw.field = f.name;
  flaw.value = f.string_value;
  flaw.secret = f.secret;
  flaw.problem = std::move(problem);
  return flaw;
}

// Gives "" both for a missing child and for one without text, so callers cannot tell the two
// apart.
std::string XmlElement::string_read(const std::string &name) const {
  const XMLElement *child = element ? element->FirstChildElement(name.c_str()) : nullptr;
  const char *text = xml_text(child);
  return text ? text : "";
}

// ---- Field --------------------------------------------------------------------

static const struct {
  const char *keyword;
  int type;
} field_types[] = {
    {"INT", FIELD_INT},
    {"UINT", FIELD_UINT},
    {"BOOL", FIELD_BOOL},
    {"STRING", FIELD_STRING},
    {"STRING_SELECT_ONE", FIELD_STRING_SELECT_ONE},
    {"STRING_SELECT_MANY", FIELD_STRING_SELECT_MANY},
    {"STRING_LIST", FIELD_STRING_LIST},
    {"IP_RANGE_LIST", FIELD_IP_RANGE_LIST},
    {"PORT_RANGE_LIST", FIELD_PORT_RANGE_LIST},
    {"STRING_RANGE", FIELD_STRING_RANGE},
    {"INT_RANGE", FIELD_INT_RANGE},
    {"FILE_SIZE", FIELD_FILE_SIZE},
    {"MULTILINE_STRING", FIELD_MULTILINE_STRING},
    {"LONG_FILE_SIZE", FIELD_LONG_FILE_SIZE},
    {"DOUBLE", FIELD_DOUBLE},
};

// -1 for null or an unknown keyword; FieldVector::parse stops on a negative type.
int Field::type_get(const char *keyword) {
  if (!keyword) return -1;
  for (const auto &t : field_types)
    if (!strcmp(t.keyword, keyword)) return t.type;
  return -1;
}

// The reverse lookup, used in require_field's messages; a type the table lacks gives "UNKNOWN".
const char *Field::type_name(int type) {
  for (const auto &t : field_types)
    if (t.type == type) return t.keyword;
  return "UNKNOWN";
}

std::string Field::possible_values() const { return options.names(); }

// The phrase that follows "must be" in every value error. A type outside the switch gives an empty
// phrase.
std::string Field::nature() const {
  switch (type) {
    case FIELD_INT:
      return "an integer";
    case FIELD_UINT:
      return "a positive integer";
    case FIELD_BOOL:
      return "true or false";
    case FIELD_STRING:
      return "a string";
    case FIELD_STRING_SELECT_ONE:
      return "a string among these values : " + possible_values();
    case FIELD_STRING_SELECT_MANY:
      return "a list of strings among these values : " + possible_values();
    case FIELD_STRING_LIST:
      return "a string list";
    case FIELD_IP_RANGE_LIST:
      return "an IP range list (see manual)";
    case FIELD_PORT_RANGE_LIST:
      return "a port range list (see manual)";
    case FIELD_STRING_RANGE:
      return "a couple of strings among these values : " + possible_values();
    case FIELD_INT_RANGE: {
      // 96 bytes hold the text with two ints of any size.
      char text[96];
      snprintf(text, sizeof text, "a couple of integers between %d and %d inclusive", range_min,
               range_max);
      return text;
    }
    case FIELD_FILE_SIZE:
    case FIELD_LONG_FILE_SIZE:
      return "a file size (for example 120, 10K, 1M)";
    case FIELD_MULTILINE_STRING:
      return "a multi-line string";
    case FIELD_DOUBLE:
      return "a floating point number";
  }
  return "";
}

// Control bytes are refused with two exceptions: a tab in STRING and MULTILINE_STRING, and CR or
// LF in MULTILINE_STRING only. "a\tb" can be stored in a STRING but not in a STRING_LIST. Bytes of
// 0x80 and up, such as UTF-8, always pass.
bool Field::text_storable(const std::string &text) const {
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) continue;
    if (c == '\t' && (type == FIELD_STRING || type == FIELD_MULTILINE_STRING)) continue;
    if ((c == '\n' || c == '\r') && type == FIELD_MULTILINE_STRING) continue;
    return false;
  }
  return true;
}

// Turns string_value into the typed members for the field's type and throws ConfigError on text
// the type refuses. Field::load, the only caller here, turns that into a FieldError. The text
// itself is never changed here.
void Field::parse_value() {
  const std::string &text = string_value;
  switch (type) {
    case FIELD_INT:
      int_value = string_to_int(text);
      break;
    case FIELD_UINT:
      uint_value = string_to_uint(text);
      break;
    case FIELD_FILE_SIZE:
      uint_value = string_to_filesize(text);
      break;
    case FIELD_LONG_FILE_SIZE:
      long_value = string_to_longfilesize(text);
      break;
    case FIELD_DOUBLE:
      double_value = string_to_double(text);
      break;
    case FIELD_BOOL:
      // "true" or "false" in any case, or exactly "1" or "0"; "yes" and "TRUE " are refused.
      if (!strcasecmp(text.c_str(), "true") || text == "1")
        int_value = 1;
      else if (!strcasecmp(text.c_str(), "false") || text == "0")
        int_value = 0;
      else
        throw ConfigError();
      break;
    case FIELD_STRING:
    case FIELD_MULTILINE_STRING:
      break;
    case FIELD_STRING_SELECT_ONE: {
      // A name of the list, or its position as a number (the numeric form).
      if (text.empty()) break;
      // Empty text leaves the old selection and int_value as they were. Names are tried first, so
      // an option literally named "2" wins over position 2. With options {a,b,c}, "1" selects b
      // and "5" is refused.
      int index = options.choice_of(text);
      if (index < 0 && all_digits(text)) {
        unsigned long n = strtoul(text.c_str(), nullptr, 10);
        if (n < options.size()) index = static_cast<int>(n);
      }
      if (index < 0) throw ConfigError();
      for (size_t i = 0; i < options.size(); i++) options[i].selected = static_cast<int>(i) == index;
      int_value = index;
      break;
    }
    case FIELD_STRING_SELECT_MANY: {
      // Names of the list, or the bit set of their positions as a number.
      StringList chosen;
      // The numeric form is a bit set of positions. With fewer than 32 options, bits at or above
      // the option count are refused: with 3 options, "5" chooses a and c (mask 5), while "8" is
      // refused because 8>>3 is 1.
      unsigned int mask = 0;
      if (all_digits(text)) {
        unsigned long n = strtoul(text.c_str(), nullptr, 10);
        if (options.size() < 32 && n >> options.size()) throw ConfigError();
        mask = static_cast<unsigned int>(n);
        for (size_t i = 0; i < options.size() && i < 32; i++)
          if (mask & (1u << i)) chosen.push_back(options[i].name);
      } else {
        // Empty pieces are skipped, so "a,,c" reads like "a,c". A name at position 32 or beyond is
        // still chosen, but it has no bit in int_value.
        for (const std::string &name : StringList(text, ',')) {
          if (name.empty()) continue;
          int index = options.choice_of(name);
          if (index < 0) throw ConfigError();
          chosen.push_back(options[index].name);
          if (index < 32) mask |= 1u << index;
        }
      }
      for (size_t i = 0; i < options.size(); i++) options[i].selected = chosen.has(options[i].name);
      string_list = std::move(chosen);
      int_value = static_cast<int>(mask);
      break;
    }
    case FIELD_STRING_LIST:
      string_list = StringList(text, ',');
      break;
    case FIELD_IP_RANGE_LIST:
      ip_range_list = IpRangeList(text);
      break;
    case FIELD_PORT_RANGE_LIST:
      port_range_list = PortRangeList(text);
      break;
    case FIELD_STRING_RANGE: {
      // The first end is looked up in options and the second in options_pristine, both ignoring
      // case. An unknown name on either end throws from case_indexof. Only the first end moves the
      // selected marks.
      Couple couple(text);
      int first = options.case_indexof(couple.first());
      int second = options_pristine.case_indexof(couple.second());
      for (size_t i = 0; i < options.size(); i++) options[i].selected = static_cast<int>(i) == first;
      int_value = first;
      int_value2 = second;
      break;
    }
    case FIELD_INT_RANGE: {
      Couple couple(text);
      int first = string_to_int(couple.first());
      int second = string_to_int(couple.second());
      // Both ends must lie within range_min..range_max, which field_default took from the schema's
      // default text. The two ends are not ordered against each other.
      if (first < range_min || first > range_max || second < range_min || second > range_max)
        throw ConfigError();
      int_value = first;
      int_value2 = second;
      break;
    }
  }
}

// What a log line or message quotes of a field's value.
static const char *value_quoted(const Field &f) {
  // An empty secret is shown as it is, because there is nothing to hide.
  return f.secret && !f.string_value.empty() ? "(hidden)" : f.string_value.c_str();
}

void Field::error_log(const XmlElement &cursor) const {
  putlog(L_ERROR, "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
         cursor.section_name.c_str(), cursor.element_name.c_str(), name.c_str(), nature().c_str(), value_quoted(*this));
}

// A disabled field is left untouched. string_value and line are set before parsing, so when the
// parse fails the text is new while the typed members still hold what they held before. An
// inactive optional field keeps the new text and is not parsed at all.
void Field::load(const XmlElement &cursor) {
  if (!enabled) return;
  // A field left out of a rule keeps the schema's default.
  const XMLElement *element = cursor.child(name);
  if (!element) return;
  line = element->GetLineNum();
  string_value = cursor.string_read(name);
  if (optional) {
    active = cursor.check_active(name);
    if (!active) return;
  }
  try {
    parse_value();
  } catch (ConfigError &) {
    error_log(cursor);
    FieldError flaw = FieldError::of(*this, "must be " + nature());
    flaw.section = cursor.section_name;
    flaw.element = cursor.element_name;
    flaw.line = element->GetLineNum();
    throw flaw;
  }
}

// Writes the text, not the typed value, so what was read comes back unchanged. The active
// attribute is written only for optional fields; disabled fields are written too.
void Field::save(XMLElement *parent) const {
  XMLDocument *doc = parent->GetDocument();
  XMLElement *e = doc->NewElement(name.c_str());
  if (optional) e->SetAttribute("active", active ? "true" : "false");
  e->InsertEndChild(doc->NewText(string_value.c_str()));
  parent->InsertEndChild(e);
}

// ---- FieldVector --------------------------------------------------------------

// Default value of a freshly declared field, from its schema text.
static void field_default(Field &f, const std::string &text, const std::string &section) {
  try {
    switch (f.type) {
      case FIELD_INT:
        f.int_value = string_to_int(text);
        break;
      case FIELD_UINT:
        f.uint_value = string_to_uint(text);
        break;
      case FIELD_FILE_SIZE:
        f.uint_value = string_to_filesize(text);
        break;
      case FIELD_LONG_FILE_SIZE:
        f.long_value = string_to_longfilesize(text);
        break;
      case FIELD_BOOL:
        f.int_value = text_true(text.c_str());
        break;
      case FIELD_INT_RANGE: {
        Couple bounds(text);
        f.range_min = string_to_int(bounds.first());
        f.range_max = string_to_int(bounds.second());
        break;
      }
      default:
        break;
    }
  } catch (ConfigError &) {
    SCHEMA_CHECK(false, "section.xml: section %s: field %s: default %s is not %s", section.c_str(),
                 f.name.c_str(), text.c_str(), f.nature().c_str());
  }
}

// Value text and typed value of a choice field from its list's defaults.
static void choice_default(Field &f) {
  StringList chosen;
  int mask = 0;
  bool first = true;
  for (size_t i = 0; i < f.options.size(); i++) {
    if (!f.options[i].selected) continue;
    chosen.push_back(f.options[i].name);
    if (f.type == FIELD_STRING_SELECT_ONE && first) f.int_value = static_cast<int>(i);
    if (i < 32) mask |= 1 << i;
    first = false;
  }
  if (f.type == FIELD_STRING_SELECT_ONE) {
    f.string_value = chosen.empty() ? "" : chosen[0];
  } else if (f.type == FIELD_STRING_SELECT_MANY) {
    f.string_value = chosen.join(',');
    f.string_list = chosen;
    f.int_value = mask;
  }
}

// The <regex> mark of a field: "rule" (a condition, compiled ignoring
// case) or "substitution" (a rewrite's search), with its optional "when"
// and "rules" attributes.
static std::shared_ptr<const FieldPattern> schema_pattern(const XMLElement *regex, const Field &f,
                                                          const std::string &section) {
  // The field's type is the section's to require (require_field): a
  // mistyped one is named there.
  auto pattern = std::make_shared<FieldPattern>();
  // The kind must be exactly "rule" or "substitution", with case counting; anything else stops the
  // process. Empty pieces of the rules attribute are dropped.
  const char *kind = xml_text(regex);
  if (kind && !strcmp(kind, "rule"))
    pattern->kind = RegKind::Rule;
  else if (kind && !strcmp(kind, "substitution"))
    pattern->kind = RegKind::Substitution;
  else
    SCHEMA_CHECK(false, "section.xml: section %s: field %s: regex must be rule or substitution", section.c_str(),
                 f.name.c_str());
  if (const char *when = regex->Attribute("when")) pattern->when = when;
  if (const char *rules = regex->Attribute("rules"))
    for (const std::string &r : StringList(rules, ','))
      if (!r.empty()) pattern->rules.push_back(r);
  return pattern;
}

void FieldVector::parse(const XMLElement *list, const std::map<std::string, StringSelectVector> &selects,
                        const std::string &section) {
  int counter = 0;
  // Each field must carry n equal to its place from 0, so the schema's order is the index that
  // require_field and the section code use. A field out of place stops the process.
  for (const XMLElement *e = list->FirstChildElement(); e; e = e->NextSiblingElement(), counter++) {
    int n = -1;
    SCHEMA_CHECK(e->QueryIntAttribute("n", &n) == tinyxml2::XML_SUCCESS && n == counter,
                 "section.xml: section %s: field %s must carry n=\"%d\"", section.c_str(), e->Name(),
                 counter);
    Field f;
    f.name = e->Name();
    f.comment = schema_required_text(e, "comment", section);
    const XMLElement *value = e->FirstChildElement("value");
    SCHEMA_CHECK(value, "section.xml: section %s: field %s has no value", section.c_str(), e->Name());
    // The value element is required but may be empty; for a choice field its text names one of the
    // section's select lists.
    std::string value_text = xml_text(value) ? xml_text(value) : "";
    std::string type = schema_required_text(e, "type", section);
    f.type = Field::type_get(type.c_str());
    SCHEMA_CHECK(f.type >= 0, "section.xml: section %s: field %s has unknown type %s", section.c_str(),
                 e->Name(), type.c_str());
    f.optional = text_true(xml_text(e->FirstChildElement("optional")));
    f.secret = text_true(xml_text(e->FirstChildElement("secret")));
    // An optional field is off until a configuration or the editor turns
    // it on, so a new rule carries no condition its author did not set.
    f.active = !f.optional;
    const XMLElement *desc = e->FirstChildElement("desc");
    SCHEMA_CHECK(desc, "section.xml: section %s: field %s has no desc", section.c_str(), e->Name());
    f.desc = xml_text(desc) ? xml_text(desc) : "";
    if (const char *enabled = schema_optional_text(e, "enabled", section)) f.enabled = text_true(enabled);
    if (const XMLElement *regex = e->FirstChildElement("regex")) f.pattern = schema_pattern(regex, f, section);

    switch (f.type) {
      case FIELD_STRING:
      case FIELD_STRING_LIST:
      case FIELD_IP_RANGE_LIST:
      case FIELD_PORT_RANGE_LIST:
        f.input_size = 80;
        break;
      case FIELD_STRING_SELECT_ONE:
      case FIELD_STRING_SELECT_MANY:
      case FIELD_STRING_RANGE:
        f.input_size = 0;
        break;
      default:
        f.input_size = 20;
    }

    if (f.type == FIELD_STRING_SELECT_ONE || f.type == FIELD_STRING_SELECT_MANY ||
        f.type == FIELD_STRING_RANGE) {
      // The field takes its own copy of the named list in both options and options_pristine, and
      // its starting selection comes from the list's value marks.
      auto it = selects.find(value_text);
      if (it != selects.end()) f.options = f.options_pristine = it->second;
      choice_default(f);
    } else {
      f.string_value = value_text;
      field_default(f, value_text, section);
    }
    push_back(std::move(f));
  }
  // A pattern's switch is a BOOL of the same rule; a misspelt one would
  // leave the pattern unchecked.
  for (const Field &f : *this) {
    if (!f.pattern || f.pattern->when.empty()) continue;
    bool found = false;
    // The match is by name and by FIELD_BOOL type, so a when that names a field of another type
    // stops the process as well.
    for (const Field &other : *this) found |= other.name == f.pattern->when && other.type == FIELD_BOOL;
    SCHEMA_CHECK(found, "section.xml: section %s: field %s: regex when=\"%s\" names no BOOL field of its list",
                 section.c_str(), f.name.c_str(), f.pattern->when.c_str());
  }
}

// Field::load throws a plain ConfigError only for an active attribute that
// is neither true nor false.
static FieldError bad_active(const XmlElement &cursor, const Field &f) {
  // The value reported is the attribute's text, and the line is the element's, or 0 when the
  // element cannot be found.
  FieldError flaw;
  flaw.section = cursor.section_name;
  flaw.element = cursor.element_name;
  flaw.field = f.name;
  const XMLElement *e = cursor.child(f.name);
  const char *active = e ? e->Attribute("active") : nullptr;
  flaw.value = active ? active : "";
  flaw.problem = "its active attribute must be true or false";
  flaw.line = e ? e->GetLineNum() : 0;
  return flaw;
}

// When defaults are given (the section's options), an enabled field absent from the document is
// reset to the schema default at the same index instead of keeping its current value. Rules pass
// no defaults, since a fresh Item already holds the template's values. Without flaws, the first
// error is thrown; with flaws, every field is tried and all errors are kept.
void FieldVector::load(const XmlElement &cursor, const FieldVector *defaults, std::vector<FieldError> *flaws) {
  for (size_t i = 0; i < size(); i++) {
    Field &f = (*this)[i];
    if (defaults && i < defaults->size() && f.enabled && !cursor.child(f.name)) {
      f = (*defaults)[i];
      continue;
    }
    try {
      f.load(cursor);
    } catch (FieldError &flaw) {
      if (!flaws) throw;
      flaws->push_back(std::move(flaw));
    } catch (ConfigError &) {
      if (!flaws) throw bad_active(cursor, f);
      flaws->push_back(bad_active(cursor, f));
    }
  }
}

// Fields are written in schema order, whatever order the loaded document had.
void FieldVector::save(XMLElement *parent) const {
  for (const auto &f : *this) f.save(parent);
}

// ---- Item -----------------------------------------------------------------------

Item::Item(const Subsection &sub)
    : id(count++), section(sub.section), subsection(sub.name), fields(sub.fields) {}

// Passes no flaws list, so the first bad field throws out of the constructor.
Item::Item(const Subsection &sub, const XmlElement &cursor) : Item(sub) {
  line = cursor.element ? cursor.element->GetLineNum() : 0;
  fields.load(cursor);
}

// A copy gets a new id instead of the source's, so item_get never finds two items under one id.
Item::Item(const Item &other)
    : id(count++), section(other.section), subsection(other.subsection), fields(other.fields) {}

// Assignment also takes a new id; an assigned item is found under that new id, not under the one
// it had.
Item &Item::operator=(const Item &other) {
  if (this != &other) {
    id = count++;
    section = other.section;
    subsection = other.subsection;
    fields = other.fields;
  }
  return *this;
}

bool field_secret(const Field &f) { return f.secret; }

// Both patterns null matches everything. Otherwise a single field must satisfy both given
// patterns, with reg_exec returning 0 counted as a match. With a name pattern "host" and a value
// pattern "x", fields host=y and path=x do not match.
bool Item::match(const REGEX *name_pattern, const REGEX *value_pattern) const {
  if (!name_pattern && !value_pattern) return true;
  for (const auto &f : fields) {
    if (name_pattern && reg_exec(name_pattern, f.name.c_str()) != 0) continue;
    // A search must not tell a secret, character by character.
    if (value_pattern && (f.secret || reg_exec(value_pattern, f.string_value.c_str()) != 0)) continue;
    return true;
  }
  return false;
}

// ---- Section -------------------------------------------------------------------

SectionLock::SectionLock(Section *section, LockMode mode) : section_(section) {
  if (mode == LockMode::Write)
    section_->write_lock();
  else
    section_->read_lock();
}

SectionLock::~SectionLock() { section_->unlock(); }

// The section enters Section::map before the schema is checked. Each SCHEMA_CHECK below ends the
// process on a broken schema, so a section that exists was read in full.
Section::Section(const std::string &section_name, int kind) : lock_kind(kind), name(section_name) {
  pthread_mutex_init(&mutex, nullptr);
  map[name] = this;
  putlog(L_DEBUG, "Validating Section: %s", name.c_str());

  SCHEMA_CHECK(sectionxml, "section.xml: no schema loaded for section %s", name.c_str());
  const XMLElement *root = sectionxml->FirstChildElement("section");
  SCHEMA_CHECK(root, "section.xml: root element section is missing");
  const XMLElement *sec = root->FirstChildElement(name.c_str());
  SCHEMA_CHECK(sec, "section.xml: section %s is missing", name.c_str());

  comment = schema_required_text(sec, "comment", name);
  desc = schema_required_text(sec, "desc", name);
  // available starts as whatever the class gives it and changes only when the schema has an
  // enabled element.
  if (const char *enabled = schema_optional_text(sec, "enabled", name)) available = text_true(enabled);

  std::map<std::string, StringSelectVector> selects;
  if (const XMLElement *select = sec->FirstChildElement("select")) {
    // Each child of select is a named list, and each child of that list is one choice, named by
    // its element name. A choice's value mark "true" selects it by default, and a missing label
    // falls back to the name.
    for (const XMLElement *list = select->FirstChildElement(); list; list = list->NextSiblingElement()) {
      StringSelectVector choices;
      for (const XMLElement *c = list->FirstChildElement(); c; c = c->NextSiblingElement()) {
        StringSelect choice;
        choice.name = c->Name();
        const char *label = schema_optional_text(c, "comment", name);
        choice.comment = label ? label : choice.name;
        choice.selected = text_true(schema_optional_text(c, "value", name));
        const char *help = xml_text(c->FirstChildElement("desc"));
        choice.desc = help ? help : "";
        choices.push_back(std::move(choice));
      }
      selects[list->Name()] = std::move(choices);
    }
  }

  const XMLElement *global = sec->FirstChildElement("global");
  SCHEMA_CHECK(global, "section.xml: section %s has no global", name.c_str());
  fields.parse(global, selects, name);
  // A snapshot of the schema defaults taken before any configuration: FieldVector::load resets
  // options missing from a document to these values.
  defaults = fields;

  std::map<std::string, FieldVector> templates;
  // Templates are known only by name here; a subsection takes a copy of the fields of the template
  // it names.
  if (const XMLElement *tmpl = sec->FirstChildElement("template")) {
    for (const XMLElement *t = tmpl->FirstChildElement(); t; t = t->NextSiblingElement()) {
      FieldVector fv;
      fv.parse(t, selects, name);
      templates[t->Name()] = std::move(fv);
    }
  }

  if (const XMLElement *subs = sec->FirstChildElement("subsection")) {
    for (const XMLElement *s = subs->FirstChildElement(); s; s = s->NextSiblingElement()) {
      Subsection sub;
      sub.section = name;
      sub.name = s->Name();
      sub.comment = schema_required_text(s, "comment", name);
      std::string template_name = schema_required_text(s, "template", name);
      sub.desc = schema_required_text(s, "desc", name);
      if (const char *enabled = schema_optional_text(s, "enabled", name)) sub.enabled = text_true(enabled);
      auto it = templates.find(template_name);
      if (it != templates.end()) sub.fields = it->second;
      subsections.push_back(std::move(sub));
    }
  }
}

// The name check keeps the entry when another section of the same name has replaced this one in
// the map since.
Section::~Section() {
  auto it = map.find(name);
  if (it != map.end() && it->second == this) map.erase(it);
  pthread_mutex_destroy(&mutex);
}

// A fiber never sleeps its carrier on a section lock: the holder may be a
// fiber of the same carrier, suspended in a wait (an authentication, a
// page being sent), that could then never resume to release it (and to the
// rwlock the two are one thread, so a read under a write is refused rather
// than waited for). It tries, and naps between tries so the holder can run.
static constexpr long FIBER_LOCK_NAP_MS = 1;

// attempt returns 0 on success. There is no limit on the tries: it naps until the holder lets go.
template <class Try>
static void fiber_lock(Try attempt) {
  while (attempt() != 0) fiber_sleep_ms(FIBER_LOCK_NAP_MS);
}

// A reader's shard: threads are spread over the shards as they first take
// one (a fiber's is its carrier's, so it locks and unlocks the same shard).
static int reader_shard(int shards) {
  // The counter is shared by every section, so a thread has the same index in all of them. With 4
  // shards, threads get 0, 1, 2, 3, 0 in the order of their first lock.
  static std::atomic<unsigned> next{0};
  thread_local int mine = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed));
  return mine % shards;
}

static const void *this_thread() {
  // The address of a thread_local byte is distinct for each live thread; it serves only as an
  // identity for writer and is never read through.
  static thread_local char tag;
  return &tag;
}

bool Section::LockShard::try_read() {
  // A non-negative state counts the readers. When the weak exchange fails, v is reloaded, so the
  // loop retries with the fresh count and gives up once the state goes negative.
  int v = state.load(std::memory_order_relaxed);
  while (v >= 0)
    if (state.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  return false;
}

bool Section::LockShard::try_write() {
  // Succeeds only from 0, with no reader and no writer; it never waits.
  int idle = 0;
  return state.compare_exchange_strong(idle, WRITING, std::memory_order_acquire, std::memory_order_relaxed);
}

// A waiting writer is counted before it looks at the readers, and the last
// reader looks for waiting writers after leaving (both sequentially
// consistent), so one of the two always sees the other; the sleep itself
// returns at once when the count moved in between.
void Section::LockShard::write() {
  // The fast path takes no part in the waiting count, so an uncontended writer never makes readers
  // notify.
  if (try_write()) return;
  writers_waiting.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    int v = state.load(std::memory_order_seq_cst);
    if (v == 0) {
      if (try_write()) break;
      continue;
    }
    // wait returns as soon as state differs from v, so a count that changed since the load costs
    // one more turn of the loop, not a lost wake-up.
    state.wait(v, std::memory_order_seq_cst);
  }
  writers_waiting.fetch_sub(1, std::memory_order_relaxed);
}

void Section::LockShard::read_unlock() {
  // Only the reader that brings the count from 1 to 0 can free a writer, and it notifies only when
  // one is counted as waiting.
  if (state.fetch_sub(1, std::memory_order_seq_cst) == 1 && writers_waiting.load(std::memory_order_seq_cst))
    state.notify_all();
}

void Section::LockShard::write_unlock() {
  // Storing 0 frees both readers blocked on WRITING and writers waiting for 0, hence notify_all.
  state.store(0, std::memory_order_seq_cst);
  state.notify_all();  // readers and writers asleep on it; writes are rare
}

void Section::unlock_shards(int count) {
  // Releases shards 0 to count-1 in reverse order; try_write_all passes the number it had taken
  // when it failed.
  for (int i = count - 1; i >= 0; i--) shards[i].write_unlock();
}

// Every shard or none: a fiber never naps holding part of a write lock.
int Section::try_write_all() {
  // If shard 2 is busy, shards 0 and 1 are released again and EBUSY is returned, so the fiber naps
  // holding none.
  for (int i = 0; i < LOCK_SHARDS; i++) {
    if (!shards[i].try_write()) {
      unlock_shards(i);
      return EBUSY;
    }
  }
  return 0;
}

// A mutex section has one kind of lock; the others read or write.
void Section::take_lock(bool write) {
  // lock_kind 1 uses the mutex for both reads and writes. Otherwise a reader takes only its own
  // shard, so readers on different shards never touch the same atomic.
  if (lock_kind != 1 && !write) {
    LockShard &shard = shards[reader_shard(LOCK_SHARDS)];
    if (shard.try_read()) return;  // the usual case: no writer
    if (in_fiber()) {
      fiber_lock([&shard] { return shard.try_read() ? 0 : EBUSY; });
      return;
    }
    // A thread reading under its own write lock goes on without a read
    // lock, as it always has; waiting would never end.
    if (writer.load(std::memory_order_acquire) == this_thread()) return;
    while (!shard.try_read()) shard.state.wait(LockShard::WRITING, std::memory_order_acquire);
    return;
  }
  bool fiber = in_fiber();
  if (lock_kind == 1) {
    if (fiber)
      fiber_lock([this] { return pthread_mutex_trylock(&mutex); });
    else
      pthread_mutex_lock(&mutex);
  } else {
    if (fiber) {
      fiber_lock([this] { return try_write_all(); });
    } else {
      // Every thread writer takes the shards in index order 0 to N-1, like try_write_all, so two
      // writers never each hold a shard the other waits for.
      for (LockShard &shard : shards) shard.write();
    }
    // Set only once every shard is held, and unlock() clears it before releasing any; reader
    // unlocks rely on it being null.
    writer.store(this_thread(), std::memory_order_release);
  }
}

void Section::read_lock() { take_lock(false); }

void Section::write_lock() { take_lock(true); }

void Section::unlock() {
  if (lock_kind == 1) {
    pthread_mutex_unlock(&mutex);
  } else if (writer.load(std::memory_order_relaxed)) {
    // While the write lock is held no reader holds a shard: this is the
    // writer letting go.
    writer.store(nullptr, std::memory_order_relaxed);
    unlock_shards(LOCK_SHARDS);
  } else {
    // The same shard as at locking, because reader_shard keeps one index per thread.
    shards[reader_shard(LOCK_SHARDS)].read_unlock();
  }
}

void Section::mutex_lock() {
  // Only a mutex section has a mutex to wait on; the cond_wait functions assert the same.
  KV_ASSERT(lock_kind == 1);
  if (in_fiber())
    fiber_lock([this] { return pthread_mutex_trylock(&mutex); });
  else
    pthread_mutex_lock(&mutex);
}

// What a fiber waits for is often done by another fiber of its carrier,
// which cannot run while the carrier sleeps on the condition: a fiber
// leaves the lock, lets the others run for a moment and returns as from a
// spurious wake-up, which every caller's loop already expects.
static constexpr long FIBER_COND_NAP_MS = 2;

// The condition itself is never waited on, so a signal sent during the nap is not kept. The caller
// finds the change by testing its predicate again after the mutex is retaken.
void Section::fiber_cond_nap() {
  pthread_mutex_unlock(&mutex);
  fiber_sleep_ms(FIBER_COND_NAP_MS);
  mutex_lock();
}

// On a fiber it returns 0 after one nap whatever happened, and the caller's loop decides whether
// to wait again.
int Section::cond_wait(pthread_cond_t *condition) {
  KV_ASSERT(lock_kind == 1);
  if (in_fiber()) {
    fiber_cond_nap();
    return 0;
  }
  return pthread_cond_wait(condition, &mutex);
}

int Section::cond_timedwait(pthread_cond_t *condition, const struct timespec *deadline) {
  KV_ASSERT(lock_kind == 1);
  if (in_fiber()) {
    fiber_cond_nap();
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);  // the conditions' default clock
    // After the nap, ETIMEDOUT once the realtime clock has reached the deadline: with a deadline
    // of 10.5 s and a time of 10.6 s it times out; at 10.4 s it returns 0 and the caller waits
    // again.
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec)
               ? ETIMEDOUT
               : 0;
  }
  return pthread_cond_timedwait(condition, &mutex, deadline);
}

// Reads under the section's read lock, so the value is never one a commit holding the write lock
// is halfway through changing.
int Section::atomic_read(const int *value) {
  SectionLock g(this, LockMode::Read);
  return *value;
}

unsigned int Section::atomic_read(const unsigned int *value) {
  SectionLock g(this, LockMode::Read);
  return *value;
}

long Section::atomic_read(const long *value) {
  SectionLock g(this, LockMode::Read);
  return *value;
}

unsigned long Section::atomic_read(const unsigned long *value) {
  SectionLock g(this, LockMode::Read);
  return *value;
}

// Returns a copy taken under the read lock.
std::string Section::name_get() {
  SectionLock g(this, LockMode::Read);
  return name;
}

std::string Section::comment_get() {
  SectionLock g(this, LockMode::Read);
  return comment;
}

bool Section::is_enabled() {
  SectionLock g(this, LockMode::Read);
  return available;
}

// Searches every subsection in order for the id and throws ConfigError when no item has it. It
// takes no lock itself.
ItemIterator Section::item_iterator_get(int id) {
  for (auto &sub : subsections)
    for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
      if (it->id == id) return ItemIterator{&sub, it};
  throw ConfigError();
}

// The same search, giving null instead of the throw.
Item *Section::item_get(int id) {
  try {
    return &*item_iterator_get(id).item;
  } catch (ConfigError &) {
    return nullptr;
  }
}

// Null when no subsection has that name.
Subsection *Section::subsection_get(const std::string &sub_name) {
  for (auto &sub : subsections)
    if (sub.name == sub_name) return &sub;
  return nullptr;
}

// A name is matched exactly, case included.
static bool declares(const FieldVector &fields, const char *name) {
  for (const auto &f : fields)
    if (f.name == name) return true;
  return false;
}

// An element the schema does not know is a mistake (a misspelt option would
// otherwise be ignored, a misspelt rule field would leave the rule matching
// everything): refused with its place.
static FieldError unknown_element(const std::string &section, const XMLElement *e, const XMLElement *rule,
                                  int position, const char *problem) {
  // position counts rules of one kind from 1; a null rule means a section option, which carries no
  // rule part.
  FieldError flaw;
  flaw.section = section;
  if (rule) {
    flaw.element = rule->Name();
    flaw.rule = position;
    const char *comment = xml_text(rule->FirstChildElement("comment"));
    flaw.rule_comment = comment ? comment : "";
  }
  flaw.field = e->Name();
  const char *text = xml_text(e);
  flaw.value = text ? text : "";
  flaw.problem = problem;
  flaw.line = e->GetLineNum();
  return flaw;
}

// An option that the global fields declare passes. An element named after a subsection is a rule,
// and each of its children must be a field of that subsection's template. Anything else is
// refused. With a null flaws list the first refusal is thrown; otherwise every one is gathered.
void Section::check_names(const XMLElement *element, std::vector<FieldError> *flaws) const {
  auto refuse = [flaws](FieldError flaw) {
    if (!flaws) throw flaw;
    flaws->push_back(std::move(flaw));
  };
  std::map<std::string, int> positions;
  for (const XMLElement *e = element->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (declares(fields, e->Name())) continue;
    const Subsection *sub = nullptr;
    for (const auto &s : subsections)
      if (s.name == e->Name()) sub = &s;
    if (!sub) {
      refuse(unknown_element(name, e, nullptr, 0, "is not an option or a rule of this section"));
      continue;
    }
    // Rules are counted per kind, so the third allow element is #3 even with deny rules in
    // between, the same count stage uses.
    int position = ++positions[sub->name];
    for (const XMLElement *f = e->FirstChildElement(); f; f = f->NextSiblingElement())
      if (!declares(sub->fields, f->Name()))
        refuse(unknown_element(name, f, e, position, "is not a field of this rule"));
  }
}

// Whether a pattern field holds a pattern in this rule: its kind of rule is
// one it is a pattern in, and the field it depends on is on.
static bool holds_pattern(const Field &f, const FieldVector &rule, const std::string &subsection) {
  // A pattern is checked only in an enabled, active, non-empty field, in a rule of a kind its
  // rules list names (an empty list means every kind). It is checked only while its when field is
  // non-zero. A when that names no field of the rule counts as on.
  if (!f.pattern || !f.enabled || (f.optional && !f.active) || f.string_value.empty()) return false;
  const FieldPattern &p = *f.pattern;
  if (!p.rules.empty() && std::find(p.rules.begin(), p.rules.end(), subsection) == p.rules.end()) return false;
  if (p.when.empty()) return true;
  for (const Field &other : rule)
    if (other.name == p.when) return other.int_value != 0;
  return true;
}

// The flaws of the pattern fields of one rule (position from 1) or of the
// options (position 0).
static void check_rule_patterns(const std::string &section, const std::string &subsection, int position,
                                const FieldVector &rule, int rule_line, std::vector<FieldError> *flaws) {
  for (const Field &f : rule) {
    if (!holds_pattern(f, rule, subsection)) continue;
    RegCompileError error;
    // reg_check compiles the text as the kind of pattern the schema gives; on failure error holds
    // the message and the offset used below.
    if (reg_check(f.string_value, f.pattern->kind, &error)) continue;
    FieldError flaw = FieldError::of(f, "is not a valid regular expression: " + error.message + " at offset " +
                                            std::to_string(error.offset));
    flaw.section = section;
    if (position > 0) {
      flaw.element = subsection;
      flaw.rule = position;
      for (const Field &c : rule)
        if (c.name == "comment") flaw.rule_comment = c.string_value;
    }
    // The field's own line when it was read from the document, otherwise the rule's line.
    flaw.line = f.line ? f.line : rule_line;
    flaws->push_back(std::move(flaw));
  }
}

void Section::check_patterns(const SectionLoad &staged, std::vector<FieldError> *flaws) const {
  // The options come first with position 0, then each subsection's staged rules, matched to
  // subsections by index.
  check_rule_patterns(name, "", 0, staged.fields, 0, flaws);
  for (size_t i = 0; i < subsections.size() && i < staged.items.size(); i++) {
    int position = 0;
    for (const Item &item : staged.items[i])
      check_rule_patterns(name, subsections[i].name, ++position, item.fields, item.line, flaws);
  }
}

void Section::check_staged(const SectionLoad &staged, std::vector<FieldError> *flaws) {
  check_patterns(staged, flaws);
  try {
    // validate is the section's own check of the staged values; one FieldError at most comes from
    // it, and it is named after this section when it carries no section.
    validate(staged);
  } catch (FieldError &flaw) {
    if (flaw.section.empty()) flaw.section = name;
    flaws->push_back(std::move(flaw));
  }
}

// Nothing is committed here. A section absent from the document gives false and leaves out
// untouched apart from nothing read, so callers decide what absence means. Current options are
// copied under the read lock, and rules are built fresh from the templates, never from the current
// items.
bool Section::stage(XMLDocument *doc, bool overwrite, SectionLoad &out, std::vector<FieldError> *flaws) {
  XmlElement cursor(doc, name);
  if (!cursor.element) return false;
  // Every problem of the section is gathered, so that a check names them
  // all; a caller that wants only one gets the first.
  std::vector<FieldError> found;
  check_names(cursor.element, &found);
  out.overwrite = overwrite;
  {
    SectionLock g(this, LockMode::Read);
    out.fields = fields;
  }
  out.fields.load(cursor, &defaults, &found);
  // Templates and subsection names never change after construction, so the
  // rules are read without the lock.
  out.items.clear();
  for (const auto &sub : subsections) {
    std::vector<Item> list;
    int position = 0;
    for (XmlElement rule(doc, name, sub.name); rule.element; rule.next()) {
      position++;
      Item item(sub);
      item.line = rule.element->GetLineNum();
      std::vector<FieldError> rule_flaws;
      // Every field error of a rule is kept, then given the rule's kind, position, comment and,
      // when it has none, the rule's line.
      item.fields.load(rule, nullptr, &rule_flaws);
      for (FieldError &flaw : rule_flaws) {
        flaw.element = sub.name;
        flaw.rule = position;
        flaw.rule_comment = rule.string_read("comment");
        if (!flaw.line) flaw.line = item.line;
        found.push_back(std::move(flaw));
      }
      list.push_back(std::move(item));
    }
    out.items.push_back(std::move(list));
  }
  // A field that did not parse kept its old value: checking how the
  // options fit together would judge values the file does not hold.
  if (found.empty())
    check_staged(out, &found);
  else
    check_patterns(out, &found);
  // A section's own checks name an option by its field: find its line.
  for (FieldError &flaw : found)
    if (!flaw.line && !flaw.rule && !flaw.field.empty())
      if (const XMLElement *e = cursor.element->FirstChildElement(flaw.field.c_str())) flaw.line = e->GetLineNum();
  // With a null flaws list only the first problem found is thrown, so load fails on names before
  // values, and on values before patterns.
  if (flaws) {
    for (FieldError &flaw : found) flaws->push_back(std::move(flaw));
  } else if (!found.empty()) {
    throw found.front();
  }
  return true;
}

// For a section's validate: logs the bad option and throws a FieldError that names the section.
// The line is left for stage to find from the field name.
void Section::refuse_option(const Field &field, const char *nature) {
  putlog(L_ERROR, "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
         name.c_str(), "", field.name.c_str(), nature, value_quoted(field));
  FieldError flaw = FieldError::of(field, std::string("must be ") + nature);
  flaw.section = name;
  throw flaw;
}

// overwrite clears each subsection's rules before the staged ones are added; without it they are
// appended. update() runs while the write lock is still held.
void Section::commit(SectionLoad &&staged) {
  SectionLock g(this, LockMode::Write);
  fields = std::move(staged.fields);
  for (size_t i = 0; i < subsections.size() && i < staged.items.size(); i++) {
    auto &items = subsections[i].items;
    if (staged.overwrite) items.clear();
    for (auto &item : staged.items[i]) items.push_back(std::move(item));
  }
  update();
}

// Without a flaws list, stage throws the first FieldError; a missing section throws ConfigError.
// Either way commit is not reached and the section is unchanged.
void Section::load(XMLDocument *doc, bool overwrite) {
  SectionLoad staged;
  if (!stage(doc, overwrite, staged)) throw ConfigError();
  commit(std::move(staged));
}

// A missing section element is added at the end of the root. DeleteChildren drops everything the
// element held, including what the schema does not know. Rules are written grouped by subsection
// in schema order, whatever order the loaded document had.
void Section::save(XMLDocument *doc) {
  SectionLock g(this, LockMode::Read);
  XMLElement *root = doc->FirstChildElement("korvane");
  KV_ASSERT(root);
  XMLElement *e = root->FirstChildElement(name.c_str());
  if (!e) {
    e = doc->NewElement(name.c_str());
    root->InsertEndChild(e);
  }
  e->DeleteChildren();
  fields.save(e);
  for (const auto &sub : subsections) {
    for (const auto &item : sub.items) {
      XMLElement *rule = doc->NewElement(sub.name.c_str());
      item.fields.save(rule);
      e->InsertEndChild(rule);
    }
  }
}

// A negative subsection means the global options. A position out of range, or a type outside
// types, stops the process; the message lists the accepted types, e.g. "INT or UINT".
void Section::require_field(int subsection, int position, std::initializer_list<int> types) {
  const FieldVector *list = &fields;
  std::string where = "global";
  if (subsection >= 0) {
    SCHEMA_CHECK(static_cast<size_t>(subsection) < subsections.size(),
                 "section.xml: section %s: subsection %d is missing", name.c_str(), subsection);
    list = &subsections[subsection].fields;
    where = "subsection " + subsections[subsection].name;
  }
  SCHEMA_CHECK(position >= 0 && static_cast<size_t>(position) < list->size(),
               "section.xml: section %s: %s field %d is missing", name.c_str(), where.c_str(), position);
  int type = (*list)[position].type;
  bool ok = false;
  std::string expected;
  for (int t : types) {
    if (t == type) ok = true;
    if (!expected.empty()) expected += " or ";
    expected += Field::type_name(t);
  }
  SCHEMA_CHECK(ok, "section.xml: section %s: %s field %d (%s) is %s, expected %s", name.c_str(),
               where.c_str(), position, (*list)[position].name.c_str(), Field::type_name(type),
               expected.c_str());
}

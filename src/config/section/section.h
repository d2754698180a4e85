// The configuration model. The section schema document declares each
// section's options, rule lists and typed fields; the configuration document
// holds their values. Concrete sections derive from Section, read their
// fields by position and rebuild typed rules in update().
#pragma once

#include <pthread.h>
#include <time.h>
#include <tinyxml2.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <memory>

#include "base/regexp/regexp.h"
#include "config/xml/xml.h"

// Field type codes; the schema names them by keyword (9 is not assigned).
enum : int {
  FIELD_INT = 0,
  FIELD_UINT = 1,
  FIELD_BOOL = 2,
  FIELD_STRING = 3,
  FIELD_STRING_SELECT_ONE = 4,
  FIELD_STRING_SELECT_MANY = 5,
  FIELD_STRING_LIST = 6,
  FIELD_IP_RANGE_LIST = 7,
  FIELD_PORT_RANGE_LIST = 8,
  FIELD_STRING_RANGE = 10,
  FIELD_INT_RANGE = 11,
  FIELD_FILE_SIZE = 12,
  FIELD_MULTILINE_STRING = 13,
  FIELD_LONG_FILE_SIZE = 14,
  FIELD_DOUBLE = 15,
};

// One choice of a closed list.
struct StringSelect {
  std::string name;     // the value written in the configuration
  std::string comment;  // label
  std::string desc;
  bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
 public:
  // Position of the first choice named text, ignoring case; ConfigError when
  // there is none.
  int case_indexof(const std::string &text) const;
  // Position of the choice named text: the exact name first, then ignoring
  // case; -1 when there is none.
  int choice_of(const std::string &text) const;
  // The choice names joined by ",".
  std::string names() const;
};

// A cursor over the configuration document: the section element itself
// (element name empty), or the rule elements of one name inside it.
class XmlElement {
 public:
  tinyxml2::XMLElement *element = nullptr;
  std::string section_name;
  std::string element_name;

  // The section element; null when the document has none.
  XmlElement(tinyxml2::XMLDocument *document, const std::string &section);
  // The first child of the section element named name.
  XmlElement(tinyxml2::XMLDocument *document, const std::string &section, const std::string &name);

  // Next sibling with the same name.
  void next();
  // The child's active attribute: absent or "true" is true, "false" is false
  // (ignoring case); ConfigError for a missing child or any other text.
  bool check_active(const std::string &field) const;
  // Text of the child, empty when missing.
  std::string string_read(const std::string &name) const;
  // The child of that name, or null.
  const tinyxml2::XMLElement *child(const std::string &name) const;
};

// The child of the korvane root with that name; ConfigError when missing.
// A document without the root is an assertion failure.
tinyxml2::XMLElement *section_select(tinyxml2::XMLDocument *document, const std::string &name);

// Text of an element's first child node; null when it has none.
const char *xml_text(const tinyxml2::XMLElement *element);

class Field;

// A field that could not be loaded: a value that does not parse as its type
// (the "flawed XML file" line has been logged), an option or rule field the
// schema does not know, or an active attribute that is wrong. The members
// name the place.
class FieldError : public ConfigError {
 public:
  std::string section, element, field, value;
  bool secret = false;  // the value is not quoted
  std::string problem;  // what is wrong, in words
  int line = 0;         // of the element in the document; 0 when unknown
  int rule = 0;         // position of the rule among its kind (from 1); 0 for an option
  std::string rule_comment;
  const char *what() const noexcept override { return "configuration field error"; }
  // The field's name and value (a secret's not quoted) with the problem.
  static FieldError of(const Field &field, std::string problem);
  // "section S[, rule R #N ("comment")], field F, value "V": problem".
  std::string describe() const;
};

// A field whose value is a regular expression (the schema's <regex>
// element): how the section compiles it, and when the value is one. A
// configuration load and the editor compile it before it goes live.
struct FieldPattern {
  RegKind kind = RegKind::Rule;
  // A BOOL field of the same rule that must be on (attribute "when"):
  // otherwise the value is plain text. Empty: always a pattern.
  std::string when;
  // The rule kinds (subsections) in which it is a pattern (attribute
  // "rules", separated by ","). Empty: all.
  std::vector<std::string> rules;
};

class Field {
 public:
  bool enabled = true;
  std::string name;
  int type = FIELD_STRING;
  std::string comment;  // label
  std::string desc;     // help text
  int input_size = 20;
  int range_min = 0, range_max = 0;  // bounds of INT_RANGE
  bool optional = false;
  bool active = true;
  // The schema marks it secret: kept and saved, never shown, searched or
  // quoted in a message.
  bool secret = false;
  int int_value = 0;   // INT, BOOL, SELECT_ONE index, SELECT_MANY mask, first of ranges
  int int_value2 = 0;  // second of ranges
  unsigned int uint_value = 0;  // UINT, FILE_SIZE
  uint64_t long_value = 0;      // LONG_FILE_SIZE
  std::string string_value;     // the value text as written; what is saved
  StringList string_list;       // STRING_LIST, names chosen in SELECT_MANY
  IpRangeList ip_range_list;
  PortRangeList port_range_list;
  StringSelectVector options;           // choices with current selected flags
  StringSelectVector options_pristine;  // as the schema declares them
  double double_value = 0;
  // Set for a field that holds a regular expression; shared by every copy.
  std::shared_ptr<const FieldPattern> pattern;
  int line = 0;  // of its element in the document it was read from; 0 when not read from one

  // Type code of a schema keyword, -1 when unknown.
  static int type_get(const char *keyword);
  static const char *type_name(int type);

  // Reads this field from the child of the cursor's element named as the
  // field; a missing child leaves the field as it is. ConfigError from
  // check_active propagates; a value that does not parse is logged and
  // raised as FieldError.
  void load(const XmlElement &cursor);
  // Parses the value text into the typed value (ConfigError on a flaw).
  void parse_value();
  // Appends this field's element to parent.
  void save(tinyxml2::XMLElement *parent) const;
  // Logs the "flawed XML file" line for the value text.
  void error_log(const XmlElement &cursor) const;
  // What the value must be, in words.
  std::string nature() const;
  // Whether a value text holds only bytes this field's type may store: no
  // control characters, but for TAB in free text and line ends in
  // multi-line text. Values from a form are checked with it, since a byte
  // the document cannot carry would be lost or cut when it is saved.
  bool text_storable(const std::string &text) const;
  std::string possible_values() const;
};

class FieldVector : public std::vector<Field> {
 public:
  // Builds fields from a schema field list; choice fields take their lists
  // from selects. Schema errors are assertion failures.
  void parse(const tinyxml2::XMLElement *list, const std::map<std::string, StringSelectVector> &selects,
             const std::string &section);
  // Loads every field; any failure is raised as FieldError, or with flaws
  // given added there while the other fields go on loading. A field left
  // out keeps what it has (a new rule's default), or with defaults takes
  // the schema's default (a section's options).
  void load(const XmlElement &cursor, const FieldVector *defaults = nullptr,
            std::vector<FieldError> *flaws = nullptr);
  void save(tinyxml2::XMLElement *parent) const;
};

class Subsection;
class Section;

// Rule selection by profile and user group: true when want is empty; false
// when have is empty; otherwise the first entry of want whose name (after a
// leading "!") is in have decides, true for a plain entry, false for a
// negated one; when none is in have, true exactly when want holds a negated
// entry.
bool profile_find(const StringList &have, const StringList &want);

// One configured rule. Every construction and every copy takes a new id
// from the process-wide counter; a move keeps it.
class Item {
 public:
  static std::atomic<int> count;

  int id;
  std::string section;
  std::string subsection;
  FieldVector fields;
  int line = 0;  // of its element in the document it was read from; 0 when made otherwise

  // A new rule with the subsection's defaults.
  explicit Item(const Subsection &sub);
  // A rule read from the cursor's element. A field whose element is missing
  // keeps its default; FieldError propagates.
  Item(const Subsection &sub, const XmlElement &cursor);
  Item(const Item &other);
  Item &operator=(const Item &other);
  Item(Item &&other) noexcept = default;
  Item &operator=(Item &&other) noexcept = default;

  int id_get() const { return id; }
  // True when some field's name matches name_pattern and its value text
  // matches value_pattern; a null pattern matches everything.
  bool match(const REGEX *name_pattern, const REGEX *value_pattern) const;
};

class Subsection {
 public:
  bool enabled = true;
  std::string section;
  std::string name;
  std::string comment;
  std::string desc;
  std::vector<Item> items;
  FieldVector fields;  // template of new items
};

enum class LockMode { Read, Write };

// Holds a section's lock for a scope.
class SectionLock {
 public:
  SectionLock(Section *section, LockMode mode);
  ~SectionLock();
  SectionLock(const SectionLock &) = delete;
  SectionLock &operator=(const SectionLock &) = delete;

 private:
  Section *section_;
};

// What a load read from a document for one section, not yet applied.
struct SectionLoad {
  bool overwrite = true;
  FieldVector fields;
  std::vector<std::vector<Item>> items;  // per subsection, in schema order
};

// Where an item is: its subsection and its position there.
struct ItemIterator {
  Subsection *subsection;
  std::vector<Item>::iterator item;
};

class Section {
 public:
  // Registry of sections by name; loads and saves walk it in name order.
  static std::map<std::string, Section *> map;

  // Registers the section and reads its schema from sectionxml. lock_kind 1
  // gives a mutex usable with condition variables instead of a rwlock.
  Section(const std::string &name, int lock_kind = 0);
  Section(const Section &) = delete;
  Section &operator=(const Section &) = delete;
  // Rebuilds the derived section's typed data; called with the write lock.
  virtual void update() = 0;
  // Work that follows an update but is too slow for the write lock (reading
  // list files): called after update once the write lock is released, by
  // loads and editor changes with documentlock held, so two never overlap.
  // It prepares its data unlocked and swaps it in under a brief write lock.
  virtual void refresh() {}
  virtual ~Section();

  // Lock order, everywhere: documentlock (configdoc.h) before any section
  // lock, never the other way round. Loads, saves, the HUP reload and editor
  // changes take documentlock first; a thread holding a section lock never
  // waits for documentlock. SectionLock releases on every path.
  void read_lock();
  void write_lock();
  void unlock();
  // Lock kind 1 only.
  void mutex_lock();
  int cond_wait(pthread_cond_t *condition);
  int cond_timedwait(pthread_cond_t *condition, const struct timespec *deadline);

  int atomic_read(const int *value);
  unsigned int atomic_read(const unsigned int *value);
  long atomic_read(const long *value);
  unsigned long atomic_read(const unsigned long *value);

  std::string name_get();
  std::string comment_get();
  bool is_enabled();

  // Callers hold the lock for these three.
  // The item with that id in any subsection; ConfigError when none has it.
  ItemIterator item_iterator_get(int id);
  // The item with that id, or null.
  Item *item_get(int id);
  Subsection *subsection_get(const std::string &name);

  // Loads from document: the section's options, then its rules, replacing
  // (overwrite) or appending to the existing ones, then update(). Nothing
  // changes when it throws: ConfigError for a
  // missing section element, FieldError for an option that cannot be read or
  // any value that does not parse.
  void load(tinyxml2::XMLDocument *document, bool overwrite);
  // First half of load: reads the document without touching the running
  // section. False when the document has no element for this section.
  // Without flaws the first problem is thrown as FieldError; with flaws
  // every problem found is added there (the staged load must then not be
  // committed).
  bool stage(tinyxml2::XMLDocument *document, bool overwrite, SectionLoad &out,
             std::vector<FieldError> *flaws = nullptr);
  // Second half: applies a staged load under the write lock and updates.
  void commit(SectionLoad &&staged);
  // Rewrites this section's element of document (created when missing).
  void save(tinyxml2::XMLDocument *document);

  // Start-up check that the schema gives this section what its code reads:
  // the field at position of the global list (subsection -1) or of the
  // template of the subsection with that index must exist with one of the
  // types. A mismatch is logged naming section and position and ends the
  // process.
  void require_field(int subsection, int position, std::initializer_list<int> types);

  // Checks what a staged load would apply beyond each field's own type
  // (through check_staged). Throws FieldError.
  virtual void validate(const SectionLoad &staged) {}
  // Every check of a staged load beyond each field's parse, as loads and
  // the editor make it: each pattern field compiles (every failure is added
  // to flaws), then the section's validate (its flaw is added).
  void check_staged(const SectionLoad &staged, std::vector<FieldError> *flaws);
  // Adds a flaw for each pattern field of the staged options and rules
  // that does not compile, naming the rule and PCRE2's message.
  void check_patterns(const SectionLoad &staged, std::vector<FieldError> *flaws) const;
  // Refuses each child of the section element, or of one of its rules, that
  // the schema does not declare: thrown as FieldError, or with flaws given
  // every one added there.
  void check_names(const tinyxml2::XMLElement *element, std::vector<FieldError> *flaws = nullptr) const;

 protected:
  // Logs the "flawed XML file" line for an option and throws FieldError.
  [[noreturn]] void refuse_option(const Field &field, const char *nature);

  // The read-write lock, split in shards of their own cache lines: a
  // reader takes only its thread's shard, so readers on different cores
  // never write to one line (every request reads a score of sections); a
  // writer takes them all, in order. A shard is a count of readers (or
  // WRITING) taken with one compare-and-swap; a thread that must wait
  // sleeps on the count.
  static constexpr int LOCK_SHARDS = 8;
  struct alignas(64) LockShard {
    static constexpr int WRITING = -1;
    std::atomic<int> state{0};
    std::atomic<int> writers_waiting{0};
    bool try_read();
    bool try_write();
    void write();  // waits for the readers to leave
    void read_unlock();
    void write_unlock();
  };
  LockShard shards[LOCK_SHARDS];
  // The thread holding the write lock; null while none does.
  std::atomic<const void *> writer{nullptr};
  pthread_mutex_t mutex;
  int lock_kind;

 private:
  // On a fiber the lock is tried, with naps between tries, so the carrier
  // never sleeps on a holder that is a suspended fiber of its own.
  void take_lock(bool write);
  int try_write_all();
  void unlock_shards(int count);
  // A condition wait on a fiber: the lock left for a moment.
  void fiber_cond_nap();

 public:
  // The generic model; derived sections read it under the lock.
  bool available = true;
  std::string name;
  std::string comment;
  std::string desc;
  FieldVector fields;
  FieldVector defaults;  // the options as the schema gives them
  std::vector<Subsection> subsections;
};

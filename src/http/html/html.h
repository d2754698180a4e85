// The HTML stream: an incremental tokenizer that turns a response body,
// fed block by block while it is read, into a list of tag and text nodes
// and, as closing tags arrive, a tree.
//
// Every byte is looked at once: a block added continues the scan where the
// previous one stopped (only the few bytes of an unfinished "<!--" test
// are looked at again), so the cost stays linear in the page size however
// the page is cut into blocks. A closing tag matches the last open element
// of exactly its own name (ignoring case): "</b>" does not close "<br>".
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

class Filebuf;
class HTMLStream;

struct htmlstream_tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // in order
};

struct htmlstream_node {
  htmlstream_node *parent = nullptr;
  htmlstream_node *prev = nullptr;
  htmlstream_node *next = nullptr;
  htmlstream_node *child = nullptr;  // first child
  int depth = 0;                     // height of the subtree below it
  std::string *text = nullptr;       // a text node
  htmlstream_tag *tag = nullptr;     // a tag node
  // Internal: order of creation among the top-level nodes.
  size_t serial = 0;
};

// Deepest nesting a closing tag may build; a deeper one is ignored.
constexpr int HTMLSTREAM_MAX_DEPTH = 64;

// Called with the stream, the new tag node and the registered user data.
typedef void (*htmlstream_callback)(HTMLStream *stream, htmlstream_node *node, void *data);

class HTMLStream {
 public:
  HTMLStream();
  ~HTMLStream();
  HTMLStream(const HTMLStream &) = delete;
  HTMLStream &operator=(const HTMLStream &) = delete;

  // Appends the data and tokenizes what can be; Add(nullptr, 0) finishes
  // the document (nothing is added after that). Returns the buffered length.
  size_t Add(const char *data, size_t length);
  size_t Finish() { return Add(nullptr, 0); }
  // Registers a function for tag nodes of that name (ignoring case); false
  // when the name already has one.
  bool Callback(const char *tag_name, htmlstream_callback function, void *data);

  htmlstream_node *root() const { return root_; }
  htmlstream_node *current() const { return current_; }
  bool finished() const { return finished_; }
  size_t size() const { return buffer_.size(); }
  const std::string &buffer() const { return buffer_; }

 private:
  void scan(bool finishing);
  void text_to(size_t end);
  void tag_at(size_t end);
  void close_tag(const std::string &name);
  void append(htmlstream_node *node);

  std::string buffer_;
  htmlstream_node *root_ = nullptr;
  htmlstream_node *current_ = nullptr;
  size_t mark_ = static_cast<size_t>(-1);  // offset of the last "<" or ">" handled (none yet)
  size_t pos_ = 0;       // where scanning goes on
  bool in_comment_ = false;
  bool finished_ = false;
  bool depth_logged_ = false;
  size_t serial_ = 0;
  size_t barrier_ = 0;  // a closing tag for an element older than this nests too deep
  // Open elements by lower-case name, most recent last; an entry whose node
  // was taken into another element, or has been closed, is skipped.
  std::map<std::string, std::vector<htmlstream_node *>> open_;
  std::map<std::string, std::pair<htmlstream_callback, void *>> callbacks_;
};

// The tag written from "<" to ">" (length bytes); null when it has no name
// or the text is one byte or less.
htmlstream_tag *htmlstream_tag_parse(const char *text, size_t length);
void htmlstream_tag_free(htmlstream_tag *tag);
// Frees a node list with every subtree (iteratively).
void htmlstream_tree_free(htmlstream_node *root);

// The tree as HTML rows for the "htmltree" page: each node indented by 36
// pixels per level, an element as its name and name="value" attributes, a
// text node as its text in double quotes, all HTML-escaped.
std::string htmlstream_tree_html(const htmlstream_node *root);

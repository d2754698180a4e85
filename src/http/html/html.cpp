/*
 * Turns an HTML body that arrives in blocks into a flat sibling list of tag and text nodes, then
 * folds that list into a tree as closing tags arrive. Add appends each block to one buffer, and
 * scan resumes at pos_. It emits text between the last handled '<' or '>' (mark_) and the next
 * '<', and a tag node from each '<' to the next '>'. append links each new node after current_,
 * records named elements in open_ and runs any callback registered for the name. close_tag later
 * moves the siblings after a matching open element under it, within HTMLSTREAM_MAX_DEPTH.
 * htmlstream_tree_html renders the result as indented, escaped rows.
 */
#include "http/html/html.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "base/log/log.h"

static constexpr const char *KV_MODULE = "src/http/html";

namespace {

// ASCII only and independent of locale; every other byte passes unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowered(const std::string &s) {
  std::string out(s);
  for (char &c : out) c = lower(c);
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void escape_into(std::string *out, const std::string &text) {
  for (char c : text) {
    switch (c) {
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '&': *out += "&amp;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&#39;"; break;
      case '\0': *out += "&#65533;"; break;
      default: out->push_back(c); break;
    }
  }
}

}  // namespace

// ---- tags -----------------------------------------------------------------------

htmlstream_tag *htmlstream_tag_parse(const char *text, size_t length) {
  if (!text || length <= 1) return nullptr;
  // The text after "<", without the closing ">".
  size_t begin = text[0] == '<' ? 1 : 0;
  size_t end = length;
  std::vector<std::string> tokens;
  std::string token;
  bool started = false, quoted = false;
  // Only double quotes group: a quoted run keeps its blanks, '=' and '>', the quotes themselves
  // are dropped, and started makes an empty "" still yield an empty token.
  for (size_t i = begin; i < end; i++) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      started = true;
      continue;
    }
    if (!quoted && (blank(c) || c == '=' || c == '>')) {
      if (started) tokens.push_back(token);
      token.clear();
      started = false;
      continue;
    }
    token.push_back(c);
    started = true;
  }
  if (started) tokens.push_back(token);
  // "<br/>" and "<img ... />": the closing slash is not part of a name.
  if (!tokens.empty() && tokens.back() == "/") tokens.pop_back();
  if (tokens.empty() || tokens[0].empty()) return nullptr;
  std::string name = tokens[0];
  // A name written against its slash, as in "<br/", loses the slash.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  auto *tag = new htmlstream_tag;
  tag->name = name;
  // Tokens pair up as name and value in order; a trailing name is dropped.
  for (size_t i = 1; i + 1 < tokens.size(); i += 2) tag->attributes.emplace_back(tokens[i], tokens[i + 1]);
  return tag;
}

void htmlstream_tag_free(htmlstream_tag *tag) { delete tag; }

static void node_free(htmlstream_node *node) {
  delete node->text;
  htmlstream_tag_free(node->tag);
  delete node;
}

// Each pending entry heads a sibling list: the list is walked and freed, and every child list met
// is queued, so no recursion is needed however deep the tree.
void htmlstream_tree_free(htmlstream_node *root) {
  std::vector<htmlstream_node *> pending;
  if (root) pending.push_back(root);
  while (!pending.empty()) {
    htmlstream_node *n = pending.back();
    pending.pop_back();
    while (n) {
      htmlstream_node *next = n->next;
      if (n->child) pending.push_back(n->child);
      node_free(n);
      n = next;
    }
  }
}

// ---- the stream ------------------------------------------------------------------------

HTMLStream::HTMLStream() = default;

HTMLStream::~HTMLStream() { htmlstream_tree_free(root_); }

bool HTMLStream::Callback(const char *tag_name, htmlstream_callback function, void *data) {
  if (!tag_name || !function) return false;
  return callbacks_.emplace(lowered(tag_name), std::make_pair(function, data)).second;
}

size_t HTMLStream::Add(const char *data, size_t length) {
  // Once finished, further data is ignored and only the buffered length comes back.
  if (finished_) return buffer_.size();
  if (!data) {
    scan(true);
    finished_ = true;
    return buffer_.size();
  }
  buffer_.append(data, length);
  // Lets the nesting warning be logged again, at most once per added block.
  depth_logged_ = false;
  scan(false);
  return buffer_.size();
}

void HTMLStream::append(htmlstream_node *node) {
  // Serials grow along the sibling list in creation order; close_tag compares them with barrier_.
  node->serial = ++serial_;
  node->prev = current_;
  if (current_)
    current_->next = node;
  else
    root_ = node;
  current_ = node;
  if (node->tag) {
    // Declarations and processing instructions (names starting with '!' or '?') never enter open_,
    // so no closing tag can take nodes under them.
    if (!node->tag->name.empty() && node->tag->name[0] != '!' && node->tag->name[0] != '?')
      open_[lowered(node->tag->name)].push_back(node);
    if (!callbacks_.empty()) {
      auto it = callbacks_.find(lowered(node->tag->name));
      // The callback runs as soon as the tag node exists, so an element has no children yet when
      // its function sees it.
      if (it != callbacks_.end()) it->second.first(this, node, it->second.second);
    }
  }
}

// Text between the mark and end (from the start of the buffer before any
// mark), unless it is all white space.
void HTMLStream::text_to(size_t end) {
  size_t start = mark_ == static_cast<size_t>(-1) ? 0 : mark_ + 1;
  if (end <= start) return;
  bool all_blank = true;
  for (size_t i = start; i < end; i++)
    if (!blank(buffer_[i])) {
      all_blank = false;
      break;
    }
  if (all_blank) return;
  // Text after a text node is merged into it when the bytes between made no node: "a</zz>b" with
  // no open zz gives the single text node "ab".
  if (current_ && current_->text) {
    current_->text->append(buffer_, start, end - start);
    return;
  }
  auto *node = new htmlstream_node;
  node->text = new std::string(buffer_, start, end - start);
  append(node);
}

void HTMLStream::close_tag(const std::string &name) {
  auto it = open_.find(name);
  if (it == open_.end()) return;
  std::vector<htmlstream_node *> &stack = it->second;
  // Entries taken into another element are no longer siblings of the
  // current node: a closing tag cannot reach them.
  while (!stack.empty() && stack.back()->parent) stack.pop_back();
  if (stack.empty()) return;
  htmlstream_node *open = stack.back();
  // The matched entry is removed, so each element is closed at most once.
  stack.pop_back();
  // An element created before the node that hit the depth limit would take that node in and nest
  // deeper still, so its closing is ignored.
  if (open->serial < barrier_) return;
  // depth is subtree height, and deepest becomes the greatest height among the following siblings.
  // Example: in "<b><i>x</i></b>", </i> gives i height 1 over x, then </b> finds i at 1 and gives
  // b height 2.
  int deepest = open->depth;
  size_t deepest_serial = 0;
  for (htmlstream_node *n = open->next; n; n = n->next) {
    if (n->depth >= deepest) {
      deepest = n->depth;
      deepest_serial = n->serial;
    }
  }
  if (deepest >= HTMLSTREAM_MAX_DEPTH) {
    if (!depth_logged_) {
      putlog(L_WARN, "HTML nesting limit %d reached", HTMLSTREAM_MAX_DEPTH);
      depth_logged_ = true;
    }
    barrier_ = std::max(barrier_, deepest_serial);
    return;
  }
  // The element takes the nodes after it as its children, in order.
  if (open->child || !open->next) return;
  htmlstream_node *first = open->next;
  for (htmlstream_node *n = first; n; n = n->next) n->parent = open;
  first->prev = nullptr;
  open->child = first;
  open->next = nullptr;
  open->depth = deepest + 1;
  // current_ becomes the element, so the next node is its sibling rather than a sibling of its
  // last child.
  current_ = open;
}

void HTMLStream::tag_at(size_t end) {
  const char *text = buffer_.data() + mark_;
  size_t length = end - mark_ + 1;  // "<" to ">" inclusive
  // A closing tag makes no node; its name is read after any blanks, so "</ B >" closes b.
  if (length > 2 && text[1] == '/') {
    size_t i = 2;
    while (i < length - 1 && blank(text[i])) i++;
    size_t j = i;
    while (j < length - 1 && !blank(text[j]) && text[j] != '>') j++;
    if (j > i) close_tag(lowered(std::string(text + i, j - i)));
    return;
  }
  htmlstream_tag *tag = htmlstream_tag_parse(text, length - 1);
  if (!tag) return;
  auto *node = new htmlstream_node;
  node->tag = tag;
  append(node);
}

void HTMLStream::scan(bool finishing) {
  const size_t n = buffer_.size();
  const char *b = buffer_.data();
  while (pos_ < n) {
    if (in_comment_) {
      // Straight to the next ">" that ends the comment.
      const void *gt = memchr(b + pos_, '>', n - pos_);
      if (!gt) {
        pos_ = n;
        break;
      }
      pos_ = static_cast<size_t>(static_cast<const char *>(gt) - b);
      // A comment ends at the first '>' preceded by '-'; pos_ is at least 4 here, past "<!--", so
      // pos_ - 1 lies in the buffer.
      if (b[pos_ - 1] == '-') in_comment_ = false;
      pos_++;
      continue;
    }
    char c = b[pos_];
    if (c == '>') {
      // A '>' ends a tag only when the last mark is a '<'; any other '>' stays part of the text.
      if (mark_ != static_cast<size_t>(-1) && b[mark_] == '<') {
        tag_at(pos_);
        mark_ = pos_;
      }
      pos_++;
      continue;
    }
    if (c == '<') {
      // Returns without moving pos_, so the next block tests this '<' again with enough bytes.
      if (!finishing && n - pos_ < 4) return;  // "<!--" cannot be told yet
      if (n - pos_ >= 4 && memcmp(b + pos_, "<!--", 4) == 0) {
        in_comment_ = true;
        pos_ += 4;
        // "<!-->" ends at once, as browsers take it.
        continue;
      }
      text_to(pos_);
      mark_ = pos_;
      pos_++;
      continue;
    }
    // Anything else: on to the next byte that matters.
    size_t rest = n - pos_;
    // Jumps to whichever of the next '<' or '>' comes first; the '>' search stops at that '<', so
    // no byte is searched twice.
    const char *lt = static_cast<const char *>(memchr(b + pos_, '<', rest));
    const char *gt = static_cast<const char *>(memchr(b + pos_, '>', lt ? static_cast<size_t>(lt - (b + pos_)) : rest));
    const char *next = gt ? gt : lt;
    pos_ = next ? static_cast<size_t>(next - b) : n;
  }
  if (finishing) {
    // The bytes after the last mark become text. Example: "a<b" gives the text node "a" at the
    // '<', then "b" is merged into it here, giving "ab".
    text_to(n);
    mark_ = n ? n - 1 : mark_;
  }
}

// ---- the tree page ------------------------------------------------------------------------

static void rows(std::string *out, const htmlstream_node *node, int level) {
  // Recursion goes one level per child list; close_tag keeps subtree height at most
  // HTMLSTREAM_MAX_DEPTH, which bounds the depth.
  for (; node; node = node->next) {
    char open[64];
    snprintf(open, sizeof open, "<div style=\"margin-left:%dpx\">", 36 * level);
    *out += open;
    if (node->tag) {
      escape_into(out, node->tag->name);
      for (const auto &a : node->tag->attributes) {
        *out += ' ';
        escape_into(out, a.first);
        *out += "=&quot;";
        escape_into(out, a.second);
        *out += "&quot;";
      }
    } else if (node->text) {
      *out += "&quot;";
      escape_into(out, *node->text);
      *out += "&quot;";
    }
    *out += "</div>\n";
    if (node->child) rows(out, node->child, level + 1);
  }
}

std::string htmlstream_tree_html(const htmlstream_node *root) {
  std::string out;
  rows(&out, root, 0);
  return out;
}

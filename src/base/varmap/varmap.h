// A small map of named text values, for the variables a connection carries
// through one request (about thirty, set afresh for every request).
//
// Entries sit in a flat table found through a small open-addressed index
// hashed on a name's length and last eight bytes: at this size that is
// several times cheaper than a tree of nodes or a scan, and setting a value
// reuses the strings a previous request left behind instead of allocating.
// Entries never move while they live, so a reference or iterator to one
// stays valid until that entry is erased or the map cleared, as with
// std::map.
// Iteration follows the table, not the names; sorted() gives name order.
//
// A group of variables named PREFIX[name] (one per line of a message head)
// can be deferred: its lines are copied aside, a variable is set from them
// when its name is looked up, set or erased, and the rest when the map is
// listed. Most requests never read them, and copying a line is several
// times cheaper than building its name and setting it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class VariableMap {
 public:
  struct Entry {
    std::string first;   // the name
    std::string second;  // the value
    bool live = false;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry *;
    using reference = const Entry &;

    const_iterator() = default;
    const Entry &operator*() const { return map_->at(index_); }
    const Entry *operator->() const { return &map_->at(index_); }
    const_iterator &operator++() {
      index_++;
      skip();
      return *this;
    }
    bool operator==(const const_iterator &o) const { return index_ == o.index_; }
    bool operator!=(const const_iterator &o) const { return index_ != o.index_; }

   private:
    friend class VariableMap;
    const_iterator(const VariableMap *map, size_t index) : map_(map), index_(index) { skip(); }
    void skip() {
      while (index_ < map_->used_ && !map_->at(index_).live) index_++;
    }
    const VariableMap *map_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = const_iterator;

  VariableMap() = default;
  VariableMap(std::initializer_list<std::pair<std::string_view, std::string_view>> values);
  VariableMap &operator=(std::initializer_list<std::pair<std::string_view, std::string_view>> values);
  VariableMap(const VariableMap &) = delete;
  VariableMap &operator=(const VariableMap &) = delete;

  // The value under `name`, an empty one added when there is none.
  std::string &operator[](std::string_view name);
  void set(std::string_view name, std::string_view value);
  const_iterator find(std::string_view name) const;
  // The value or nullptr.
  const std::string *get(std::string_view name) const;
  size_t count(std::string_view name) const { return get(name) ? 1 : 0; }
  size_t erase(std::string_view name);

  const_iterator begin() const {
    settle_all();
    return const_iterator(this, 0);
  }
  const_iterator end() const { return const_iterator(this, used_); }
  size_t size() const {
    settle_all();
    return live_;
  }
  bool empty() const { return size() == 0; }

  // Starts a deferred group: the lines added until the next defer() become
  // the variables PREFIX[name], the name lower-cased and the whole cut at
  // 1023 bytes, a later line of a name winning; as if set now, so a group of
  // the same prefix still pending is set first.
  void defer(std::string_view prefix);
  // Adds a line to the group started last.
  void defer_line(std::string_view name, std::string_view value);

  // Forgets every value and hands the table, strings and all, to this
  // thread's spares, where the next map to need one takes it: a connection
  // idle between requests holds no table.
  void clear() { release(); }
  // The live entries in name order.
  std::vector<const Entry *> sorted() const;

  // Frees this thread's spare tables (a thread about to end).
  static void release_spares();

  // A deferred group's lines; the strings are kept for the next request.
  // Names and values follow each other in one string: one copy per line.
  struct Deferred {
    struct Line {
      uint32_t name_len, value_len;
      bool taken;  // its variable was set (and may have changed since)
    };
    std::string prefix;  // "CLIENT"
    std::string text;    // name, value, name, value, ...
    std::vector<Line> lines;
    bool pending = false;
  };

 private:
  static constexpr size_t CHUNK = 16;  // entries per allocation
  using Table = std::vector<std::unique_ptr<Entry[]>>;

  static constexpr size_t NAME_MAX_LEN = 1023;  // of a deferred group's names
  // Sets the variable `name` from the pending groups when one has it; const,
  // as a lookup is: the variable was there all along as far as a reader can
  // tell. Only a name ending in ']' (or cut) can be a group's.
  void settle(std::string_view name) const {
    if (pending_ && !name.empty() && (name.back() == ']' || name.size() == NAME_MAX_LEN))
      const_cast<VariableMap *>(this)->settle_name(name);
  }
  void settle_all() const {
    if (pending_) const_cast<VariableMap *>(this)->settle_groups();
  }
  void settle_name(std::string_view name);
  void settle_groups();
  // The variable's name for a line, in `out`.
  static void line_name(const Deferred &group, const char *name, size_t len, std::string *out);
  void set_group(Deferred &group);
  std::string &slot_for(std::string_view name);
  // Takes a spare table from this thread when the map has none.
  void adopt_spare();

  Entry &at(size_t i) const { return table_[i / CHUNK][i % CHUNK]; }
  // The live entry called name, or null; then, with empty, also the empty
  // slot where the search ended (left alone when there is no index).
  Entry *probe(std::string_view name, size_t *empty) const;
  // Rebuilds the index from the live entries, sized for them at a quarter.
  void reindex();
  void release();
  // Chunks never move, so neither do entries. Empty (no allocation) while
  // the connection is idle.
  Table table_;
  // Slots hold an entry's position + 1 (0: empty). Erased entries leave
  // their slot behind, and a slot may name an entry since reused for
  // another name: a slot is only a hint, confirmed by comparing the name.
  std::vector<uint32_t> index_;
  size_t index_fill_ = 0;  // slots in use, stale ones included
  size_t used_ = 0;  // entries [0, used_) hold names; the rest are spare storage
  size_t live_ = 0;
  // Deferred groups; [0, groups_) in use, the rest spare storage.
  std::vector<Deferred> deferred_;
  size_t groups_ = 0;
  size_t pending_ = 0;  // groups not yet set
};

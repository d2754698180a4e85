#include "base/varmap/varmap.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Tables kept by a thread for the next request; each holds the strings of
// an earlier one, so setting a value usually only copies bytes.
constexpr size_t SPARE_TABLES = 64;
constexpr size_t INDEX_MIN = 64;  // slots: room for a usual request's names at half fill
struct Spare {
  std::vector<std::unique_ptr<VariableMap::Entry[]>> table;
  std::vector<uint32_t> index;  // all empty
  std::vector<VariableMap::Deferred> deferred;
};
thread_local std::vector<Spare> spare_tables;

// Names share prefixes ("HTTP_", "header_") more than endings: the hash
// takes the length and the last eight bytes (all of a shorter name).
size_t hash_of(std::string_view n) {
  uint64_t tail = 0;
  if (n.size() >= 8) {
    memcpy(&tail, n.data() + n.size() - 8, 8);
  } else if (n.size() >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, n.data(), 4);
    memcpy(&hi, n.data() + n.size() - 4, 4);
    tail = lo | static_cast<uint64_t>(hi) << 32;
  } else {
    for (char c : n) tail = tail << 8 | static_cast<unsigned char>(c);
  }
  return static_cast<size_t>(((tail ^ n.size()) * 0x9E3779B97F4A7C15ull) >> 40);
}

// Names and values are short: word-wide loads in line beat a call to memcmp.
bool same_bytes(const char *a, const char *b, size_t n) {
  if (n >= 8) {
    uint64_t x, y;
    for (size_t i = 0; i + 8 < n; i += 8) {
      memcpy(&x, a + i, 8);
      memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    memcpy(&x, a + n - 8, 8);  // the last eight, overlapping what was seen
    memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x, y, u, v;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    memcpy(&u, a + n - 4, 4);
    memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

bool same(const std::string &a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), b.size());
}

// Copies into a string's storage: assign() takes the general replace path,
// several times slower for these short names and values.
void copy_into(std::string &to, std::string_view from) {
  to.clear();
  to.append(from.data(), from.size());
}

}  // namespace

VariableMap::VariableMap(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto &v : values) set(v.first, v.second);
}

VariableMap &VariableMap::operator=(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  release();
  for (const auto &v : values) set(v.first, v.second);
  return *this;
}

VariableMap::Entry *VariableMap::probe(std::string_view name, size_t *empty) const {
  if (index_.empty()) return nullptr;
  const size_t mask = index_.size() - 1;
  for (size_t slot = hash_of(name) & mask;; slot = (slot + 1) & mask) {
    const uint32_t v = index_[slot];
    if (v == 0) {
      if (empty) *empty = slot;
      return nullptr;
    }
    Entry &e = at(v - 1);
    if (e.live && same(e.first, name)) return &e;
  }
}

void VariableMap::reindex() {
  size_t size = INDEX_MIN;
  while (size < live_ * 4) size *= 2;
  index_.assign(size, 0);
  index_fill_ = 0;
  const size_t mask = size - 1;
  for (size_t i = 0; i < used_; i++) {
    const Entry &e = at(i);
    if (!e.live) continue;
    size_t slot = hash_of(e.first) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<uint32_t>(i + 1);
    index_fill_++;
  }
}

void VariableMap::adopt_spare() {
  if (spare_tables.empty()) return;
  Spare &spare = spare_tables.back();
  table_.swap(spare.table);
  index_.swap(spare.index);
  deferred_.swap(spare.deferred);
  spare_tables.pop_back();
}

std::string &VariableMap::operator[](std::string_view name) {
  settle(name);
  return slot_for(name);
}

std::string &VariableMap::slot_for(std::string_view name) {
  size_t slot = 0;
  if (Entry *e = probe(name, &slot)) return e->second;
  bool new_index = index_.empty();
  size_t i = used_;
  if (live_ < used_) {
    // An erased entry's place is reused (erasing is rare: a short scan).
    for (i = 0; i < used_ && at(i).live; i++) {
    }
  } else {
    if (table_.empty() && deferred_.empty()) {
      adopt_spare();
      new_index = true;
    }
    if (used_ == table_.size() * CHUNK) table_.push_back(std::make_unique<Entry[]>(CHUNK));
    used_++;
  }
  Entry &e = at(i);
  // A recycled table's entry often had this very name: requests set their
  // variables in the same order.
  if (!same(e.first, name)) copy_into(e.first, name);
  e.second.clear();
  e.live = true;
  live_++;
  // At most half full, so a probe always ends at an empty slot.
  if (new_index || (index_fill_ + 1) * 2 > index_.size()) {
    reindex();
  } else {
    index_[slot] = static_cast<uint32_t>(i + 1);
    index_fill_++;
  }
  return e.second;
}

void VariableMap::defer(std::string_view prefix) {
  for (size_t i = 0; i < groups_; i++)
    if (deferred_[i].pending && same(deferred_[i].prefix, prefix)) set_group(deferred_[i]);
  if (table_.empty() && deferred_.empty()) adopt_spare();
  if (groups_ == deferred_.size()) deferred_.emplace_back();
  Deferred &group = deferred_[groups_++];
  copy_into(group.prefix, prefix);
  group.text.clear();
  group.lines.clear();
  group.pending = true;
  pending_++;
}

void VariableMap::defer_line(std::string_view name, std::string_view value) {
  Deferred &group = deferred_[groups_ - 1];
  const size_t at = group.text.size();
  group.text.resize(at + name.size() + value.size());
  char *out = group.text.data() + at;
  if (!name.empty()) memcpy(out, name.data(), name.size());
  if (!value.empty()) memcpy(out + name.size(), value.data(), value.size());
  group.lines.push_back({static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size()), false});
}

void VariableMap::line_name(const Deferred &group, const char *name, size_t len, std::string *out) {
  const size_t prefix_len = group.prefix.size();
  // Written in place: a character at a time through the string costs more
  // than the lookup the name is for.
  out->resize(prefix_len + len + 2);
  char *o = out->data();
  memcpy(o, group.prefix.data(), prefix_len);
  o += prefix_len;
  *o++ = '[';
  for (size_t i = 0; i < len; i++) *o++ = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
  *o = ']';
  if (out->size() > NAME_MAX_LEN) out->resize(NAME_MAX_LEN);
}

void VariableMap::settle_name(std::string_view name) {
  static thread_local std::string built;
  for (size_t g = 0; g < groups_; g++) {
    Deferred &group = deferred_[g];
    const size_t n = group.prefix.size();
    if (!group.pending || name.size() < n + 2 || name[n] != '[' || !same(group.prefix, name.substr(0, n))) continue;
    // Every line of the name is taken, the last one's value set: its
    // variable lives in the table from now on, whatever becomes of it.
    const char *at = group.text.data();
    const char *value = nullptr;
    size_t value_len = 0;
    for (Deferred::Line &line : group.lines) {
      const size_t len = n + 2 + line.name_len;
      if (!line.taken && (len == name.size() || (name.size() == NAME_MAX_LEN && len > NAME_MAX_LEN))) {
        line_name(group, at, line.name_len, &built);
        if (same(built, name)) {
          line.taken = true;
          value = at + line.name_len;
          value_len = line.value_len;
        }
      }
      at += line.name_len + line.value_len;
    }
    if (value) copy_into(slot_for(name), std::string_view(value, value_len));
  }
}

void VariableMap::settle_groups() {
  for (size_t i = 0; i < groups_ && pending_; i++)
    if (deferred_[i].pending) set_group(deferred_[i]);
}

void VariableMap::set_group(Deferred &group) {
  static thread_local std::string name;
  group.pending = false;
  pending_--;
  const char *at = group.text.data();
  for (const Deferred::Line &line : group.lines) {
    if (!line.taken) {
      line_name(group, at, line.name_len, &name);
      copy_into(slot_for(name), std::string_view(at + line.name_len, line.value_len));
    }
    at += line.name_len + line.value_len;
  }
}

VariableMap::const_iterator VariableMap::find(std::string_view name) const {
  settle(name);
  const Entry *e = probe(name, nullptr);
  if (!e) return end();
  size_t base = 0;
  for (const auto &chunk : table_) {
    if (e >= chunk.get() && e < chunk.get() + CHUNK) return const_iterator(this, base + static_cast<size_t>(e - chunk.get()));
    base += CHUNK;
  }
  return end();
}

void VariableMap::set(std::string_view name, std::string_view value) { copy_into((*this)[name], value); }

const std::string *VariableMap::get(std::string_view name) const {
  settle(name);
  const Entry *e = probe(name, nullptr);
  return e ? &e->second : nullptr;
}

size_t VariableMap::erase(std::string_view name) {
  settle(name);
  Entry *e = probe(name, nullptr);
  if (!e) return 0;
  e->live = false;
  live_--;
  return 1;
}

std::vector<const VariableMap::Entry *> VariableMap::sorted() const {
  std::vector<const Entry *> out;
  settle_all();
  out.reserve(live_);
  for (const Entry &e : *this) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const Entry *a, const Entry *b) { return a->first < b->first; });
  return out;
}

void VariableMap::release() {
  used_ = live_ = index_fill_ = groups_ = pending_ = 0;
  if (table_.empty() && deferred_.empty()) return;
  // The flags of a spare table's entries are set again as it fills.
  if (spare_tables.size() < SPARE_TABLES) {
    std::fill(index_.begin(), index_.end(), 0);
    Spare &spare = spare_tables.emplace_back();
    spare.table.swap(table_);
    spare.index.swap(index_);
    spare.deferred.swap(deferred_);
  }
  Table().swap(table_);
  std::vector<uint32_t>().swap(index_);
  std::vector<Deferred>().swap(deferred_);
}

void VariableMap::release_spares() {
  spare_tables.clear();
  spare_tables.shrink_to_fit();
}

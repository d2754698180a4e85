#include "base/varmap/varmap.h"

#include <algorithm>
#include <cstring>

namespace {

// Tables kept by a thread for the next request; each holds the strings of
// an earlier one, so setting a value usually only copies bytes.
constexpr size_t SPARE_TABLES = 64;
thread_local std::vector<std::vector<std::unique_ptr<VariableMap::Entry[]>>> spare_tables;

bool same(const std::string &a, std::string_view b) {
  return a.size() == b.size() && (b.empty() || memcmp(a.data(), b.data(), b.size()) == 0);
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

VariableMap::Entry *VariableMap::scan(std::string_view name, Entry **hole) const {
  size_t left = used_;
  for (const auto &chunk : table_) {
    if (left == 0) break;
    const size_t n = left < CHUNK ? left : CHUNK;
    for (size_t i = 0; i < n; i++) {
      Entry &e = chunk[i];
      if (e.live) {
        if (same(e.first, name)) return &e;
      } else if (hole && !*hole) {
        *hole = &e;
      }
    }
    left -= n;
  }
  return nullptr;
}

std::string &VariableMap::operator[](std::string_view name) {
  Entry *hole = nullptr;
  if (Entry *e = scan(name, &hole)) return e->second;
  if (!hole) {
    if (table_.empty() && !spare_tables.empty()) {
      table_.swap(spare_tables.back());
      spare_tables.pop_back();
    }
    if (used_ == table_.size() * CHUNK) table_.push_back(std::make_unique<Entry[]>(CHUNK));
    hole = &at(used_++);
  }
  copy_into(hole->first, name);
  hole->second.clear();
  hole->live = true;
  live_++;
  return hole->second;
}

VariableMap::const_iterator VariableMap::find(std::string_view name) const {
  const Entry *e = scan(name, nullptr);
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
  const Entry *e = scan(name, nullptr);
  return e ? &e->second : nullptr;
}

size_t VariableMap::erase(std::string_view name) {
  Entry *e = scan(name, nullptr);
  if (!e) return 0;
  e->live = false;
  live_--;
  return 1;
}

std::vector<const VariableMap::Entry *> VariableMap::sorted() const {
  std::vector<const Entry *> out;
  out.reserve(live_);
  for (const Entry &e : *this) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const Entry *a, const Entry *b) { return a->first < b->first; });
  return out;
}

void VariableMap::release() {
  used_ = live_ = 0;
  if (table_.empty()) return;
  // The flags of a spare table's entries are set again as it fills.
  if (spare_tables.size() < SPARE_TABLES) spare_tables.emplace_back().swap(table_);
  table_.clear();
}

void VariableMap::release_spares() {
  spare_tables.clear();
  spare_tables.shrink_to_fit();
}

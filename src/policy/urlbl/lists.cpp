/*
 * Loads URL blacklist directories into memory and answers whether a host and path are listed in a
 * category. HostSet packs a category's host names end to end in one char block and finds them
 * through a linear-probing table of offset+1 values. Blacklists::load visits the category
 * subdirectories in name order, reads the "domains" file and then the "urls" file of each into one
 * BlacklistCategory, and then compacts its table. A host listed only by "urls" lines keeps its
 * path prefixes in paths. Lookups try every domain suffix of the request host and check path
 * prefixes without regard to case. blacklist_signature sums up the files on disk so that a reload
 * can be skipped.
 */
#include "policy/urlbl/lists.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "base/log/log.h"
#include "http/protocol/protocol.h"

static constexpr const char *KV_MODULE = "src/policy/urlbl";

// Longest list line read; longer lines are skipped whole rather than cut
// into pieces that would list hosts nobody named.
static constexpr size_t LINE_MAX_BYTES = 1023;
// Longest host part of a "urls" line.
static constexpr size_t HOST_MAX = 511;
// The table grows before it is three quarters full.
static constexpr size_t LOAD_NUMERATOR = 3, LOAD_DENOMINATOR = 4;
// The table size at the first insert; it doubles after that.
static constexpr size_t FIRST_SLOTS = 64;

// std::hash of the host text, so equal views hash the same whether they come from a list line or a
// request.
static size_t host_hash(std::string_view host) { return std::hash<std::string_view>{}(host); }

// ---- HostSet ----

// The table is kept at most three quarters full while it grows, and
// resized to four fifths full once loading is done.
static constexpr size_t COMPACT_NUMERATOR = 4, COMPACT_DENOMINATOR = 5;

// Slot of a hash in a table of any size (no power of two needed, so the
// compacted table fits the count closely).
static size_t slot_of(size_t hash, size_t size) {
  // Takes the high 64 bits of hash × size, which always falls in [0, size). For example, a hash of
  // 2^63 in a table of 100 slots lands in slot 50.
  return static_cast<size_t>((static_cast<unsigned __int128>(hash) * size) >> 64);
}

// record is a byte offset into text_, and the host runs up to its NUL.
std::string_view HostSet::host_at(uint32_t record) const { return std::string_view(text_.data() + record); }

uint32_t HostSet::find(std::string_view host) const {
  size_t size = slots_.size();
  if (size == 0) return NONE;
  // Linear probing that wraps at the end. It stops at the first empty slot, and the load limits
  // keep at least one slot empty. The strncmp and the NUL test together require the whole stored
  // text to equal host.
  for (size_t i = slot_of(host_hash(host), size);; i = i + 1 == size ? 0 : i + 1) {
    uint32_t s = slots_[i];
    if (!s) return NONE;
    const char *text = text_.data() + (s - 1);
    if (strncmp(text, host.data(), host.size()) == 0 && text[host.size()] == '\0') return s - 1;
  }
}

// The old slots are swapped out and the new vector is shrunk to its exact size, because bytes()
// counts capacity. Every offset is placed again from its own hash.
void HostSet::rehash(size_t size) {
  std::vector<uint32_t> old;
  old.swap(slots_);
  slots_.assign(size, 0);
  slots_.shrink_to_fit();
  for (uint32_t s : old) {
    if (!s) continue;
    size_t i = slot_of(host_hash(host_at(s - 1)), size);
    while (slots_[i]) i = i + 1 == size ? 0 : i + 1;
    slots_[i] = s;
  }
}

uint32_t HostSet::insert(std::string_view host) {
  uint32_t found = find(host);
  if (found != NONE) return found;
  // Grows before the insert would pass three quarters. With 64 slots, the 48th host fits (48×4 =
  // 192, which is not above 64×3), and the 49th doubles the table to 128.
  if ((count_ + 1) * LOAD_DENOMINATOR > slots_.size() * LOAD_NUMERATOR)
    rehash(slots_.empty() ? FIRST_SLOTS : slots_.size() * 2);
  // Offsets are 32-bit: past 4 GiB of host text nothing more is taken.
  if (text_.size() + host.size() + 1 >= NONE) return NONE;
  // The new host's record is where its text begins. The earlier check keeps record+1 from reaching
  // NONE.
  uint32_t record = static_cast<uint32_t>(text_.size());
  text_.insert(text_.end(), host.begin(), host.end());
  text_.push_back('\0');
  size_t size = slots_.size();
  size_t i = slot_of(host_hash(host), size);
  while (slots_[i]) i = i + 1 == size ? 0 : i + 1;
  // Stores record+1, so record 0, the first host, is not mistaken for an empty slot.
  slots_[i] = record + 1;
  count_++;
  return record;
}

// Both parts are counted by capacity, not by use.
size_t HostSet::bytes() const { return text_.capacity() + slots_.capacity() * sizeof(uint32_t); }

void HostSet::compact() {
  text_.shrink_to_fit();
  // For example, 100 hosts give 100×5/4+1 = 126 slots. The table only shrinks and never grows
  // here, and at least one slot stays empty.
  size_t tight = count_ * COMPACT_DENOMINATOR / COMPACT_NUMERATOR + 1;
  if (tight < slots_.size()) rehash(tight);
}

// ---- matching ----

std::string blacklist_host_normalise(std::string_view host) {
  // Only ASCII letters are lowered, and every trailing dot goes: "Example.COM.." becomes
  // "example.com".
  std::string out(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// plain is normalised with false and slashes with true; the lists' own prefixes are normalised
// with false.
BlacklistPath::BlacklistPath(std::string_view raw)
    : plain(url_path_normalise(raw, false)), slashes(url_path_normalise(raw, true)) {}

// Compares without regard to ASCII case, so a request for "/ADS/x" matches the prefix "/ads".
static bool has_prefix(const std::string &path, const std::string &prefix) {
  return path.size() >= prefix.size() && strncasecmp(path.data(), prefix.data(), prefix.size()) == 0;
}

bool BlacklistCategory::listed(std::string_view host, const BlacklistPath &path, PathForms forms) const {
  // When both forms are equal, one lookup is enough. Otherwise, EVERY needs both forms listed and
  // ANY needs either.
  if (path.plain == path.slashes) return listed_form(host, path.plain);
  return forms == PathForms::EVERY ? listed_form(host, path.plain) && listed_form(host, path.slashes)
                                   : listed_form(host, path.plain) || listed_form(host, path.slashes);
}

bool BlacklistCategory::listed_form(std::string_view host, const std::string &path) const {
  if (host.empty() || hosts.size() == 0) return false;
  // Suffixes from the last label alone to the whole host.
  size_t start = host.size();
  for (;;) {
    // Tries the suffixes from the shortest up. For "a.b.ex.com" the lookups are "com", "ex.com",
    // "b.ex.com" and then the whole host. Start 0 is the last step.
    size_t dot = start == 0 ? std::string_view::npos : host.rfind('.', start - 1);
    start = dot == std::string_view::npos ? 0 : dot + 1;
    uint32_t record = hosts.find(host.substr(start));
    if (record != HostSet::NONE) {
      auto it = paths.find(record);
      // A listed host without path prefixes lists every path. A host whose prefixes all miss still
      // lets the longer suffixes be tried.
      if (it == paths.end()) return true;
      for (const std::string &prefix : it->second)
        if (has_prefix(path, prefix)) return true;
    }
    if (start == 0) return false;
    start = dot;
  }
}

// ---- loading ----

static bool is_directory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The category directories below directory, sorted by name.
static bool category_names(const std::string &directory, std::vector<std::string> *names) {
  // Only entries that stat finds to be directories count, symbolic links to directories included.
  // Sorting fixes the order of the categories and of the signature. On false, errno still holds
  // the opendir failure that load reports.
  DIR *d = opendir(directory.c_str());
  if (!d) return false;
  while (struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (is_directory(directory + "/" + e->d_name)) names->push_back(e->d_name);
  }
  closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

void Blacklists::read_file(BlacklistCategory &c, const std::string &path, bool urls) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) {
    // A missing file is normal, because a category may have only one of the two files. Any other
    // failure is logged.
    if (errno != ENOENT)
      putlog(L_WARN | L_URLBL, "[system: fopen:%d:%s] failed to read blacklist file %s", errno, strerror(errno),
             log_escaped(path.c_str()).c_str());
    return;
  }
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  int number = 0;
  while ((n = getline(&line, &capacity, f)) >= 0) {
    number++;
    // getline reads lines of any length. Only the bytes up to the first CR or LF count, and those
    // are what the limit is measured on.
    size_t len = strcspn(line, "\r\n");
    if (len > LINE_MAX_BYTES) {
      putlog(L_WARN | L_URLBL, "%s:%d: line longer than %zu bytes skipped", log_escaped(path.c_str()).c_str(),
             number, LINE_MAX_BYTES);
      lines_skipped++;
      continue;
    }
    std::string_view text(line, len);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty() || text.front() == '#') continue;
    // In a "urls" line the host ends at the first '/'. In a "domains" line the whole trimmed text
    // is the host, slashes included.
    size_t slash = urls ? text.find('/') : std::string_view::npos;
    std::string host = blacklist_host_normalise(text.substr(0, slash));
    if (host.empty() || host.size() > HOST_MAX) {
      lines_skipped++;
      continue;
    }
    // Whether the host was present before this line is needed below to tell a whole-host entry
    // from a new one.
    bool had = c.hosts.find(host) != HostSet::NONE;
    uint32_t record = c.hosts.insert(host);
    // NONE here means the text block reached its 32-bit limit.
    if (record == HostSet::NONE) {
      lines_skipped++;
      continue;
    }
    // A host listed whole drops any prefixes gathered for it, so a later whole entry widens an
    // earlier path entry.
    if (!urls || slash == std::string_view::npos) {
      // The whole host: every path.
      c.paths.erase(record);
      continue;
    }
    auto it = c.paths.find(record);
    // Since "domains" is read first, a host listed there keeps every path even when "urls" also
    // has "ex.com/ads". A host first seen in "urls" gets an entry, and each further line appends a
    // prefix that keeps its leading '/'.
    if (had && it == c.paths.end()) continue;  // already listed whole
    c.paths[record].push_back(url_path_normalise(text.substr(slash), false));
  }
  free(line);
  fclose(f);
}

bool Blacklists::load(const std::string &directory, std::string *error) {
  std::vector<std::string> names;
  if (!category_names(directory, &names)) {
    if (error) *error = std::string(strerror(errno));
    return false;
  }
  for (const std::string &name : names) {
    // by_name_ maps a name to its index in categories_, so a name met again reuses its category.
    auto found = by_name_.find(name);
    if (found == by_name_.end()) {
      found = by_name_.emplace(name, categories_.size()).first;
      categories_.push_back(BlacklistCategory{});
      categories_.back().name = name;
    }
    BlacklistCategory &c = categories_[found->second];
    read_file(c, directory + "/" + name + "/domains", false);
    read_file(c, directory + "/" + name + "/urls", true);
    // Done after both files, because compacting rehashes the table and later inserts would have to
    // grow it again.
    c.hosts.compact();
  }
  return true;
}

const BlacklistCategory *Blacklists::category(const std::string &name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &categories_[it->second];
}

size_t Blacklists::hosts() const {
  size_t n = 0;
  for (const auto &c : categories_) n += c.hosts.size();
  return n;
}

size_t Blacklists::bytes() const {
  size_t n = 0;
  for (const auto &c : categories_) {
    n += c.hosts.bytes();
    for (const auto &p : c.paths) {
      // An estimate: each map node is taken as its key/value pair plus two pointers. Strings of up
      // to 15 bytes are counted as their object alone.
      n += sizeof(p) + 2 * sizeof(void *);  // node and bucket
      for (const auto &s : p.second) n += sizeof(s) + (s.size() > 15 ? s.capacity() + 1 : 0);
    }
  }
  return n;
}

std::string blacklist_signature(const std::string &directory) {
  std::vector<std::string> names;
  if (!category_names(directory, &names)) return "";
  // The text is the directory, then one line per category with size, mtime seconds and
  // nanoseconds, and inode for each file, or " -" when stat fails. An unopenable directory gives
  // "".
  std::string out = directory;
  for (const std::string &name : names) {
    out += "\n" + name;
    for (const char *file : {"/domains", "/urls"}) {
      struct stat st;
      if (stat((directory + "/" + name + file).c_str(), &st) != 0) {
        out += " -";
        continue;
      }
      out += " " + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino);
    }
  }
  return out;
}

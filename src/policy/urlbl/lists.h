// The loaded URL blacklists: one host set per category, read from a
// directory holding one subdirectory per category with a "domains" file
// (hosts listed with every path) and a "urls" file (a host and a path
// prefix per line). Lists of millions of hosts are kept compact: the host
// texts lie end to end in one block and an open-addressing table holds
// 32-bit offsets into it: the text of a host, a NUL and 5 bytes of table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class HostSet {
 public:
  static constexpr uint32_t NONE = 0xffffffffu;

  // The record of the host, added when missing.
  uint32_t insert(std::string_view host);
  // The record of the host, or NONE.
  uint32_t find(std::string_view host) const;
  std::string_view host_at(uint32_t record) const;
  size_t size() const { return count_; }
  // Bytes held by the block of texts and the table.
  size_t bytes() const;
  // Gives back the spare capacity of the text block once loading is done.
  void compact();
  // Every record, in no particular order.
  template <class F>
  void each(F f) const {
    for (uint32_t s : slots_)
      if (s) f(s - 1);
  }

 private:
  void rehash(size_t size);
  std::vector<char> text_;       // host, NUL, host, NUL, ...
  std::vector<uint32_t> slots_;  // record + 1; 0 is an empty slot
  size_t count_ = 0;
};

// A request path in the forms the path prefixes of the lists are compared
// with: normalised as written, and with "%2F" decoded too (most servers
// decode it before they look the file up). A listed prefix of either form
// lists the request, so no spelling of a listed path slips past.
struct BlacklistPath {
  explicit BlacklistPath(std::string_view raw);
  std::string plain, slashes;
};

// How many forms of a path must be listed: one for a block, every one for
// an exception (which must hold whichever way the server reads the path).
enum class PathForms { ANY, EVERY };

struct BlacklistCategory {
  std::string name;
  HostSet hosts;
  // Path prefixes of the hosts that only "urls" lines list, normalised as
  // request paths are; a host not in here is listed on every path.
  std::unordered_map<uint32_t, std::vector<std::string>> paths;

  // Whether the host (lower case, no trailing dot) or a domain above it
  // is listed for the path.
  bool listed(std::string_view host, const BlacklistPath &path, PathForms forms = PathForms::ANY) const;
  bool listed(std::string_view host, std::string_view raw_path) const {
    return listed(host, BlacklistPath(raw_path));
  }

 private:
  bool listed_form(std::string_view host, const std::string &path) const;
};

// A host as the lists and the matcher compare it: lower case, without a
// trailing dot.
std::string blacklist_host_normalise(std::string_view host);

class Blacklists {
 public:
  // Reads every category directory below directory. False (with the
  // problem in *error) when the directory cannot be opened; unreadable list
  // files of a category are logged and skipped.
  bool load(const std::string &directory, std::string *error);
  // The category of that name, or null.
  const BlacklistCategory *category(const std::string &name) const;
  const std::vector<BlacklistCategory> &categories() const { return categories_; }
  size_t hosts() const;
  size_t bytes() const;
  int lines_skipped = 0;  // too long or not a host

 private:
  void read_file(BlacklistCategory &c, const std::string &path, bool urls);
  std::vector<BlacklistCategory> categories_;
  std::map<std::string, size_t> by_name_;
};

// What identifies the state of a blacklist directory on disk: every
// category with the size and change time of its two files. Equal texts
// mean there is nothing new to read.
std::string blacklist_signature(const std::string &directory);

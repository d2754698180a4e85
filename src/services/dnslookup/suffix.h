// Registrable domains by the public suffix list: "www.example.co.uk" is
// registered as "example.co.uk", not "co.uk".
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

// The list as Debian's publicsuffix package installs it.
constexpr const char *PUBLIC_SUFFIX_LIST = "/usr/share/publicsuffix/public_suffix_list.dat";

class SuffixList {
 public:
  // Reads the list in its published format (rules, "*." wildcards, "!"
  // exceptions, "//" comments). False when the file cannot be read.
  bool load(const std::string &path);
  // The same from text (tests).
  void parse(std::string_view text);
  // The public suffix plus one label; the host itself when it is a public
  // suffix or has a single label. host: lower case, no trailing dot.
  std::string registrable(std::string_view host) const;
  size_t size() const { return rules_.size() + wildcards_.size() + exceptions_.size(); }

 private:
  std::unordered_set<std::string> rules_, wildcards_, exceptions_;
};

// The process's list, read from PUBLIC_SUFFIX_LIST at first use. Without
// the file every top-level label is a public suffix (the list's own
// default rule).
const SuffixList &suffix_list();

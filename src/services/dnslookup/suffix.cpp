#include "services/dnslookup/suffix.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log/log.h"

static constexpr const char *KV_MODULE = "src/services/dnslookup";

static std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void SuffixList::parse(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A rule is the line up to the first white space.
    size_t end = line.find_first_of(" \t\r");
    if (end != std::string_view::npos) line = line.substr(0, end);
    if (line.empty() || line.substr(0, 2) == "//") continue;
    if (line[0] == '!')
      exceptions_.insert(lower(line.substr(1)));
    else if (line.substr(0, 2) == "*.")
      wildcards_.insert(lower(line.substr(2)));
    else
      rules_.insert(lower(line));
  }
}

bool SuffixList::load(const std::string &path) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  parse(text.str());
  return true;
}

std::string SuffixList::registrable(std::string_view host) const {
  // Candidate suffixes from the whole host down to its last label; the
  // first (longest) that a rule makes public decides.
  size_t start = 0;
  size_t previous = std::string_view::npos;  // start of the label before the candidate
  for (;;) {
    std::string candidate(host.substr(start));
    if (exceptions_.count(candidate)) return candidate;  // its parent is the public suffix
    size_t dot = host.find('.', start);
    bool wildcard = dot != std::string_view::npos && wildcards_.count(std::string(host.substr(dot + 1)));
    if (rules_.count(candidate) || wildcard)
      return previous == std::string_view::npos ? std::string(host) : std::string(host.substr(previous));
    if (dot == std::string_view::npos) break;
    previous = start;
    start = dot + 1;
  }
  // The default rule: the last label is public.
  size_t last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::string(host);
  size_t second = host.rfind('.', last - 1);
  return std::string(second == std::string_view::npos ? host : host.substr(second + 1));
}

const SuffixList &suffix_list() {
  static SuffixList list;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!list.load(PUBLIC_SUFFIX_LIST))
      putlog(L_WARN | L_DNSBL, "[system: open:%d:%s] public suffix list %s not read: registrable domains are the "
             "last two labels", errno, strerror(errno), PUBLIC_SUFFIX_LIST);
  });
  return list;
}

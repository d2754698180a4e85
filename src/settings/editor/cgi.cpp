/*
 * Splits a query string into URL-decoded name and value pairs kept in fields_, and looks values up
 * by name, giving a shared empty string for any name never set.
 */
#include "settings/editor/cgi.h"

#include <stdlib.h>

#include "base/log/log.h"
#include "http/protocol/protocol.h"

namespace {

std::string decoded(const std::string &text) {
  char *d = url_decode(text.c_str(), -1);
  std::string out = d ? d : "";
  free(d);
  return out;
}

}  // namespace

void CGIMap::parse(const std::string &text) {
  putlog(L_DEBUG | L_REQUEST, "cgi arguments: %s", log_escaped(text.c_str()).c_str());
  std::string carry;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string part = carry + text.substr(start, end - start);
    // The last '=' splits, so "a=b=c" stores "a=b" as "c"; a piece with none is prepended, without
    // its '&', to the next piece, so "x&y=1" stores "xy". A later duplicate name overwrites an
    // earlier one.
    size_t eq = part.rfind('=');
    if (eq == std::string::npos) {
      carry = part;
    } else {
      carry.clear();
      fields_[decoded(part.substr(0, eq))] = decoded(part.substr(eq + 1));
    }
    start = end + 1;
  }
}

const std::string &CGIMap::get(const std::string &name) const {
  static const std::string empty;
  auto it = fields_.find(name);
  return it == fields_.end() ? empty : it->second;
}

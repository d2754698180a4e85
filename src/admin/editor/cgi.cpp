#include "admin/editor/cgi.h"

#include "base/log/log.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%" and two hex digits a byte, anything
// else itself. Every decoded byte is kept, NUL included: a value that
// stopped at a NUL would let "admin%00zz" pass for "admin".
std::string decoded(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    int hi, lo;
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && (hi = hex_digit(text[i + 1])) >= 0 &&
               (lo = hex_digit(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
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

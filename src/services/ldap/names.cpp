// Text helpers of the directory client: filter escaping, user name forms,
// DN components. Nothing here talks to a server.
#include <strings.h>

#include "services/ldap/directory.h"

std::string ldap_filter_escape(const std::string &value) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      out += '\\';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

LdapUserName ldap_user_name(const std::string &name) {
  LdapUserName u;
  size_t at = name.find('@');
  if (at != std::string::npos) {
    u.login = name.substr(0, at);
    u.domain = name.substr(at + 1);
    return u;
  }
  size_t slash = name.find('\\');
  if (slash != std::string::npos) {
    u.domain = name.substr(0, slash);
    u.login = name.substr(slash + 1);
    return u;
  }
  u.login = name;
  return u;
}

std::string ldap_user_domain(const std::string &name) {
  size_t at = name.find('@');
  if (at != std::string::npos) return name.substr(at + 1);
  size_t slash = name.find('\\');
  if (slash != std::string::npos) return name.substr(0, slash);
  if (name.find(',') != std::string::npos) {
    for (size_t i = 0; i + 3 <= name.size(); i++)
      if (strncasecmp(name.c_str() + i, "dc=", 3) == 0) return name.substr(i);
  }
  return "";
}

std::string ldap_scan_filter(const LdapServer &server, const std::string &user) {
  if (server.login_attributes.empty()) return "";
  // The values a login attribute may hold for this user: the name as
  // given, and the bare login when the name carries a domain.
  std::vector<std::string> values;
  if (user.empty()) {
    values.push_back("*");
  } else {
    values.push_back(ldap_filter_escape(user));
    LdapUserName u = ldap_user_name(user);
    if (!u.domain.empty() && !u.login.empty()) {
      values.push_back(ldap_filter_escape(u.login));
      // "DOMAIN\user" is stored as "user@domain" where logins carry one.
      if (user.find('@') == std::string::npos) values.push_back(ldap_filter_escape(u.login + "@" + u.domain));
    }
  }
  std::string any = "(|";
  for (const std::string &attr : server.login_attributes)
    for (const std::string &v : values) any += "(" + attr + "=" + v + ")";
  any += ")";
  // The rule's filter is written to stand inside the parentheses, as in
  // "&(objectClass=person)"; without one the alternatives stand alone.
  if (server.user_filter.empty()) return any;
  return "(" + server.user_filter + any + ")";
}

StringList ldap_dn_components(const std::string &dn) {
  StringList out;
  size_t start = 0;
  while (start <= dn.size()) {
    // A comma escaped with a backslash belongs to the value.
    size_t end = start;
    while (end < dn.size() && dn[end] != ',') end += dn[end] == '\\' && end + 1 < dn.size() ? 2 : 1;
    std::string part = dn.substr(start, end - start);
    size_t b = part.find_first_not_of(" \t");
    size_t e = part.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    start = end + 1;
  }
  return out;
}

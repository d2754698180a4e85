// Form fields of an interface request: from the query string of a GET or
// the body of a POST.
#pragma once

#include <map>
#include <string>

class CGIMap {
 public:
  // Adds the fields of "name=value&..." (both URL-decoded; a later field
  // replaces an earlier one of the same name). A part without "=" stays
  // at the front of the next part's name.
  void parse(const std::string &text);
  // The value, or the empty text for a missing field.
  const std::string &get(const std::string &name) const;
  bool has(const std::string &name) const { return fields_.count(name) != 0; }

 private:
  std::map<std::string, std::string> fields_;
};

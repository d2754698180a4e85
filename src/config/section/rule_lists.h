// An allow list and a deny list of rules, and the mode that says which one
// has the last word: what the URL, MIME type, header and cookie filters
// share. Each filter keeps its own rule type and matching; the lists, their
// loading and the precedence of the two lists are here, once.
#pragma once

#include <memory>
#include <vector>

#include "config/section/section.h"

// The section's "mode" field.
enum class ListMode : int {
  DenyList = 0,   // passes unless a deny rule matches and no allow rule does
  AllowList = 1,  // refused unless an allow rule matches; a deny rule still refuses
};

template <class Rule>
struct RuleLists {
  using List = std::vector<std::shared_ptr<const Rule>>;
  List allow;
  List deny;
  ListMode mode = ListMode::DenyList;

  // One rule per item of the two subsections (each built from the item and
  // args); any mode other than 0 is the allow list, as the field is read.
  template <class... Args>
  void load(int mode_value, const std::vector<Item> &allow_items, const std::vector<Item> &deny_items,
            const Args &...args) {
    mode = mode_value == 0 ? ListMode::DenyList : ListMode::AllowList;
    allow.reserve(allow_items.size());
    deny.reserve(deny_items.size());
    for (const Item &item : allow_items) allow.push_back(std::make_shared<const Rule>(item, args...));
    for (const Item &item : deny_items) deny.push_back(std::make_shared<const Rule>(item, args...));
  }

  // The rule that refuses the subject, or null when it passes. first(list,
  // deny) is the first rule of list matching the subject (deny says which
  // list, for matchers that treat an undecidable pattern as a match only
  // there); unlisted stands for an allow list's refusal of what no rule
  // names. The allow list is asked only when its answer counts.
  template <class First>
  const Rule *refusing(First &&first, const Rule *unlisted) const {
    if (mode == ListMode::DenyList) {
      const Rule *denied = first(deny, true);
      return denied && !first(allow, false) ? denied : nullptr;
    }
    if (!first(allow, false)) return unlisted;
    return first(deny, true);
  }

  // Whether the subject passes, for filters that need no rule back:
  // any(list, deny) says whether a rule of list matches.
  template <class Any>
  bool passes(Any &&any) const {
    if (mode == ListMode::DenyList) return !any(deny, true) || any(allow, false);
    return any(allow, false) && !any(deny, true);
  }
};

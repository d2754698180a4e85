#include <gtest/gtest.h>

#include <string>

#include "config/section/rule_lists.h"

namespace {

struct Rule {
  int id;
};

struct Case {
  ListMode mode;
  bool deny_matches, allow_matches;
  const char *refused;  // "deny", "unlisted" or "" (passes)
  const char *asked;    // the lists asked, in order
};

// The precedence of the two lists in each mode, and that a list whose
// answer cannot change the verdict is not asked: a URL filter's match may
// look a host up.
TEST(RuleLists, PrecedenceAndListsAsked) {
  const Case cases[] = {
      {ListMode::DenyList, false, false, "", "d"},
      {ListMode::DenyList, false, true, "", "d"},
      {ListMode::DenyList, true, false, "deny", "da"},
      {ListMode::DenyList, true, true, "", "da"},
      {ListMode::AllowList, false, false, "unlisted", "a"},
      {ListMode::AllowList, true, false, "unlisted", "a"},
      {ListMode::AllowList, false, true, "", "ad"},
      {ListMode::AllowList, true, true, "deny", "ad"},
  };
  Rule deny_rule{1}, allow_rule{2}, unlisted{3};
  for (const Case &c : cases) {
    RuleLists<Rule> lists;
    lists.mode = c.mode;
    std::string asked;
    auto first = [&](const RuleLists<Rule>::List &list, bool deny) -> const Rule * {
      EXPECT_EQ(&list, deny ? &lists.deny : &lists.allow);
      asked += deny ? "d" : "a";
      bool hit = deny ? c.deny_matches : c.allow_matches;
      return hit ? (deny ? &deny_rule : &allow_rule) : nullptr;
    };
    const Rule *r = lists.refusing(first, &unlisted);
    std::string got = !r ? "" : r == &deny_rule ? "deny" : r == &unlisted ? "unlisted" : "allow";
    SCOPED_TRACE(std::string(c.mode == ListMode::DenyList ? "denylist" : "allowlist") + " deny=" +
                 std::to_string(c.deny_matches) + " allow=" + std::to_string(c.allow_matches));
    EXPECT_EQ(got, c.refused);
    EXPECT_EQ(asked, c.asked);
    asked.clear();
    bool passes = lists.passes([&](const RuleLists<Rule>::List &list, bool deny) { return first(list, deny) != nullptr; });
    EXPECT_EQ(passes, got.empty());
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace

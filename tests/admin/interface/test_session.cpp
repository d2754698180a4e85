/*
 * Tests the admin interface's session table, credential and token comparison, text helpers and
 * login throttle. SessionTable hands out hex session ids bound to a credentials digest. Find
 * checks the id, the digest and the time together, and renews a session on each successful lookup.
 * Any lookup under a different digest ends that session. LoginThrottle counts failures per address
 * within a window, locks an address for a fixed time, and keeps both tables bounded.
 */
#include <gtest/gtest.h>

#include <set>

#include "admin/interface/interface.h"
#include "admin/interface/session.h"

// Create returns 2*SESSION_ID_BYTES lowercase hex characters. Find fills a Session whose token has
// the same length but differs from the id.
TEST(Sessions, RandomIdsBoundToCredentialsAndExpiring) {
  SessionTable t;
  time_t now = 1000;
  std::string admin = session_credentials_digest("admin", "s3cret");
  std::string id = t.Create(admin, now);
  ASSERT_EQ(id.size(), 2u * SESSION_ID_BYTES);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  Session s;
  ASSERT_TRUE(t.Find(id, admin, now, &s));
  EXPECT_EQ(s.token.size(), 2u * SESSION_ID_BYTES);
  EXPECT_NE(s.token, id);
  EXPECT_FALSE(t.Find("", admin, now, &s));
  // Use renews it; past its lifetime it is gone.
  EXPECT_TRUE(t.Find(id, admin, now + SESSION_LIFETIME - 1, &s));
  // This passes only because the previous Find renewed the session. Without that renewal, a
  // session created at now would have expired by now + 2*SESSION_LIFETIME - 2.
  EXPECT_TRUE(t.Find(id, admin, now + 2 * SESSION_LIFETIME - 2, &s));
  // The session was last used at now + 2L - 2, so 3L is past its lifetime. The expired entry is
  // also dropped from the table, which the size check on the next line confirms.
  EXPECT_FALSE(t.Find(id, admin, now + 3 * SESSION_LIFETIME, &s));
  EXPECT_EQ(t.size(), 0u);
  // Remove ends a session at once, whatever its time.
  std::string other = t.Create(admin, now);
  t.Remove(other);
  EXPECT_FALSE(t.Find(other, admin, now, &s));
  // Asked for under other credentials (a changed password, another user),
  // the session ends: it is not found again under the old ones either.
  for (std::string changed : {session_credentials_digest("admin", "n3w"), session_credentials_digest("root", "s3cret"),
                              session_credentials_digest("", "")}) {
    // A fresh session is needed each round, because the previous round's mismatched lookup ended
    // its session.
    std::string live = t.Create(admin, now);
    EXPECT_FALSE(t.Find(live, changed, now, &s));
    // The failed Find under other credentials already removed the entry, so even the right digest
    // misses now.
    EXPECT_FALSE(t.Find(live, admin, now, &s));
  }
  // Every session the loop created was ended by its mismatched lookup.
  EXPECT_EQ(t.size(), 0u);
}

// Any difference fails the match: a shorter or longer value, an embedded NUL, case, or the same
// bytes split differently between user and password.
TEST(Sessions, CredentialsCompareEveryByte) {
  // Eight bytes with a NUL after "admin", so a comparison that stopped at the first NUL would
  // wrongly see plain "admin".
  const std::string nul("admin\0zz", 8);
  struct Case {
    std::string user, password;
    bool match;
  } cases[] = {
      {"admin", "s3cret", true},
      {"admin", "s3cre", false},
      {"admin", "s3cretx", false},
      {nul, "s3cret", false},
      {"admin", std::string("s3cret\0", 7), false},
      {"Admin", "s3cret", false},
      {"adm", "ins3cret", false},  // the same bytes split elsewhere
      {"", "", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(session_credentials_match(c.user, c.password, "admin", "s3cret"), c.match) << c.user << ":" << c.password;
  // Values with embedded NULs match when both sides carry the same bytes. The comparison therefore
  // uses full lengths, not C-string ends.
  EXPECT_TRUE(session_credentials_match(nul, "x", nul, "x"));
  // A digest, never the password itself.
  std::string d = session_credentials_digest("admin", "s3cret");
  // The digest is 32 characters long, the same for the same input, and does not contain the
  // password as text.
  EXPECT_EQ(d.size(), 32u);
  EXPECT_EQ(d.find("s3cret"), std::string::npos);
  EXPECT_EQ(d, session_credentials_digest("admin", "s3cret"));
}

// Only the first session has time 10; the rest have time 20. When one more Create goes past
// SESSION_MAX, the oldest session is the one dropped.
TEST(Sessions, BoundedTableDropsTheOldest) {
  SessionTable t;
  std::string first = t.Create("u", 10);
  std::set<std::string> ids{first};
  for (size_t i = 1; i < SESSION_MAX; i++) ids.insert(t.Create("u", 20));
  // A set of size SESSION_MAX proves no id was handed out twice.
  EXPECT_EQ(ids.size(), SESSION_MAX);  // no id repeats
  t.Create("u", 30);
  EXPECT_EQ(t.size(), SESSION_MAX);
  Session s;
  EXPECT_FALSE(t.Find(first, "u", 30, &s));
}

TEST(Sessions, TokenComparison) {
  EXPECT_TRUE(session_token_equal("abc", "abc"));
  EXPECT_FALSE(session_token_equal("abc", "abd"));
  EXPECT_FALSE(session_token_equal("abc", "ab"));
  // Even two empty tokens never compare equal.
  EXPECT_FALSE(session_token_equal("", ""));  // no token never matches
}

// The masking checks show header names matched without regard to case. interface_log_size returns
// 0 for anything outside 1 to 100000 or not all digits, including a value too large for an
// integer.
TEST(InterfaceText, EscapingMaskingAndLogSize) {
  EXPECT_EQ(html_escaped("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(interface_masked_value("proxy-authorization", "Basic eA=="), "********");
  EXPECT_EQ(interface_masked_value("Cookie", "a=b"), "********");
  EXPECT_EQ(interface_masked_value("User-Agent", "x"), "x");
  for (auto [text, size] : {std::pair{"1", 1}, {"100000", 100000}, {"0", 0}, {"100001", 0}, {"-5", 0},
                            {"12a", 0}, {"", 0}, {"99999999999999", 0}})
    EXPECT_EQ(interface_log_size(text), size) << text;
}

// The first LOGIN_FAILURES_MAX - 1 failures do not lock; the one that reaches LOGIN_FAILURES_MAX
// does. Wait then counts down the seconds left, from LOGIN_LOCKOUT to 1 in the last second.
TEST(LoginThrottle, LocksAfterFailuresWithinTheWindow) {
  LoginThrottle t;
  time_t now = 1000;
  for (int i = 1; i < LOGIN_FAILURES_MAX; i++) EXPECT_FALSE(t.Failed("10.0.0.1", now + i));
  EXPECT_EQ(t.Wait("10.0.0.1", now + LOGIN_FAILURES_MAX), 0);
  EXPECT_TRUE(t.Failed("10.0.0.1", now + LOGIN_FAILURES_MAX));
  time_t locked = now + LOGIN_FAILURES_MAX;
  EXPECT_EQ(t.Wait("10.0.0.1", locked), LOGIN_LOCKOUT);
  EXPECT_EQ(t.Wait("10.0.0.1", locked + LOGIN_LOCKOUT - 1), 1);
  EXPECT_EQ(t.Wait("10.0.0.2", locked), 0);  // only that address
  // Past the lockout the count starts again.
  EXPECT_EQ(t.Wait("10.0.0.1", locked + LOGIN_LOCKOUT), 0);
  // Once the lockout has passed, the count has been reset, so one new failure does not lock again.
  EXPECT_FALSE(t.Failed("10.0.0.1", locked + LOGIN_LOCKOUT));
}

// Failures are spaced W/(M-1)+1 apart, where W is LOGIN_WINDOW and M is LOGIN_FAILURES_MAX. Any M
// in a row then span (M-1)*(W/(M-1)+1), which is more than W, so they never fall inside one
// window.
TEST(LoginThrottle, OldFailuresAndSuccessesForgetTheCount) {
  LoginThrottle t;
  // Failures spread wider than the window never lock.
  for (int i = 0; i < 3 * LOGIN_FAILURES_MAX; i++)
    EXPECT_FALSE(t.Failed("a", 1000 + i * (LOGIN_WINDOW / (LOGIN_FAILURES_MAX - 1) + 1)));
  for (int i = 1; i < LOGIN_FAILURES_MAX; i++) t.Failed("b", 1000);
  // Succeeded clears the address's count, so the M-th failure that follows does not lock.
  t.Succeeded("b");
  EXPECT_FALSE(t.Failed("b", 1000));
}

// The first table holds twice LOGIN_ADDRESSES_MAX addresses and must stay within bounds. The
// second shows that eviction spares a locked address while new addresses flood in.
TEST(LoginThrottle, BoundedTable) {
  LoginThrottle t;
  for (size_t i = 0; i < 2 * LOGIN_ADDRESSES_MAX; i++) t.Failed("10.1." + std::to_string(i), 1000);
  EXPECT_LE(t.size(), LOGIN_ADDRESSES_MAX);
  // A locked address outlasts a flood of new ones.
  LoginThrottle u;
  for (int i = 0; i < LOGIN_FAILURES_MAX; i++) u.Failed("locked", 1000);
  for (size_t i = 0; i < 2 * LOGIN_ADDRESSES_MAX; i++) u.Failed("n" + std::to_string(i), 1001);
  EXPECT_LE(u.size(), LOGIN_ADDRESSES_MAX);
  EXPECT_GT(u.Wait("locked", 1002), 0);
}

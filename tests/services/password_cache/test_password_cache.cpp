// The password cache table, its locking wrappers and expiry, configured
// password formats, base64, the PAM conversation and the PAM check against
// a real service.
#include <crypt.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <cstring>
#include <string>

#include "base/runtime/globals.h"
#include "services/password_cache/pam_fixture.h"
#include "services/password_cache/password_cache.h"

namespace {

// Gives each test a new table of password_cachesize buckets and destroys it afterwards, so entries
// never cross between tests.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { t = password_cache_create(password_cachesize); }
  void TearDown() override { password_cache_destroy(t); }
  PASSWORD_CACHE_TABLE *t = nullptr;
};

// Two different names with the same bucket index.
std::pair<std::string, std::string> colliding_names(unsigned int buckets) {
  // Tries every pair of two-letter lowercase names, 676 * 676 combinations, and returns the first
  // two different names with the same key.
  for (char a = 'a'; a <= 'z'; a++)
    for (char b = 'a'; b <= 'z'; b++)
      for (char c = 'a'; c <= 'z'; c++)
        for (char d = 'a'; d <= 'z'; d++) {
          std::string x{a, b}, y{c, d};
          if (x != y && password_cache_key(buckets, x.c_str()) == password_cache_key(buckets, y.c_str()))
            return {x, y};
        }
  // Reached only when no two names share a bucket; the caller's ASSERT on an empty name stops the
  // test.
  return {};
}

}  // namespace

TEST_F(TableTest, KeyFollowsTheSignedByteSum) {
  // 8111 + 20*97 + (97>>2) + (97>>4) = 10081, modulo 8111.
  EXPECT_EQ(password_cache_key(8111, "a"), 1970u);
  // A byte above 127 counts as negative, with arithmetic shifts:
  // 8111 - 460 - 6 - 2.
  EXPECT_EQ(password_cache_key(8111, "\xe9"), 7643u);
  // The sum starts at the bucket count, so an empty name gives 8111 modulo 8111 = 0; with one
  // bucket every key is 0.
  EXPECT_EQ(password_cache_key(8111, ""), 0u);
  EXPECT_EQ(password_cache_key(1, "anything"), 0u);
}

TEST_F(TableTest, ExactPairsOnlyAndStoresDoNotDuplicate) {
  // Both names land in one bucket, so search has to compare the name itself, not only the key.
  auto [u1, u2] = colliding_names(t->buckets);
  ASSERT_FALSE(u1.empty());
  ASSERT_NE(password_cache_insert(t, u1.c_str(), "secret", PASSWORD_POSITIVE), nullptr);
  ASSERT_NE(password_cache_insert(t, u2.c_str(), "secret", PASSWORD_NEGATIVE), nullptr);
  // A null user or password is refused with nullptr rather than stored.
  EXPECT_EQ(password_cache_insert(t, nullptr, "x", PASSWORD_POSITIVE), nullptr);
  EXPECT_EQ(password_cache_insert(t, "x", nullptr, PASSWORD_POSITIVE), nullptr);

  // Same bucket, told apart by the exact comparison of user and password.
  ASSERT_NE(password_cache_search(t, u1.c_str(), "secret"), nullptr);
  EXPECT_EQ(password_cache_search(t, u1.c_str(), "secret")->result, PASSWORD_POSITIVE);
  EXPECT_EQ(password_cache_search(t, u2.c_str(), "secret")->result, PASSWORD_NEGATIVE);
  // A changed case or a shorter password misses: the match is on exact bytes.
  EXPECT_EQ(password_cache_search(t, u1.c_str(), "Secret"), nullptr);
  EXPECT_EQ(password_cache_search(t, u1.c_str(), "secre"), nullptr);
  std::string upper = u1;
  upper[0] = static_cast<char>(toupper(upper[0]));
  EXPECT_EQ(password_cache_search(t, upper.c_str(), "secret"), nullptr);

  // The entry keeps a keyed digest, not the password.
  PASSWORD_CACHE_ENTRY *e = password_cache_search(t, u1.c_str(), "secret");
  // The digest bytes are searched for the plain password, which must not appear.
  EXPECT_EQ(memmem(e->digest, sizeof(e->digest), "secret", 6), nullptr);

  // Purge removes only the exact pair; the other user in the same bucket stays.
  password_cache_purge(t, u1.c_str(), "secret");
  EXPECT_EQ(password_cache_search(t, u1.c_str(), "secret"), nullptr);
  EXPECT_NE(password_cache_search(t, u2.c_str(), "secret"), nullptr);
}

TEST_F(TableTest, UserRemoveTakesTheFirstEntryOfTheUserOnly) {
  password_cache_insert(t, "bob", "right", PASSWORD_POSITIVE);
  password_cache_insert(t, "bob", "wrong", PASSWORD_NEGATIVE);
  // Each call removes at most one entry and returns how many it removed; the first call takes
  // "right", inserted first, and leaves "wrong".
  EXPECT_EQ(password_cache_user_remove(t, "bob"), 1);
  EXPECT_EQ(password_cache_search(t, "bob", "right"), nullptr);
  EXPECT_NE(password_cache_search(t, "bob", "wrong"), nullptr);
  EXPECT_EQ(password_cache_user_remove(t, "bob"), 1);
  EXPECT_EQ(password_cache_user_remove(t, "bob"), 0);
  EXPECT_EQ(password_cache_user_remove(t, "nobody"), 0);
}

TEST_F(TableTest, ExpiryRemovesEntriesOfAgeOrMore) {
  PASSWORD_CACHE_ENTRY *old = password_cache_insert(t, "a", "1", PASSWORD_POSITIVE);
  PASSWORD_CACHE_ENTRY *edge = password_cache_insert(t, "b", "2", PASSWORD_POSITIVE);
  PASSWORD_CACHE_ENTRY *fresh = password_cache_insert(t, "c", "3", PASSWORD_NEGATIVE);
  // Timestamps are set by hand so expiry is tested against a fixed "now" instead of the clock.
  old->timestamp = 1000;
  edge->timestamp = 1400;
  fresh->timestamp = 1401;
  // Now 2000, age 600: stays when 2000 - 600 < stored.
  EXPECT_EQ(password_cache_expire(t, 600, 2000), 2);
  // The cutoff is 2000 - 600 = 1400: "a" at 1000 and "b" at exactly 1400 go, "c" at 1401 stays, 2
  // removed.
  EXPECT_EQ(password_cache_search(t, "a", "1"), nullptr);
  EXPECT_EQ(password_cache_search(t, "b", "2"), nullptr);
  EXPECT_NE(password_cache_search(t, "c", "3"), nullptr);
  // A second pass with the same numbers finds nothing left to expire.
  EXPECT_EQ(password_cache_expire(t, 600, 2000), 0);
}

TEST(PasswordCache, ProcessTableUnderItsLock) {
  // Uses the process-wide table password_cache, which starts null: check returns 0 and update
  // stores nothing.
  EXPECT_EQ(check_password_cache("u", "p"), 0);  // no table yet
  update_password_cache("u", "p", PASSWORD_POSITIVE);  // nothing to store into
  password_cache = password_cache_create(31);
  update_password_cache("u", "p", PASSWORD_NEGATIVE);
  EXPECT_EQ(check_password_cache("u", "p"), PASSWORD_NEGATIVE);
  // A new outcome replaces the old one rather than adding a second entry.
  update_password_cache("u", "p", PASSWORD_POSITIVE);
  EXPECT_EQ(check_password_cache("u", "p"), PASSWORD_POSITIVE);
  // Exactly one entry for "u" exists after two updates, so the second remove finds none.
  EXPECT_EQ(password_cache_user_remove(password_cache, "u"), 1);
  EXPECT_EQ(password_cache_user_remove(password_cache, "u"), 0);

  update_password_cache("u", "p", PASSWORD_POSITIVE);
  int saved = password_cachexpire;
  // With an age of 0 every entry counts as old; the saved setting is restored right after the
  // clean so later tests see it.
  password_cachexpire = 0;  // everything is old
  password_cache_clean(nullptr);
  password_cachexpire = saved;
  EXPECT_EQ(check_password_cache("u", "p"), 0);
  // Destroyed and reset to null, so a later test again starts without a table.
  password_cache_destroy(password_cache);
  password_cache = nullptr;
}

TEST(PasswordHash, StoredFormats) {
  struct crypt_data data {};
  // The "$6$" and "$5$" salts select SHA-512 and SHA-256 crypt; data is reused, so each result is
  // copied into a std::string before the next call.
  std::string sha512 = crypt_r("s3cret", "$6$saltsalt$", &data);
  std::string sha256 = crypt_r("s3cret", "$5$othersalt$", &data);
  // The stored value for the {SSHA256} rows; a five-byte payload and text that is not base64 are
  // both refused.
  std::string ssha = password_ssha256("s3cret", "NaCl\x01\x02");
  struct Case {
    std::string stored, given;
    bool ok;
  } cases[] = {
      {"s3cret", "s3cret", true},
      {"s3cret", "s3cre", false},
      {"s3cret", "s3cret!", false},
      {"s3cret", "S3cret", false},
      {sha512, "s3cret", true},
      {sha512, "wrong", false},
      {sha512, sha512, false},  // a hash is never compared as text
      {sha256, "s3cret", true},
      {ssha, "s3cret", true},
      {ssha, "s3cret ", false},
      {"{SSHA256}not base64!", "s3cret", false},
      {"{SSHA256}" + base64_encode(reinterpret_cast<const unsigned char *>("short"), 5), "s3cret", false},
      {"$zz$unknownmethod", "$zz$unknownmethod", false},
  };
  // Each failure names both strings, so the failing row can be found.
  for (const auto &c : cases)
    EXPECT_EQ(password_hash_check(c.stored.c_str(), c.given.c_str()), c.ok) << c.stored << " / " << c.given;
  // A null on either side fails instead of matching.
  EXPECT_FALSE(password_hash_check(nullptr, "x"));
  EXPECT_FALSE(password_hash_check("x", nullptr));
}

TEST(Base64, DecodeIsStrictAndBounded) {
  // The 16-byte buffer bounds every decode; the last row decodes to 17 bytes and must return -1
  // without writing past it.
  unsigned char out[16];
  struct Case {
    const char *text;
    long length;
    const char *decoded;
  } cases[] = {
      {"d2VidXNlcjp3ZWJwdw==", 13, "webuser:webpw"},
      {"d2VidXNlcjp3ZWJwdw", 13, "webuser:webpw"},  // padding optional
      {"YQ==", 1, "a"},
      {"", 0, ""},
      {"YQ=", -1, nullptr},     // padding that does not complete a group
      {"Y", -1, nullptr},       // a single character carries no byte
      {"d2Vi dXNl", -1, nullptr},
      {"d2Vi*XNl", -1, nullptr},
      {"YQ==YQ==", -1, nullptr},  // padding inside
      {"MDEyMzQ1Njc4OWFiY2RlZmc=", -1, nullptr},  // 17 bytes do not fit
  };
  for (const auto &c : cases) {
    long n = base64_decode(c.text, strlen(c.text), out, sizeof(out));
    EXPECT_EQ(n, c.length) << c.text;
    // Bytes are compared only for rows that expect success and got it; -1 marks any refusal.
    if (c.decoded && n >= 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.decoded);
    }
  }
  const unsigned char raw[] = {0xff, 0x00, 0x10, 0x7f};
  std::string enc = base64_encode(raw, sizeof(raw));
  // Four bytes make one full 3-byte group, "/wAQ", and one leftover byte, 0x7f, giving "fw" and
  // two "=" pads.
  EXPECT_EQ(enc, "/wAQfw==");
  EXPECT_EQ(base64_decode(enc.c_str(), enc.size(), out, sizeof(out)), 4);
  EXPECT_EQ(memcmp(out, raw, 4), 0);
}

TEST(PamConversation, OnlyPromptsGetThePassword) {
  // In order: an info message, an echo-off prompt, an error message and an echo-on prompt.
  struct pam_message m[4] = {{PAM_TEXT_INFO, "welcome"},
                             {PAM_PROMPT_ECHO_OFF, "Password: "},
                             {PAM_ERROR_MSG, "oops"},
                             {PAM_PROMPT_ECHO_ON, "Token: "}};
  const struct pam_message *msgs[4] = {&m[0], &m[1], &m[2], &m[3]};
  struct pam_response *resp = nullptr;
  char password[] = "pw";
  // The last argument is the conversation's application data, here the password to answer with.
  ASSERT_EQ(auth_pam_talker(4, msgs, &resp, password), PAM_SUCCESS);
  ASSERT_NE(resp, nullptr);
  // Messages that are not prompts get a null reply; both kinds of prompt get a copy of the
  // password.
  EXPECT_EQ(resp[0].resp, nullptr);
  ASSERT_NE(resp[1].resp, nullptr);
  EXPECT_STREQ(resp[1].resp, "pw");
  EXPECT_EQ(resp[2].resp, nullptr);
  ASSERT_NE(resp[3].resp, nullptr);
  EXPECT_STREQ(resp[3].resp, "pw");
  // The talker allocates the reply array and its strings; the caller frees both with free.
  for (int i = 0; i < 4; i++) free(resp[i].resp);
  free(resp);

  // A call with zero messages does not succeed.
  EXPECT_NE(auth_pam_talker(0, msgs, &resp, password), PAM_SUCCESS);
}

class PamTest : public ::testing::Test {
 protected:
  // Builds the service once for the suite and keeps its error text, so each test can skip with the
  // reason when not root or db5.3_load is missing.
  static void SetUpTestSuite() { why_not = service.start(); }
  static void TearDownTestSuite() { service.stop(); }
  void SetUp() override {
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
  static pam_fixture::PamService service;
  static std::string why_not;
};
// The static members need definitions outside the class.
pam_fixture::PamService PamTest::service;
std::string PamTest::why_not;

TEST_F(PamTest, ResultsOfTheRealService) {
  EXPECT_EQ(auth_pam("webuser", "webpw"), PAM_SUCCESS);
  EXPECT_EQ(auth_pam("other", "otherpw"), PAM_SUCCESS);
  EXPECT_EQ(auth_pam("webuser", "otherpw"), PAM_AUTH_ERR);
  EXPECT_EQ(auth_pam("webuser", ""), PAM_AUTH_ERR);
  // An unknown name is told apart from a wrong password: PAM_USER_UNKNOWN against PAM_AUTH_ERR.
  EXPECT_EQ(auth_pam("nouser", "x"), PAM_USER_UNKNOWN);
  // Over-long names and passwords never reach PAM.
  std::string long_text(CREDENTIAL_TEXT_MAX + 1, 'a');
  // CREDENTIAL_TEXT_MAX + 1 characters is one over the limit and gives PAM_BUF_ERR for either
  // argument.
  EXPECT_EQ(auth_pam(long_text.c_str(), "webpw"), PAM_BUF_ERR);
  EXPECT_EQ(auth_pam("webuser", long_text.c_str()), PAM_BUF_ERR);
  // An unknown service is a failure, not a crash.
  char saved[sizeof(pamfile)];
  // pamfile holds the global service name that start() set; it is saved and put back so the rest
  // of the suite uses the fixture's service.
  memcpy(saved, pamfile, sizeof(pamfile));
  strcpy(pamfile, "korvane-test-no-such-service");
  EXPECT_NE(auth_pam("webuser", "webpw"), PAM_SUCCESS);
  memcpy(pamfile, saved, sizeof(pamfile));
}

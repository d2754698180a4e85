// The signature of the authentication service exchange is a wire format
// that outside services implement: pinned here.
#include <gtest/gtest.h>

#include "services/ntlm/ntlm.h"

TEST(NtlmServiceSignature, HmacSha256OverTheJoinedFields) {
  EXPECT_EQ(ntlm_service_sign("shared", "request", "abc123", "127.0.0.1", "NTLM TlRMTVNTUAABAAAA", ""),
            "985c6ce3ebc9366ffd67c72c7de322f09541ddb8c2dde20a00e8b73750051bf0");
  // Every field, the key and the kind change it.
  std::string base = ntlm_service_sign("k", "response", "n", "200", "alice", "");
  EXPECT_NE(base, ntlm_service_sign("K", "response", "n", "200", "alice", ""));
  EXPECT_NE(base, ntlm_service_sign("k", "request", "n", "200", "alice", ""));
  EXPECT_NE(base, ntlm_service_sign("k", "response", "m", "200", "alice", ""));
  EXPECT_NE(base, ntlm_service_sign("k", "response", "n", "407", "alice", ""));
  EXPECT_NE(base, ntlm_service_sign("k", "response", "n", "200", "alicf", ""));
  EXPECT_NE(base, ntlm_service_sign("k", "response", "n", "200", "alice", "uid=alice"));
}

TEST(NtlmKerberos, NoPrincipalMeansNotReady) {
  EXPECT_NE(setup_gss_service_name(""), 0);
  EXPECT_FALSE(kerberos_ready());
}

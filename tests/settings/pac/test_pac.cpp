// The "direct" entries of the section "pac" and the script made from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/pac/pac.h"

namespace {

// Returns "refused " plus the entry the parser rejected, or else just the generated tests of the
// script, so each case compares only the lines its entries produce.
std::string parsed(const std::string &text) {
  std::vector<PacDirect> entries;
  std::string bad, why;
  if (!pac_direct_parse(text, &entries, &bad, &why)) return "refused " + bad;
  PacSettings s;
  s.direct = entries;
  // "p:1" is only the proxy of the final return, which the slice below leaves out.
  std::string script = pac_script(s, "p:1");
  // The lines between the function's head and its last return.
  size_t from = script.find("{\n") + 2, to = script.find("  return \"PROXY");
  return script.substr(from, to - from);
}

}  // namespace

TEST(PacDirect, EntriesBecomeTests) {
  const struct {
    const char *text, *want;
  } cases[] = {
      {"", ""},
      {"Intranet.Example", "  if (host == \"intranet.example\" || dnsDomainIs(host, \".intranet.example\")) return \"DIRECT\";\n"},
      {".corp.example.", "  if (host == \"corp.example\" || dnsDomainIs(host, \".corp.example\")) return \"DIRECT\";\n"},
      {"*.corp.example", "  if (shExpMatch(host, \"*.corp.example\")) return \"DIRECT\";\n"},
      {"10.0.0.0/8", "  if (isInNet(host, \"10.0.0.0\", \"255.0.0.0\")) return \"DIRECT\";\n"},
      {"192.168.1.0/255.255.255.0", "  if (isInNet(host, \"192.168.1.0\", \"255.255.255.0\")) return \"DIRECT\";\n"},
      {"192.0.2.7", "  if (isInNet(host, \"192.0.2.7\", \"255.255.255.255\")) return \"DIRECT\";\n"},
      {"0.0.0.0/0", "  if (isInNet(host, \"0.0.0.0\", \"0.0.0.0\")) return \"DIRECT\";\n"},
      // Names first, whatever the order given: isInNet costs a lookup.
      {"10.1.0.0/16,\n a.example  b.example",
       "  if (host == \"a.example\" || dnsDomainIs(host, \".a.example\")) return \"DIRECT\";\n"
       "  if (host == \"b.example\" || dnsDomainIs(host, \".b.example\")) return \"DIRECT\";\n"
       "  if (isInNet(host, \"10.1.0.0\", \"255.255.0.0\")) return \"DIRECT\";\n"},
      // Refused: bad networks, what a script string could be broken out by.
      {"10.0.0.0/33", "refused 10.0.0.0/33"},
      {"10.0.0.1/8", "refused 10.0.0.1/8"},
      {"10.0.0.0/255.0.255.0", "refused 10.0.0.0/255.0.255.0"},
      {"300.1.1.1", "refused 300.1.1.1"},
      {"10.0.0", "refused 10.0.0"},
      {"ok.example,2001:db8::/32", "refused 2001:db8::/32"},
      {"a\"b.example", "refused a\"b.example"},
      {"a\\b", "refused a\\b"},
      {"x..example", "refused x..example"},
  };
  // A failing row reports the entry text it came from.
  for (const auto &c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text;
}

TEST(PacProxy, HostAndPort) {
  // An empty proxy is accepted; otherwise a host or bracketed IPv6 address needs a port from 1 to
  // 65535, and spaces, quotes and trailing text are refused.
  for (const char *good : {"", "proxy.example:3128", "192.0.2.1:8080", "[2001:db8::1]:8080"})
    EXPECT_TRUE(pac_proxy_valid(good)) << good;
  for (const char *bad : {"proxy.example", "proxy.example:0", "proxy.example:65536", ":8080", "a\"b:80", "a b:80",
                          "[2001:db8::1:8080", "2001:db8::1:8080", "x:80; DIRECT"})
    EXPECT_FALSE(pac_proxy_valid(bad)) << bad;
  PacSettings s;
  // The proxy text appears as given in the function's last return line.
  EXPECT_NE(pac_script(s, "[::1]:8080").find("  return \"PROXY [::1]:8080\";\n}\n"), std::string::npos);
}

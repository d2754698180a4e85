// The cluster section's Redis address: host and port, or a socket path.
#include <gtest/gtest.h>

#include <string>

#include "services/cluster/cluster.h"

TEST(RedisAddress, AcceptedAndRefused) {
  const struct {
    const char *text;
    const char *host;  // null: refused
    int port;
    const char *socket;
  } cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", 6379, ""},
      {"redis.example:1", "redis.example", 1, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"/run/redis/redis.sock", "", 0, "/run/redis/redis.sock"},
      {"", nullptr, 0, ""},
      {"127.0.0.1", nullptr, 0, ""},
      {":6379", nullptr, 0, ""},
      {"127.0.0.1:", nullptr, 0, ""},
      {"127.0.0.1:0", nullptr, 0, ""},
      {"127.0.0.1:65536", nullptr, 0, ""},
      {"127.0.0.1:63 79", nullptr, 0, ""},
      {"127.0.0.1:+6379", nullptr, 0, ""},
      {"::1:6379", nullptr, 0, ""},
      {"[::1:6379", nullptr, 0, ""},
      {"[]:6379", nullptr, 0, ""},
      {"[example]:6379", nullptr, 0, ""},
      {"bad host:6379", nullptr, 0, ""},
      {"-host:6379", nullptr, 0, ""},
      {"relative/redis.sock", nullptr, 0, ""},
  };
  for (const auto &c : cases) {
    RedisAddress a;
    std::string why;
    bool ok = cluster_redis_parse(c.text, &a, &why);
    EXPECT_EQ(ok, c.host != nullptr) << c.text << ": " << why;
    if (!ok || !c.host) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.socket_path, c.socket) << c.text;
    // Shown as typed, so the log names the server the admin wrote.
    EXPECT_EQ(a.text(), c.text);
  }
  // A socket path that does not fit a socket address.
  RedisAddress a;
  std::string why;
  EXPECT_TRUE(cluster_redis_parse("/" + std::string(106, 's'), &a, &why));
  EXPECT_FALSE(cluster_redis_parse("/" + std::string(107, 's'), &a, &why));
}

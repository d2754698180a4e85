// What a node keeps of its own when it takes a configuration published by
// another: its listeners, link and name, host name, temporary directory,
// cache stores and ICP port; everything else comes from the published one.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

#include "services/cluster/cluster.h"

namespace {

// Prints in tinyxml2's compact mode, with no indentation or line breaks, so a whole document can
// be compared against a one-line expected string.
std::string print(const tinyxml2::XMLDocument &doc) {
  tinyxml2::XMLPrinter printer(nullptr, true);
  doc.Print(&printer);
  return printer.CStr();
}

// Parses the published document and the node's own, lets cluster_config_keep_own rewrite the
// published one in place from the own root element, and returns it printed. A parse failure is
// reported but the case still runs, so it also shows up as a mismatch that names the case.
std::string merged(const char *incoming, const char *own) {
  tinyxml2::XMLDocument in, mine;
  EXPECT_EQ(in.Parse(incoming), tinyxml2::XML_SUCCESS);
  EXPECT_EQ(mine.Parse(own), tinyxml2::XML_SUCCESS);
  cluster_config_keep_own(&in, mine.FirstChildElement("korvane"));
  return print(in);
}

}  // namespace

// Each case gives a published document, the node's own one and the expected merge. The third case
// shows where own options land: the own stores replace the published one in their own order, the
// published ICP port is dropped because the node has none, the published enabled value stays, and
// the own host name is appended after poolsize.
TEST(ClusterConfigParts, PublishedPartsReplacedByTheNodesOwn) {
  const struct {
    const char *what, *incoming, *own, *expected;
  } cases[] = {
      {"shared sections come from the published document, own sections from the node",
       "<korvane><access><x>new</x></access></korvane>",
       "<korvane><network><listen><port>1</port></listen></network><cluster><node>a</node></cluster>"
       "<access><x>old</x></access></korvane>",
       "<korvane><access><x>new</x></access><network><listen><port>1</port></listen></network>"
       "<cluster><node>a</node></cluster></korvane>"},
      {"a listener or node name put into the published document is not taken",
       "<korvane><network><listen><port>2</port></listen></network><cluster><node>b</node></cluster></korvane>",
       "<korvane><network><listen><port>1</port></listen></network><cluster><node>a</node></cluster></korvane>",
       "<korvane><network><listen><port>1</port></listen></network><cluster><node>a</node></cluster></korvane>"},
      {"options of a shared section that are the node's own: every store, in order, and the host name",
       "<korvane><cache><enabled>true</enabled><store><dir>b</dir></store><icpport>2</icpport></cache>"
       "<general><hostname>b</hostname><poolsize>9</poolsize></general></korvane>",
       "<korvane><cache><enabled>false</enabled><store><dir>a1</dir></store><store><dir>a2</dir></store>"
       "</cache><general><hostname>a</hostname><poolsize>1</poolsize></general></korvane>",
       "<korvane><cache><enabled>true</enabled><store><dir>a1</dir></store><store><dir>a2</dir></store></cache>"
       "<general><poolsize>9</poolsize><hostname>a</hostname></general></korvane>"},
      {"an own part the node does not have is not taken from the published document either",
       "<korvane><cache><store><dir>b</dir></store></cache><general><tmpdir>/b</tmpdir></general></korvane>",
       "<korvane></korvane>", "<korvane><cache/><general/></korvane>"},
      {"a section the published document lacks is made for the node's own option",
       "<korvane></korvane>", "<korvane><general><hostname>a</hostname></general></korvane>",
       "<korvane><general><hostname>a</hostname></general></korvane>"},
  };
  for (const auto &c : cases) EXPECT_EQ(merged(c.incoming, c.own), c.expected) << c.what;
}

// Stripping removes both network elements, cluster, the store, tmpdir and hostname. An emptied
// general stays as an empty element, and limits is kept as it is.
TEST(ClusterConfigParts, StrippedForPublishing) {
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse("<korvane><network/><network/><cluster/><cache><store/><maxsize>1</maxsize></cache>"
                      "<general><tmpdir>t</tmpdir><hostname>h</hostname></general><limits/></korvane>"),
            tinyxml2::XML_SUCCESS);
  cluster_config_strip(doc.FirstChildElement("korvane"));
  EXPECT_EQ(print(doc), "<korvane><cache><maxsize>1</maxsize></cache><general/><limits/></korvane>");
}

// The antivirus sections built from the scanner table against the shipped
// schema: each scanner's options and rule fields land in the settings a
// scan reads (several are plain text of the same type, so a row that names
// them out of order passes the start-up type check and only shows here),
// the group option is checked, and the sections take their filter points
// and give them back.
#include <grp.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/section/config_fixture.h"
#include "core/extensions/filter.h"
#include "policy/antivirus/antivirus.h"

using namespace config_fixture;

namespace {

// Loads the section's element, failing the test with the flaw's words.
void load(Section &section, const std::string &xml) {
  // The element is wrapped in the korvane root, as every document built in these tests is.
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse("<korvane>" + xml + "</korvane>"));
  try {
    section.load(doc.get(), true);
  } catch (const FieldError &e) {
    // ADD_FAILURE does not stop the test, so the caller still compares whatever the section did
    // load, and the failure carries the flaw's own description.
    ADD_FAILURE() << e.describe();
  }
}

// Name of the process's real group, or empty when getgrgid finds no entry for it.
std::string own_group() {
  const struct group *g = getgrgid(getgid());
  return g ? g->gr_name : "";
}

}  // namespace

// The scanners take different mixes of options, so a field read into the wrong setting shows as a
// mismatch in that scanner's case, labelled with the section's name.
TEST(AntivirusSections, EachScannerReadsItsOwnFields) {
  schema_use_shipped();
  const std::string group = own_group();
  // Without a named group for this gid, the FProt and Kaspersky elements could not name a group
  // that resolves, so the test stops here.
  ASSERT_FALSE(group.empty());
  // The gid expected after loading is the process's own, reached only through the group name
  // written in the element.
  const long gid = static_cast<long>(getgid());
  struct Case {
    Scanner scanner;
    std::string xml;  // the section's element
    AntivirusSettings want;
    AntivirusRule rule;  // its only rule
  };
  // Builds the expected settings with on set; the ClamAV case has no group element and Sophie an
  // empty one, and both expect gid to stay at -1.
  auto settings = [](const char *tmpl, const char *address, int port, const char *socket, long g, ScanFailure f) {
    AntivirusSettings s;
    s.on = true;
    s.template_name = tmpl;
    s.address = address;
    s.port = port;
    s.socket_path = socket;
    s.gid = g;
    s.on_failure = f;
    return s;
  };
  // Expected rule: groups and profiles split on commas, and options is a bit mask, so the FProt
  // element's "archive,heuristics" must equal FPROT_ARCHIVE | FPROT_HEURISTICS.
  auto rule = [](const char *comment, const char *groups, const char *profiles, const char *tmpl, int depth,
                 unsigned options) {
    AntivirusRule r;
    r.enabled = true;
    r.comment = comment;
    r.user_groups = StringList(groups, ',');
    r.profiles = StringList(profiles, ',');
    r.template_name = tmpl;
    r.archive_depth = depth;
    r.options = options;
    return r;
  };
  // ClamAV's address element holds a path yet is expected in address with socket_path empty, and
  // Sophie's host element lands in address beside its own socket.
  Case cases[] = {
      {Scanner::ClamAV,
       "<clamav><enabled>true</enabled><address>/run/clamd.sock</address><port>3999</port>"
       "<template>cvirus</template><onfailure>refuse</onfailure>"
       "<scan><enabled>true</enabled><comment>c</comment><usergroups>staff</usergroups>"
       "<profiles>kids</profiles><template>crule</template></scan></clamav>",
       settings("cvirus", "/run/clamd.sock", 3999, "", -1, ScanFailure::Refuse),
       rule("c", "staff", "kids", "crule", 0, 0)},
      {Scanner::FProt,
       "<fprot><enabled>true</enabled><template>fvirus</template><port>10299</port><group>" + group +
           "</group><onfailure>deliver</onfailure>"
           "<scan><enabled>true</enabled><comment>f</comment><profiles>lab</profiles><template>frule</template>"
           "<archivedepth>3</archivedepth><options>archive,heuristics</options></scan></fprot>",
       settings("fvirus", "", 10299, "", gid, ScanFailure::Deliver),
       rule("f", "", "lab", "frule", 3, FPROT_ARCHIVE | FPROT_HEURISTICS)},
      {Scanner::Kaspersky,
       "<kaspersky><enabled>true</enabled><template>kvirus</template><socket>/run/kav</socket><group>" + group +
           "</group><onfailure>refuse</onfailure>"
           "<scan><enabled>true</enabled><comment>k</comment><profiles>office</profiles>"
           "<template>krule</template></scan></kaspersky>",
       settings("kvirus", "", 0, "/run/kav", gid, ScanFailure::Refuse), rule("k", "", "office", "krule", 0, 0)},
      {Scanner::Sophie,
       "<sophie><enabled>true</enabled><socket>/run/sophie</socket><host>scan.test</host><port>4999</port>"
       "<template>svirus</template><group></group><onfailure>refuse</onfailure>"
       "<scan><enabled>true</enabled><comment>s</comment><profiles>guests</profiles>"
       "<template>srule</template></scan></sophie>",
       settings("svirus", "scan.test", 4999, "/run/sophie", -1, ScanFailure::Refuse),
       rule("s", "", "guests", "srule", 0, 0)},
  };
  for (const Case &c : cases) {
    // Constructing a section makes it the one antivirus_section returns for its scanner; the reset
    // below clears that, so each case starts with none.
    auto section = std::make_unique<AntivirusSection>(c.scanner);
    EXPECT_EQ(antivirus_section(c.scanner), section.get());
    // Before loading, the settings are off.
    EXPECT_FALSE(section->settings()->on) << section->name;
    load(*section, c.xml);
    auto s = section->settings();
    const std::string &n = section->name;
    EXPECT_EQ(s->on, c.want.on) << n;
    EXPECT_EQ(s->template_name, c.want.template_name) << n;
    EXPECT_EQ(s->address, c.want.address) << n;
    EXPECT_EQ(s->port, c.want.port) << n;
    EXPECT_EQ(s->socket_path, c.want.socket_path) << n;
    EXPECT_EQ(s->gid, c.want.gid) << n;
    EXPECT_EQ(s->on_failure, c.want.on_failure) << n;
    // ASSERT so that rules[0] is read only when exactly one rule was loaded.
    ASSERT_EQ(s->rules.size(), 1u) << n;
    const AntivirusRule &r = s->rules[0];
    EXPECT_EQ(r.enabled, c.rule.enabled) << n;
    EXPECT_EQ(r.comment, c.rule.comment) << n;
    EXPECT_EQ(r.user_groups, c.rule.user_groups) << n;
    EXPECT_EQ(r.profiles, c.rule.profiles) << n;
    EXPECT_EQ(r.template_name, c.rule.template_name) << n;
    EXPECT_EQ(r.archive_depth, c.rule.archive_depth) << n;
    EXPECT_EQ(r.options, c.rule.options) << n;
    section.reset();
    EXPECT_EQ(antivirus_section(c.scanner), nullptr);
  }
}

// A group name getgrnam cannot find must give a flaw on the group field for the three scanners
// that have one; an empty group is not looked up, and ClamAV's address holding the same word
// raises nothing.
TEST(AntivirusSections, GroupThatDoesNotExistIsRefusedOnlyWhereThereIsAGroupOption) {
  schema_use_shipped();
  const char *missing = "no-such-group-kv";
  // The cases rely on this name not resolving on the machine running the test.
  ASSERT_EQ(getgrnam(missing), nullptr);
  struct Case {
    Scanner scanner;
    std::string xml;
    bool refused;
  } cases[] = {
      {Scanner::FProt, std::string("<fprot><group>") + missing + "</group></fprot>", true},
      {Scanner::Kaspersky, std::string("<kaspersky><group>") + missing + "</group></kaspersky>", true},
      {Scanner::Sophie, std::string("<sophie><group>") + missing + "</group></sophie>", true},
      {Scanner::Sophie, "<sophie><group></group></sophie>", false},
      // No group option: its address is not a group name.
      {Scanner::ClamAV, std::string("<clamav><address>") + missing + "</address></clamav>", false},
  };
  for (const Case &c : cases) {
    AntivirusSection section(c.scanner);
    std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse("<korvane>" + c.xml + "</korvane>"));
    // stage collects flaws in a vector instead of throwing, and returns true even for the refused
    // cases, so the refusal shows only through flaws.
    SectionLoad staged;
    std::vector<FieldError> flaws;
    ASSERT_TRUE(section.stage(doc.get(), true, staged, &flaws)) << c.xml;
    EXPECT_EQ(!flaws.empty(), c.refused) << c.xml;
    // Guards flaws[0]; a refused case that produced no flaw has already failed the check above.
    if (c.refused && !flaws.empty()) {
      EXPECT_EQ(flaws[0].field, "group") << c.xml;
    }
  }
}

// Sections add their filters when constructed and remove them when destroyed.
TEST(AntivirusSections, TakeTheirFilterPointsAndGiveThemBack) {
  schema_use_shipped();
  // Any filter left by another section would throw off the counts below.
  ASSERT_FALSE(filters.has(FilterPoint::ResponseBodyCheck));
  {
    AntivirusSection fprot(Scanner::FProt);
    AntivirusSection clamav(Scanner::ClamAV);
    // Each of the two sections adds its own buffer filter and body check.
    EXPECT_EQ(filters.at(FilterPoint::ResponseBuffer).size(), 2u);
    EXPECT_EQ(filters.at(FilterPoint::ResponseBodyCheck).size(), 2u);
    // The head checks every section shares are added once.
    EXPECT_EQ(filters.at(FilterPoint::ResponseUnbuffered).size(), 1u);
    // The log point is likewise held once for both sections.
    EXPECT_EQ(filters.at(FilterPoint::Log).size(), 1u);
  }
  // With both sections destroyed, no point is left, the shared ones included.
  EXPECT_FALSE(filters.has(FilterPoint::ResponseBuffer));
  EXPECT_FALSE(filters.has(FilterPoint::ResponseBodyCheck));
  EXPECT_FALSE(filters.has(FilterPoint::ResponseUnbuffered));
  EXPECT_FALSE(filters.has(FilterPoint::Log));
}

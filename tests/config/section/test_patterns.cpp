// Fields the schema marks as regular expressions: every one is compiled when
// a configuration is staged, with the options its section compiles it with,
// only where it is a pattern (the rule kinds and the switch its mark
// names), and each failure is named with its section, rule, field, line
// and PCRE2's words; a load gathers every problem, not only the first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/section/config_fixture.h"
#include "config/section/configdoc.h"
#include "config/section/section.h"

using namespace config_fixture;

namespace {

// The global match is a rule pattern wherever it appears. In the rule template, user is a pattern
// only while auth is true (when="auth"), name only in deny rules (rules="deny"), and search is a
// substitution. count and level are plain INTs, used to raise flaws that are not patterns.
const char *const kSchema = R"(<?xml version="1.0"?>
<section>
  <pat>
    <comment>Patterns</comment>
    <desc>A section for tests</desc>
    <global>
      <match n="0"><comment>Match</comment><value/><type>STRING</type><regex>rule</regex><desc/></match>
      <count n="1"><comment>Count</comment><value>1</value><type>INT</type><desc/></count>
    </global>
    <template>
      <rule>
        <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <comment n="1"><comment>Comment</comment><value/><type>STRING</type><desc/></comment>
        <auth n="2"><comment>Auth</comment><value>false</value><type>BOOL</type><desc/></auth>
        <user n="3"><comment>User</comment><value/><type>STRING</type><regex when="auth">rule</regex><desc/></user>
        <name n="4"><comment>Name</comment><value/><type>STRING</type><regex rules="deny">rule</regex><desc/></name>
        <search n="5"><comment>Search</comment><value/><type>STRING</type><regex>substitution</regex><desc/></search>
        <level n="6"><comment>Level</comment><value>0</value><type>INT</type><desc/></level>
      </rule>
    </template>
    <subsection>
      <allow><comment>Allow</comment><template>rule</template><desc>Allow rules</desc></allow>
      <deny><comment>Deny</comment><template>rule</template><desc>Deny rules</desc></deny>
    </subsection>
  </pat>
</section>)";

// Counts update calls, so a failed load can be shown not to have applied anything.
class PatSection : public Section {
 public:
  int updates = 0;
  PatSection() : Section("pat") {}
  void update() override { updates++; }
};

std::string doc_with(const std::string &body) { return "<korvane>\n<pat>\n" + body + "\n</pat>\n</korvane>"; }

// Passing the vector makes stage gather every flaw instead of throwing the first. The document is
// freed on return, while the returned flaws stay readable.
std::vector<FieldError> stage_flaws(PatSection &s, const std::string &body) {
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(doc_with(body)));
  SectionLoad load;
  std::vector<FieldError> flaws;
  s.stage(doc.get(), true, load, &flaws);
  return flaws;
}

class PatternFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema goes in before any PatSection is built.
    log_to_stderr();
    schema_use_text(kSchema);
  }
};

}  // namespace

TEST_F(PatternFieldTest, CompiledWhereTheMarkSaysItIsAPattern) {
  struct Case {
    const char *what;
    std::string body;
    std::string field;  // of the one flaw; empty: none
  } cases[] = {
      {"good patterns", "<match>^a.*b$</match><deny><user>x</user><name>^X-</name><search>a(b)</search></deny>", ""},
      {"bad option", "<match>a[</match>", "match"},
      // A fixed user name is no pattern: DOMAIN\user would not compile.
      {"plain text while the switch is off", "<allow><auth>false</auth><user>DOMAIN\\user</user></allow>", ""},
      {"pattern once the switch is on", "<allow><auth>true</auth><user>DOMAIN\\user</user></allow>", "user"},
      {"not a pattern in this kind of rule", "<allow><name>X-(</name></allow>", ""},
      {"a pattern in that kind", "<deny><name>X-(</name></deny>", "name"},
      // Substitutions are compiled extended: "#" starts a comment there.
      {"comment of an extended pattern", "<allow><search>a #(</search></allow>", ""},
      {"bad substitution", "<allow><search>a (</search></allow>", "search"},
      {"a disabled rule is still checked", "<allow><enabled>false</enabled><search>(?&lt;n</search></allow>", "search"},
  };
  // A fresh section for each case, so no case sees another's rules.
  for (const auto &c : cases) {
    PatSection s;
    std::vector<FieldError> flaws = stage_flaws(s, c.body);
    // An empty field means no flaw is expected; if one appears anyway, its description is printed.
    if (c.field.empty()) {
      EXPECT_TRUE(flaws.empty()) << c.what << ": " << (flaws.empty() ? "" : flaws[0].describe());
    } else {
      // Exactly one flaw is expected, and it must name the case's field.
      ASSERT_EQ(flaws.size(), 1u) << c.what;
      EXPECT_EQ(flaws[0].field, c.field) << c.what;
    }
  }
}

TEST_F(PatternFieldTest, FlawNamesRuleFieldPatternLineAndPcreMessage) {
  PatSection s;
  std::vector<FieldError> flaws = stage_flaws(
      s, "<deny><comment>first</comment></deny>\n<deny><comment>Bad hosts</comment>\n<name>ads(</name></deny>");
  ASSERT_EQ(flaws.size(), 1u);
  EXPECT_EQ(flaws[0].line, 5);  // the field's own line in the document
  EXPECT_EQ(flaws[0].describe(),
            "section pat, rule deny #2 (\"Bad hosts\"), field name, value \"ads(\": is not a valid regular "
            "expression: missing closing parenthesis at offset 4");
}

TEST_F(PatternFieldTest, EveryProblemIsGatheredAndAPlainStageThrowsTheFirst) {
  // Five flaws: count and level are not integers, search does not compile, name does not compile
  // in a deny rule, and stray is no field of the rule. The expected order puts stray first, then
  // the rest in document order.
  const std::string body =
      "<count>many</count>\n<allow><level>x</level><search>(</search></allow>\n"
      "<deny><name>[</name><stray/></deny>";
  {
    PatSection s;
    std::vector<FieldError> flaws = stage_flaws(s, body);
    std::vector<std::string> fields;
    for (const FieldError &f : flaws) fields.push_back(f.field);
    EXPECT_EQ(fields, (std::vector<std::string>{"stray", "count", "level", "search", "name"}));
  }
  {
    PatSection s;
    std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(doc_with(body)));
    SectionLoad load;
    // Without a vector, the first flaw is thrown as a FieldError.
    EXPECT_THROW(s.stage(doc.get(), true, load), FieldError);
  }
}

// A whole load: nothing goes live, and the reasons name every problem.
TEST_F(PatternFieldTest, LoadWithABadPatternChangesNothingAndListsEveryProblem) {
  PatSection s;
  TempDir dir;
  // count 7 and a valid deny pattern, so this load succeeds.
  std::string good = dir.write("good.xml", doc_with("<count>7</count><deny><name>^X-</name></deny>"));
  ASSERT_EQ(config_load(3, good.c_str()), 1) << config_error_get();
  int updates = s.updates;
  // count 8 is valid, so only the two patterns fail. The deny name lacks a closing parenthesis.
  // auth=true makes the allow rule's user "*" a pattern, and it does not compile.
  std::string bad = dir.write("bad.xml", doc_with("<count>8</count>\n<deny><name>^X-(</name></deny>\n"
                                                  "<allow><auth>true</auth><user>*</user></allow>"));
  EXPECT_EQ(config_load(3, bad.c_str()), 0);
  std::vector<std::string> errors = config_errors_get();
  // Exactly two reasons. The allow rule's reason comes first, although it is later in the file.
  ASSERT_EQ(errors.size(), 2u);
  // rfind from position 0 checks that the reason starts with the file path and the line.
  EXPECT_EQ(errors[0].rfind(bad + ":5: section pat, rule allow #1, field user, value \"*\": is not a valid regular", 0),
            0u)
      << errors[0];
  EXPECT_EQ(errors[1].rfind(bad + ":4: section pat, rule deny #1, field name", 0), 0u) << errors[1];
  // No update ran and count stays 7, although 8 was valid: one bad field keeps the whole file out.
  EXPECT_EQ(s.updates, updates);
  EXPECT_EQ(s.fields[1].int_value, 7);
  // This fixture has no TearDown, so the global document is freed here.
  delete document;
  document = nullptr;
}

// The configuration model: schema reading and its fatal checks, field
// loading by type, section load and save, merge, staging of whole
// configuration loads, and atomic saves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include "base/fiber/fiber.h"
#include "base/regexp/regexp.h"
#include "config/section/config_fixture.h"
#include "config/section/section.h"

using namespace config_fixture;

namespace {

// The select block names three choice lists: colours with red and blue selected, single with one
// choice, and none with no choice at all. The globals run from n=0 to n=9 across many field types,
// and hidden is disabled. Subsections rule and other share the rule template, while orphan names a
// template the schema lacks, so it ends up with no fields.
const char *const kSchema = R"(<?xml version="1.0"?>
<section>
  <demo>
    <comment>Demo</comment>
    <desc>A section for tests</desc>
    <select>
      <colours>
        <red><comment>Red</comment><value>true</value><desc>warm</desc></red>
        <green/>
        <blue><value>true</value></blue>
      </colours>
      <single><only/></single>
      <none/>
    </select>
    <global>
      <count n="0"><comment>Count</comment><value>5</value><type>INT</type><desc/></count>
      <size n="1"><comment>Size</comment><value>1k</value><type>FILE_SIZE</type><desc/></size>
      <flag n="2"><comment>Flag</comment><value>TRUE</value><type>BOOL</type><desc/></flag>
      <note n="3"><comment>Note</comment><value>hello</value><type>STRING</type><optional>true</optional><desc/></note>
      <colour n="4"><comment>Colour</comment><value>colours</value><type>STRING_SELECT_MANY</type><desc/></colour>
      <span n="5"><comment>Span</comment><value>0,10</value><type>INT_RANGE</type><optional>true</optional><desc/></span>
      <big n="6"><comment>Big</comment><value>0</value><type>LONG_FILE_SIZE</type><desc/></big>
      <hidden n="7"><comment>Hidden</comment><value>3</value><type>INT</type><desc/><enabled>false</enabled></hidden>
      <one n="8"><comment>One</comment><value>single</value><type>STRING_SELECT_ONE</type><desc/></one>
      <nothing n="9"><comment>Nothing</comment><value>none</value><type>STRING_SELECT_ONE</type><desc/></nothing>
    </global>
    <template>
      <rule>
        <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <name n="1"><comment>Name</comment><value>unnamed</value><type>STRING</type><desc/></name>
        <ports n="2"><comment>Ports</comment><value/><type>PORT_RANGE_LIST</type><desc/></ports>
        <level n="3"><comment>Level</comment><value>7</value><type>INT</type><optional>true</optional><desc/></level>
        <range n="4"><comment>Range</comment><value>colours</value><type>STRING_RANGE</type><optional>true</optional><desc/></range>
      </rule>
    </template>
    <subsection>
      <rule><comment>Rules</comment><template>rule</template><desc>The rules</desc></rule>
      <other><comment>Others</comment><template>rule</template><desc>More rules</desc></other>
      <orphan><comment>Orphans</comment><template>missing</template><desc>No template</desc></orphan>
    </subsection>
  </demo>
</section>)";

// Counts update calls, so tests can tell whether a load went live.
class DemoSection : public Section {
 public:
  int updates = 0;
  DemoSection() : Section("demo") {}
  void update() override { updates++; }
};

// The same section with a mutex instead of a read-write lock.
class MutexDemoSection : public Section {
 public:
  // The second constructor argument, 1, is what selects the mutex kind here.
  MutexDemoSection() : Section("demo", 1) {}
  void update() override {}
};

// other-section belongs to no built section. hidden holds text that is not a number and loads
// without error because the field is disabled. The rule and other elements interleave. Worked
// values: "2 MB" is 2 x 1024 x 1024 = 2097152, "5g" is 5 x 1024^3 = 5368709120, and "green,blue"
// sets bits 1 and 2, giving 0b110.
const char *const kConfig = R"(<korvane>
  <other-section><keep>me</keep></other-section>
  <demo>
    <count>12</count>
    <size>2 MB</size>
    <flag>false</flag>
    <note active="true">set</note>
    <colour>green,blue</colour>
    <span active="true">2,8</span>
    <big>5g</big>
    <hidden>not a number</hidden>
    <one>only</one>
    <nothing></nothing>
    <rule><enabled>true</enabled><name>first</name><ports>80,443</ports><level>3</level><range>red,blue</range></rule>
    <other><enabled>false</enabled><name>second</name><ports/></other>
    <rule><enabled>TRUE</enabled><name>third</name><ports/></rule>
  </demo>
</korvane>)";

class SectionTest : public ::testing::Test {
 protected:
  // Each test installs the schema before building any section.
  void SetUp() override { schema_use_text(kSchema); }
};

}  // namespace

TEST_F(SectionTest, SchemaGivesDefaultsAndLayout) {
  DemoSection s;
  // Building a section registers it in Section::map under its name.
  EXPECT_EQ(Section::map["demo"], &s);
  EXPECT_EQ(s.comment_get(), "Demo");
  EXPECT_TRUE(s.is_enabled());
  ASSERT_EQ(s.fields.size(), 10u);
  EXPECT_EQ(s.fields[0].int_value, 5);
  // The "1k" default reads as 1024, and flag's "TRUE" reads as 1.
  EXPECT_EQ(s.fields[1].uint_value, 1024u);
  EXPECT_EQ(s.fields[2].int_value, 1);
  EXPECT_TRUE(s.fields[3].optional);
  EXPECT_EQ(s.fields[3].string_value, "hello");
  // Choice fields start from the list's selected flags.
  EXPECT_EQ(s.fields[4].int_value, 0b101);
  // Selected red (bit 0) and blue (bit 2) give 0b101, and the text lists them in option order.
  EXPECT_EQ(s.fields[4].string_value, "red,blue");
  // possible_values joins the names of all options, selected or not, in schema order.
  EXPECT_EQ(s.fields[4].possible_values(), "red,green,blue");
  EXPECT_EQ(s.fields[4].options[0].comment, "Red");
  EXPECT_EQ(s.fields[4].options[1].comment, "green");  // label defaults to the name
  // Both bounds come from the "0,10" default, and the value starts at the lower one.
  EXPECT_EQ(s.fields[5].range_min, 0);
  EXPECT_EQ(s.fields[5].range_max, 10);
  EXPECT_EQ(s.fields[5].int_value, 0);
  EXPECT_FALSE(s.fields[7].enabled);
  // single's one choice gives "only", and none's empty list gives "".
  EXPECT_EQ(s.fields[8].possible_values(), "only");
  EXPECT_EQ(s.fields[9].possible_values(), "");
  // An INT global and the rule template's STRING field get different input sizes, 20 and 80.
  EXPECT_EQ(s.fields[0].input_size, 20);
  EXPECT_EQ(s.subsections[0].fields[1].input_size, 80);

  // Three subsections, in schema order.
  ASSERT_EQ(s.subsections.size(), 3u);
  EXPECT_EQ(s.subsections[0].name, "rule");
  EXPECT_EQ(s.subsections[1].name, "other");
  EXPECT_EQ(s.subsections[1].fields.size(), 5u);
  EXPECT_TRUE(s.subsections[2].fields.empty());  // unknown template
  EXPECT_EQ(s.subsection_get("other"), &s.subsections[1]);
  EXPECT_EQ(s.subsection_get("absent"), nullptr);
}

TEST_F(SectionTest, NatureTexts) {
  DemoSection s;
  // These texts form the "must be ..." part of error messages, as in "count must be an integer" at
  // startup.
  EXPECT_EQ(s.fields[0].nature(), "an integer");
  EXPECT_EQ(s.fields[1].nature(), "a file size (for example 120, 10K, 1M)");
  EXPECT_EQ(s.fields[4].nature(), "a list of strings among these values : red,green,blue");
  // The range text gives the schema bounds, inclusive.
  EXPECT_EQ(s.fields[5].nature(), "a couple of integers between 0 and 10 inclusive");
  EXPECT_EQ(s.fields[8].nature(), "a string among these values : only");
  EXPECT_EQ(s.subsections[0].fields[4].nature(), "a couple of strings among these values : red,green,blue");
}

TEST_F(SectionTest, RegistryKeepsTheLatestOfAName) {
  // first stays alive to the end of the test.
  auto first = std::make_unique<DemoSection>();
  {
    DemoSection second;
    // The newer section of the same name takes the key.
    EXPECT_EQ(Section::map["demo"], &second);
  }
  // The replaced one is not brought back; the map just drops the gone one.
  EXPECT_EQ(Section::map.count("demo"), 0u);
}

TEST_F(SectionTest, LoadReadsEveryType) {
  DemoSection s;
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(kConfig));
  // true replaces what the section holds. One load makes one update call.
  s.load(doc.get(), true);
  EXPECT_EQ(s.updates, 1);
  EXPECT_EQ(s.fields[0].int_value, 12);
  // "2 MB" is 2 x 1024 x 1024.
  EXPECT_EQ(s.fields[1].uint_value, 2097152u);
  EXPECT_EQ(s.fields[2].int_value, 0);
  EXPECT_EQ(s.fields[3].string_value, "set");
  // green and blue give 0b110, and each option's selected flag follows its bit.
  EXPECT_EQ(s.fields[4].int_value, 0b110);
  EXPECT_FALSE(s.fields[4].options[0].selected);
  EXPECT_TRUE(s.fields[4].options[2].selected);
  // "2,8" is split into the two integers.
  EXPECT_EQ(s.fields[5].int_value, 2);
  EXPECT_EQ(s.fields[5].int_value2, 8);
  // "5g" is 5 x 1024^3.
  EXPECT_EQ(s.fields[6].long_value, 5368709120ull);
  EXPECT_EQ(s.fields[7].int_value, 3);  // disabled: never loaded
  EXPECT_EQ(s.fields[7].string_value, "3");

  // Each subsection reads its own elements in document order.
  ASSERT_EQ(s.subsections[0].items.size(), 2u);
  ASSERT_EQ(s.subsections[1].items.size(), 1u);
  const Item &first = s.subsections[0].items[0];
  const Item &third = s.subsections[0].items[1];
  EXPECT_EQ(first.fields[1].string_value, "first");
  // "80,443" holds 443 but not 8080.
  EXPECT_TRUE(first.fields[2].port_range_list.has(443));
  EXPECT_FALSE(first.fields[2].port_range_list.has(8080));
  EXPECT_EQ(first.fields[3].int_value, 3);
  // "red,blue" in a STRING_RANGE is stored as positions: red is 0 and blue is 2.
  EXPECT_EQ(first.fields[4].int_value, 0);
  EXPECT_EQ(first.fields[4].int_value2, 2);
  EXPECT_EQ(third.fields[1].string_value, "third");
  // "TRUE" in any case loads as 1.
  EXPECT_EQ(third.fields[0].int_value, 1);
  // A field left out of a rule takes the schema's default.
  EXPECT_EQ(third.fields[3].string_value, "7");
  // level is optional and this rule leaves it out, so it holds "7" but is not active.
  EXPECT_FALSE(third.fields[3].active);
  EXPECT_EQ(s.subsections[1].items[0].fields[1].string_value, "second");
}

TEST_F(SectionTest, ChoiceFieldLoadedTwiceKeepsOnlyTheSecondSet) {
  DemoSection s;
  std::unique_ptr<tinyxml2::XMLDocument> a(doc_parse(
      "<korvane><demo><count/><size>0</size><flag>true</flag><note active='false'/><colour>red,green</colour>"
      "<span active='false'/><big>0</big><one/><nothing/></demo></korvane>"));
  std::unique_ptr<tinyxml2::XMLDocument> b(doc_parse(
      "<korvane><demo><count/><size>0</size><flag>true</flag><note active='false'/><colour>blue</colour>"
      "<span active='false'/><big>0</big><one/><nothing/></demo></korvane>"));
  s.load(a.get(), true);
  // red and green are bits 0 and 1.
  EXPECT_EQ(s.fields[4].int_value, 0b011);
  s.load(b.get(), true);
  // The second load replaces the choices rather than adding to them: blue alone gives 0b100 and a
  // one-entry list.
  EXPECT_EQ(s.fields[4].int_value, 0b100);
  EXPECT_EQ(s.fields[4].string_list.size(), 1u);
  EXPECT_EQ(s.fields[0].int_value, 0);  // an empty INT is 0
}

TEST_F(SectionTest, InactiveOptionalKeepsTextUnparsedAndSavesIt) {
  DemoSection s;
  // "FALSE" turns the optional off whatever its case.
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(
      "<korvane><demo><count>1</count><size>0</size><flag>true</flag><note active='FALSE'>kept</note>"
      "<colour/><span active='false'>not,numbers</span><big>0</big><one/><nothing/></demo></korvane>"));
  s.load(doc.get(), true);
  EXPECT_FALSE(s.fields[3].active);
  EXPECT_FALSE(s.fields[5].active);
  // An inactive field's text is kept unparsed, so "not,numbers" raises nothing.
  EXPECT_EQ(s.fields[5].string_value, "not,numbers");

  // Saving into a bare root creates the demo element.
  std::unique_ptr<tinyxml2::XMLDocument> out(doc_parse("<korvane/>"));
  s.save(out.get());
  auto *demo = out->FirstChildElement("korvane")->FirstChildElement("demo");
  ASSERT_NE(demo, nullptr);
  EXPECT_STREQ(demo->FirstChildElement("span")->Attribute("active"), "false");
  EXPECT_STREQ(xml_text(demo->FirstChildElement("span")), "not,numbers");
  EXPECT_STREQ(demo->FirstChildElement("note")->Attribute("active"), "false");
  // Only optional fields carry the attribute.
  EXPECT_EQ(demo->FirstChildElement("count")->Attribute("active"), nullptr);
}

// A demo section element with every option valid, except those replaced.
static std::string demo_doc(const std::map<std::string, std::string> &replace, const std::string &rules) {
  // A std::map orders by key, so options are written in name order, not schema order. Replacing an
  // option with "" drops its element, and a new key such as "zz" adds an element the schema lacks.
  std::map<std::string, std::string> options = {
      {"count", "<count>99</count>"}, {"size", "<size>0</size>"},     {"flag", "<flag>true</flag>"},
      {"note", "<note>n</note>"},     {"colour", "<colour/>"},        {"span", "<span active='false'/>"},
      {"big", "<big>0</big>"},        {"one", "<one/>"},              {"nothing", "<nothing/>"},
  };
  for (const auto &[name, xml] : replace) options[name] = xml;
  std::string doc = "<korvane><demo>";
  for (const auto &[name, xml] : options) doc += xml;
  return doc + rules + "</demo></korvane>";
}

TEST_F(SectionTest, FlawedValuesRaiseAndChangeNothing) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> replace;
    std::string rules, field;
  } cases[] = {
      {"global INT", {{"count", "<count>12x</count>"}}, "", "count"},
      {"global BOOL", {{"flag", "<flag>yes</flag>"}}, "", "flag"},
      {"empty BOOL", {{"flag", "<flag/>"}}, "", "flag"},
      {"range out of bounds", {{"span", "<span>3,11</span>"}}, "", "span"},
      {"unknown choice in a rule", {}, "<rule><enabled>true</enabled><range>red,purple</range></rule>", "range"},
      {"bad port in a rule", {}, "<rule><enabled>true</enabled><ports>0</ports></rule>", "ports"},
      {"bad active of an option", {{"note", "<note active='perhaps'>x</note>"}}, "", "note"},
      {"bad active of a rule field", {}, "<rule><level active='maybe'>9</level></rule>", "level"},
      {"unknown choice of a select", {{"one", "<one>nope</one>"}}, "", "one"},
      {"unknown choice in a list", {{"colour", "<colour>red,purple</colour>"}}, "", "colour"},
      {"bit set beyond the list", {{"colour", "<colour>8</colour>"}}, "", "colour"},
      {"unknown option", {{"zz", "<colur>red</colur>"}}, "", "colur"},
      {"unknown rule field", {}, "<rule><enabled>true</enabled><stray>x</stray></rule>", "stray"},
  };
  // The baseline itself loads.
  {
    DemoSection s;
    std::unique_ptr<tinyxml2::XMLDocument> ok(doc_parse(demo_doc({}, "")));
    // The baseline loads with no replacement, so in each case below the throw comes from its one
    // change.
    EXPECT_NO_THROW(s.load(ok.get(), true));
  }
  // Each case loads kConfig first (count 12, two rule items), then a file with one flaw. The throw
  // must name demo and the field, and updates, count and rules must stay as the good load left
  // them.
  for (const auto &c : cases) {
    DemoSection s;
    std::unique_ptr<tinyxml2::XMLDocument> good(doc_parse(kConfig));
    s.load(good.get(), true);
    int updates = s.updates;

    // Worked flaws: in "3,11", 11 is above the bound 10. Colour "8" is bit 3, while colours has
    // three options, bits 0 to 2.
    std::unique_ptr<tinyxml2::XMLDocument> bad(doc_parse(demo_doc(c.replace, c.rules)));
    try {
      s.load(bad.get(), true);
      // Reaching this line means the load did not throw.
      ADD_FAILURE() << c.what << ": no error";
    } catch (FieldError &e) {
      EXPECT_EQ(e.section, "demo") << c.what;
      EXPECT_EQ(e.field, c.field) << c.what;
    }
    EXPECT_EQ(s.updates, updates) << c.what;
    EXPECT_EQ(s.fields[0].int_value, 12) << c.what;
    EXPECT_EQ(s.subsections[0].items.size(), 2u) << c.what;
  }
}

// Booleans take 1/0 and any case; choice fields also take the numeric form
// (a position, or a bit set of positions) and names in any case.
TEST_F(SectionTest, NumericAndCaseFormsLoad) {
  struct Case {
    std::map<std::string, std::string> replace;
    int flag, colour, one;
  } cases[] = {
      {{{"flag", "<flag>1</flag>"}, {"colour", "<colour>5</colour>"}, {"one", "<one>0</one>"}}, 1, 0b101, 0},
      {{{"flag", "<flag>False</flag>"}, {"colour", "<colour>RED,Blue</colour>"}, {"one", "<one>ONLY</one>"}}, 0, 0b101, 0},
      {{{"flag", "<flag>0</flag>"}, {"colour", "<colour>0</colour>"}}, 0, 0, 0},
  };
  // Colour "5" is 0b101, red and blue, which is also what "RED,Blue" gives by name. For one, "0"
  // is position 0. The third case keeps the baseline's empty one, which gives 0.
  for (const auto &c : cases) {
    DemoSection s;
    std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(demo_doc(c.replace, "")));
    ASSERT_NO_THROW(s.load(doc.get(), true)) << demo_doc(c.replace, "");
    EXPECT_EQ(s.fields[2].int_value, c.flag);
    EXPECT_EQ(s.fields[4].int_value, c.colour);
    // Bit 0 and red's selected flag must agree.
    EXPECT_EQ(s.fields[4].options[0].selected, (c.colour & 1) != 0);
    EXPECT_EQ(s.fields[8].int_value, c.one);
  }
}

// An option left out takes the schema's default, like a rule's field.
TEST_F(SectionTest, LeftOutOptionTakesTheSchemaDefault) {
  DemoSection s;
  std::unique_ptr<tinyxml2::XMLDocument> good(doc_parse(kConfig));
  s.load(good.get(), true);
  ASSERT_EQ(s.fields[0].int_value, 12);
  // "" removes count and note, so they go back to 5 and "hello" although the previous load set
  // count to 12. Because note is left out, it is also inactive.
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(demo_doc({{"count", ""}, {"note", ""}}, "")));
  s.load(doc.get(), true);
  EXPECT_EQ(s.fields[0].int_value, 5);
  EXPECT_EQ(s.fields[3].string_value, "hello");
  EXPECT_FALSE(s.fields[3].active);
}

// The error names the rule by kind, position and comment, and the line.
TEST_F(SectionTest, RuleErrorsNameTheRuleAndLine) {
  DemoSection s;
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(demo_doc(
      {}, "<rule><enabled>true</enabled></rule>\n<rule><enabled>yes</enabled><name>x</name></rule>")));
  try {
    s.load(doc.get(), true);
    FAIL() << "no error";
  } catch (FieldError &e) {
    EXPECT_EQ(e.line, 2);
    EXPECT_EQ(e.describe(), "section demo, rule rule #2, field enabled, value \"yes\": must be true or false");
  }
}

TEST_F(SectionTest, MissingSectionElementThrowsAndChangesNothing) {
  DemoSection s;
  // The root has no demo element.
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse("<korvane><other/></korvane>"));
  EXPECT_THROW(s.load(doc.get(), true), ConfigError);
  EXPECT_EQ(s.updates, 0);
  EXPECT_THROW(section_select(doc.get(), "demo"), ConfigError);
}

TEST_F(SectionTest, SaveRoundTripKeepsUnknownSectionsAndRewritesOwn) {
  DemoSection s;
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(kConfig));
  s.load(doc.get(), true);
  // The target holds two demo elements plus siblings the section does not own.
  auto *orphan_doc = doc_parse(
      "<korvane><other-section><keep>me</keep></other-section><demo><old/></demo><demo><second/></demo>"
      "<late/></korvane>");
  std::unique_ptr<tinyxml2::XMLDocument> out(orphan_doc);
  // Adds a rule to orphan, whose template is unknown; it is saved as an element with no children.
  s.subsections[2].items.emplace_back(s.subsections[2]);  // a rule of a template-less subsection
  s.save(out.get());

  auto *root = out->FirstChildElement("korvane");
  EXPECT_STREQ(xml_text(root->FirstChildElement("other-section")->FirstChildElement("keep")), "me");
  ASSERT_NE(root->FirstChildElement("late"), nullptr);
  auto *demo = root->FirstChildElement("demo");
  // The first demo's old children are replaced.
  EXPECT_EQ(demo->FirstChildElement("old"), nullptr);
  // Only the first element of a section is rewritten.
  EXPECT_NE(demo->NextSiblingElement("demo")->FirstChildElement("second"), nullptr);
  // Disabled fields are written too, with their value text.
  EXPECT_STREQ(xml_text(demo->FirstChildElement("hidden")), "3");
  EXPECT_EQ(demo->FirstChildElement("stray"), nullptr);
  auto *orphan = demo->FirstChildElement("orphan");
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(orphan->FirstChildElement(), nullptr);
  // Rules follow subsection order, not the original interleaving.
  auto *r = demo->FirstChildElement("rule");
  EXPECT_STREQ(xml_text(r->FirstChildElement("name")), "first");
  EXPECT_STREQ(xml_text(r->NextSiblingElement("rule")->FirstChildElement("name")), "third");
  // name is not optional, so it has no active attribute. level is optional and was set, so it is
  // saved as active.
  EXPECT_EQ(r->FirstChildElement("name")->Attribute("active"), nullptr);
  EXPECT_STREQ(r->FirstChildElement("level")->Attribute("active"), "true");

  // The saved document loads back to the same values.
  DemoSection again;
  // Loading the saved document gives back the same values, including the orphan rule.
  again.load(out.get(), true);
  EXPECT_EQ(again.fields[0].int_value, 12);
  EXPECT_EQ(again.fields[4].int_value, 0b110);
  EXPECT_EQ(again.fields[6].long_value, 5368709120ull);
  ASSERT_EQ(again.subsections[0].items.size(), 2u);
  EXPECT_EQ(again.subsections[0].items[0].fields[3].int_value, 3);
  EXPECT_EQ(again.subsections[0].items[0].fields[4].int_value2, 2);
  EXPECT_EQ(again.subsections[2].items.size(), 1u);

  // A document without a demo element gets one at the end.
  std::unique_ptr<tinyxml2::XMLDocument> fresh(doc_parse("<korvane><x/></korvane>"));
  // fresh has no demo element, so the save appends one as the last child.
  again.save(fresh.get());
  EXPECT_STREQ(fresh->FirstChildElement("korvane")->LastChildElement()->Name(), "demo");
}

TEST_F(SectionTest, MergeAppendsRulesWithNewIds) {
  DemoSection s;
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(kConfig));
  s.load(doc.get(), true);
  // Loading gives each rule its own id.
  int first_id = s.subsections[0].items[0].id;
  int second_id = s.subsections[0].items[1].id;
  EXPECT_NE(first_id, second_id);

  // false merges: kConfig's two rule items are appended after the existing two, with ids above
  // those already held.
  s.load(doc.get(), false);
  ASSERT_EQ(s.subsections[0].items.size(), 4u);
  EXPECT_EQ(s.subsections[0].items[0].id, first_id);  // existing rules keep theirs
  EXPECT_EQ(s.subsections[0].items[2].fields[1].string_value, "first");
  EXPECT_GT(s.subsections[0].items[2].id, second_id);
  EXPECT_GT(s.subsections[0].items[3].id, s.subsections[0].items[2].id);

  // Reloading with true drops the appended items.
  s.load(doc.get(), true);
  EXPECT_EQ(s.subsections[0].items.size(), 2u);
  EXPECT_EQ(s.subsections[1].items.size(), 1u);
}

TEST_F(SectionTest, ItemsAreFoundByIdAndCopiesTakeNewIds) {
  DemoSection s;
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(kConfig));
  s.load(doc.get(), true);
  const Item &other = s.subsections[1].items[0];
  // Finds both the subsection and the item from the id alone.
  ItemIterator where = s.item_iterator_get(other.id);
  EXPECT_EQ(where.subsection, &s.subsections[1]);
  EXPECT_EQ(where.item->fields[1].string_value, "second");
  EXPECT_EQ(s.item_get(other.id), &s.subsections[1].items[0]);

  // A copy takes a fresh id, so the section cannot find it: item_iterator_get throws ConfigError
  // and item_get returns null.
  Item copy = other;
  EXPECT_NE(copy.id, other.id);
  EXPECT_THROW(s.item_iterator_get(copy.id), ConfigError);
  EXPECT_EQ(s.item_get(copy.id), nullptr);

  // An Item built from a subsection starts from the template defaults and records the subsection's
  // name.
  Item fresh(s.subsections[0]);
  EXPECT_EQ(fresh.fields[1].string_value, "unnamed");
  EXPECT_EQ(fresh.subsection, "rule");
}

TEST_F(SectionTest, ItemMatchByNameAndValuePatterns) {
  DemoSection s;
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(kConfig));
  s.load(doc.get(), true);
  const Item &first = s.subsections[0].items[0];
  // REG_ICASE_FLAG makes matching ignore case, so "FIRST" matches "first".
  REGEX *name = reg_compile("^na", REG_ICASE_FLAG);
  REGEX *value = reg_compile("FIRST", REG_ICASE_FLAG);
  REGEX *ports = reg_compile("^ports$", REG_ICASE_FLAG);
  // A null pattern sets no condition on its side.
  EXPECT_TRUE(first.match(nullptr, nullptr));
  EXPECT_TRUE(first.match(name, nullptr));
  EXPECT_TRUE(first.match(nullptr, value));
  EXPECT_TRUE(first.match(name, value));
  // Both patterns must hold for the same field.
  EXPECT_FALSE(first.match(ports, value));
  // The third rule's name is "third", and the test expects none of its fields to match FIRST.
  EXPECT_FALSE(s.subsections[0].items[1].match(nullptr, value));
  reg_free(name);
  reg_free(value);
  reg_free(ports);
}

TEST_F(SectionTest, CaseIndexOf) {
  DemoSection s;
  const StringSelectVector &colours = s.fields[4].options;
  // The position is found ignoring case, and an unknown name throws instead of giving an index.
  EXPECT_EQ(colours.case_indexof("BLUE"), 2);
  EXPECT_EQ(colours.case_indexof("red"), 0);
  EXPECT_THROW(colours.case_indexof("purple"), ConfigError);
}

TEST_F(SectionTest, CheckActive) {
  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(
      "<korvane><demo><a/><b active='TRUE'/><c active='False'/><d active='no'/></demo></korvane>"));
  // A cursor over the demo element of this document.
  XmlElement cursor(doc.get(), "demo");
  // An element without an active attribute counts as active, and the attribute is read in any
  // case.
  EXPECT_TRUE(cursor.check_active("a"));
  EXPECT_TRUE(cursor.check_active("b"));
  EXPECT_FALSE(cursor.check_active("c"));
  // "no" is neither true nor false. An absent element throws on check_active, while string_read
  // gives "" for it.
  EXPECT_THROW(cursor.check_active("d"), ConfigError);
  EXPECT_THROW(cursor.check_active("e"), ConfigError);
  EXPECT_EQ(cursor.string_read("e"), "");
}

// ---- schema errors end the process ------------------------------------------

namespace {

// Wraps fields in a demo section that has a comment, desc and global, so each case fails only for
// its own reason.
std::string with_global(const std::string &global) {
  return "<section><demo><comment>D</comment><desc>d</desc><global>" + global + "</global></demo></section>";
}

// A valid first global field, with n="0".
const char *const kGoodField = "<a n='0'><comment>A</comment><value/><type>INT</type><desc/></a>";

// Runs in the death-test child: the schema goes in, then building the section checks it and ends
// the process on a flaw.
void construct_from(const std::string &schema) {
  log_to_stderr();
  schema_use_text(schema);
  DemoSection s;
}

}  // namespace

TEST(SchemaDeathTest, FatalSchemaErrors) {
  // With "threadsafe", the death test re-executes the test binary for its child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *what;
    std::string schema;
    const char *message;
  } cases[] = {
      {"n runs 0, 2", with_global(std::string(kGoodField) +
                                   "<b n='2'><comment>B</comment><value/><type>INT</type><desc/></b>"),
       "field b must carry n=\"1\""},
      {"missing n", with_global("<a><comment>A</comment><value/><type>INT</type><desc/></a>"),
       "field a must carry n=\"0\""},
      {"unknown type", with_global("<a n='0'><comment>A</comment><value/><type>LONG</type><desc/></a>"),
       "unknown type LONG"},
      {"field without comment", with_global("<a n='0'><value/><type>INT</type><desc/></a>"), "needs a comment"},
      {"field without value", with_global("<a n='0'><comment>A</comment><type>INT</type><desc/></a>"),
       "has no value"},
      {"field without desc", with_global("<a n='0'><comment>A</comment><value/><type>INT</type></a>"),
       "has no desc"},
      {"section without desc", "<section><demo><comment>D</comment><global/></demo></section>", "needs a desc"},
      {"section without global", "<section><demo><comment>D</comment><desc>d</desc></demo></section>",
       "has no global"},
      {"missing section", "<section><other/></section>", "section demo is missing"},
      {"missing root", "<sections><demo/></sections>", "root element section is missing"},
      {"subsection without template",
       "<section><demo><comment>D</comment><desc>d</desc><global/><subsection><r><comment>R</comment>"
       "<desc>r</desc></r></subsection></demo></section>",
       "needs a template"},
      {"bad default", with_global("<a n='0'><comment>A</comment><value>x</value><type>INT</type><desc/></a>"),
       "default x is not an integer"},
      {"unknown pattern kind", with_global("<a n='0'><comment>A</comment><value/><type>STRING</type>"
                                           "<regex>glob</regex><desc/></a>"),
       "regex must be rule or substitution"},
      {"switch that is no BOOL", with_global("<a n='0'><comment>A</comment><value/><type>STRING</type>"
                                             "<regex when='b'>rule</regex><desc/></a>"
                                             "<b n='1'><comment>B</comment><value/><type>STRING</type><desc/></b>"),
       "regex when=\"b\" names no BOOL field"},
  };
  // Each message must be followed, possibly on later lines, by an ASSERTION line naming the
  // section code's path. In the first case, n must count up from 0 without a gap, so b after a
  // must carry 1.
  for (const auto &c : cases) {
    EXPECT_EXIT(construct_from(c.schema), ::testing::ExitedWithCode(1),
                std::string(c.message) + "(.|\n)*ASSERTION: src/config/section")
        << c.what;
  }
}

TEST(SchemaDeathTest, RequiredFieldNamesSectionAndPosition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Subsection -1 selects the global fields, and the braced list holds the accepted types.
  auto check = [](int subsection, int position, int type) {
    log_to_stderr();
    schema_use_text(kSchema);
    DemoSection s;
    s.require_field(subsection, position, {type});
  };
  // Field 0, count, is INT, not STRING.
  EXPECT_EXIT(check(-1, 0, FIELD_STRING), ::testing::ExitedWithCode(1),
              "section demo: global field 0 \\(count\\) is INT, expected STRING");
  // Globals run from 0 to 9, so 10 is absent.
  EXPECT_EXIT(check(-1, 10, FIELD_INT), ::testing::ExitedWithCode(1), "section demo: global field 10 is missing");
  // other is subsection 1, with fields 0 to 4.
  EXPECT_EXIT(check(1, 5, FIELD_INT), ::testing::ExitedWithCode(1),
              "section demo: subsection other field 5 is missing");
  // The schema has subsections 0 to 2.
  EXPECT_EXIT(check(3, 0, FIELD_INT), ::testing::ExitedWithCode(1), "section demo: subsection 3 is missing");
}

TEST(SchemaDeathTest, ConditionWaitNeedsTheMutexKind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto wait_on_rwlock = []() {
    log_to_stderr();
    schema_use_text(kSchema);
    DemoSection s;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // A DemoSection has the read-write lock, and waiting on a condition with that lock ends the
    // process.
    s.cond_wait(&cond);
  };
  EXPECT_EXIT(wait_on_rwlock(), ::testing::ExitedWithCode(1), "ASSERTION: src/config/section");
}

TEST_F(SectionTest, MutexKindServesConditionVariables) {
  MutexDemoSection s;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  s.mutex_lock();
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  // Aims 1 ms ahead and carries nanoseconds into seconds at one billion: 999,500,000 + 1,000,000
  // becomes one more second and 500,000.
  deadline.tv_nsec += 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000;
  }
  // Nobody signals, so the wait times out.
  EXPECT_EQ(s.cond_timedwait(&cond, &deadline), ETIMEDOUT);
  // Released before the read below, which takes the same mutex; count's default is 5.
  s.unlock();
  // Reads take the same mutex.
  EXPECT_EQ(s.atomic_read(&s.fields[0].int_value), 5);
}

// A fiber holding a section's lock may suspend (an authentication, a page
// being sent); another fiber of the same carrier asking for the lock must
// not put the carrier to sleep, or the holder never runs again.
namespace {
struct Step {
  // The body a fiber runs; the Step's address is passed as the fiber argument.
  std::function<void()> body;
};

// Runs the steps as fibers of the one carrier; how many finished in time.
int run_on_one_carrier(std::initializer_list<Step *> steps) {
  EXPECT_TRUE(fibers_start(1, 256 * 1024, 1, 1));
  std::atomic<int> done{0};
  std::vector<Step> wrapped;
  // The reserve stops push_back from moving elements, so the addresses handed to fiber_spawn stay
  // valid.
  wrapped.reserve(steps.size());
  // Each wrapper runs its step, then counts it as done.
  for (Step *s : steps) wrapped.push_back({[s, &done] { s->body(); done++; }});
  for (Step &s : wrapped) EXPECT_TRUE(fiber_spawn([](void *p) { static_cast<Step *>(p)->body(); }, &s));
  // Polls every 5 ms, for up to 20,000 ms, which is 4,000 polls.
  for (int waited = 0; done.load() < static_cast<int>(steps.size()) && waited < 20000; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done.load();
}
}  // namespace

TEST_F(SectionTest, FibersOfOneCarrierShareSectionLocksWithoutDeadlock) {
  {
    // A DemoSection uses the read-write lock.
    DemoSection rw;
    bool writing = false, overlapped = false;
    Step writer{[&] {
      rw.write_lock();
      writing = true;
      // Sleeps as a fiber while holding the write lock, so the carrier can run the reader in the
      // meantime.
      fiber_sleep_ms(30);
      writing = false;
      rw.unlock();
    }};
    Step reader{[&] {
      rw.read_lock();
      // Becomes true only if the reader got the lock while the writer was inside.
      overlapped = writing;
      rw.unlock();
    }};
    EXPECT_EQ(run_on_one_carrier({&writer, &reader}), 2);
    // Same thread, so the lock itself would not stop the reader.
    EXPECT_FALSE(overlapped);
  }
  MutexDemoSection mutex_kind;
  bool ready = false;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  Step waiter{[&] {
    // cond_wait must give up both the mutex and the carrier, so the signaller can take the same
    // mutex on the same carrier.
    mutex_kind.mutex_lock();
    while (!ready) mutex_kind.cond_wait(&cond);
    mutex_kind.unlock();
  }};
  Step signaller{[&] {
    // Sleeps first so the waiter can reach its wait.
    fiber_sleep_ms(10);
    mutex_kind.mutex_lock();
    ready = true;
    pthread_cond_signal(&cond);
    mutex_kind.unlock();
  }};
  EXPECT_EQ(run_on_one_carrier({&waiter, &signaller}), 2);
}

// Threads (not fibers) block on the lock: readers on every shard never see
// a writer's half-done change, writers exclude each other, each side wakes
// when the other leaves, and a thread reading under its own write lock
// goes on instead of waiting for itself.
TEST_F(SectionTest, ThreadsShareTheLockWithWritersExclusive) {
  DemoSection rw;
  // Each writer does ROUNDS / 10 = 200 rounds, and each reader does 2000.
  constexpr int READERS = 6, WRITERS = 2, ROUNDS = 2000;
  std::atomic<int> inside_writers{0}, torn{0}, reads{0};
  long a = 0, b = 0;  // a writer keeps them equal; a reader checks
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; w++)
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS / 10; i++) {
        rw.write_lock();
        // A second writer inside at the same time counts as torn.
        if (inside_writers.fetch_add(1) != 0) torn++;
        a++;
        // Yielding between the two increments gives a reader the chance to see a != b if it could
        // get in.
        std::this_thread::yield();
        b++;
        inside_writers.fetch_sub(1);
        rw.unlock();
      }
    });
  for (int r = 0; r < READERS; r++)
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; i++) {
        rw.read_lock();
        // A reader must see both counters equal and no writer inside.
        if (a != b || inside_writers.load() != 0) torn++;
        reads++;
        rw.unlock();
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(reads.load(), READERS * ROUNDS);
  // 2 writers x 200 rounds = 400 increments.
  EXPECT_EQ(a, WRITERS * (ROUNDS / 10));
  EXPECT_EQ(a, b);

  rw.write_lock();
  rw.read_lock();  // returns: the writer is this thread
  rw.unlock();     // releases the write lock, as before
  // This thread's read_lock can succeed only if the single unlock released the write lock;
  // otherwise join would not return.
  std::thread other([&] {
    rw.read_lock();
    rw.unlock();
  });
  other.join();
}

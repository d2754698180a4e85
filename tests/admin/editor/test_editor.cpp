#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/filebuf/filebuf.h"
#include "config/section/config_fixture.h"
#include "config/section/configdoc.h"
#include "config/section/section.h"
#include "admin/editor/cgi.h"
#include "admin/editor/editor.h"
#include "settings/network_section/network_section.h"

using namespace config_fixture;

TEST(CGIMap, ParsesDecodesAndCarries) {
  struct Case {
    const char *text, *name;
    std::string value;
  } cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "2"},                 // a later field replaces
      {"x=a%26b%3Dc+d", "x", "a&b=c d"},     // decoded value
      {"k%3D=v", "k=", "v"},                 // decoded name
      {"a=b=c", "a=b", "c"},                 // the last "=" splits
      {"lone&n=1", "lonen", "1"},            // a part without "=" prefixes the next name
      {"e=", "e", ""},
      {"p=admin%00zz", "p", std::string("admin\0zz", 8)},  // every byte kept, NUL included
      {"p=%zz%4", "p", "%zz%4"},             // a "%" without two hex digits is itself
  };
  for (const Case &c : cases) {
    CGIMap form;
    form.parse(c.text);
    EXPECT_TRUE(form.has(c.name)) << c.text;
    EXPECT_EQ(form.get(c.name), c.value) << c.text;
  }
  CGIMap form;
  form.parse("");
  EXPECT_EQ(form.get("missing"), "");
  EXPECT_FALSE(form.has("missing"));
}

namespace {

Field field(int type, const char *label) {
  Field f;
  f.type = type;
  f.comment = label;
  f.name = label;
  return f;
}

CGIMap form_of(const char *text) {
  CGIMap form;
  form.parse(text);
  return form;
}

}  // namespace

TEST(EditorRead, BadValueNamesTheFieldAndChangesNothingElse) {
  FieldVector fields;
  fields.push_back(field(FIELD_UINT, "Size"));
  fields.push_back(field(FIELD_STRING, "Name"));
  fields[0].string_value = "5";
  fields[0].uint_value = 5;
  std::vector<FieldError> m = editor_fields_read(&fields, form_of("F0=abc&F1=x"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].field, "Size");
  EXPECT_EQ(m[0].value, "abc");
  EXPECT_EQ(m[0].problem, "must be " + fields[0].nature());
  // A wrapping -1 is a value like any other.
  m = editor_fields_read(&fields, form_of("F0=-1&F1=x"));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(fields[0].uint_value, 4294967295u);
}

TEST(EditorRead, OptionalUntickedKeepsItsValue) {
  Field f = field(FIELD_STRING, "Opt");
  f.optional = true;
  f.string_value = "kept";
  editor_field_read(&f, form_of("F3=new"), 3);
  EXPECT_FALSE(f.active);
  EXPECT_EQ(f.string_value, "kept");
  editor_field_read(&f, form_of("F3=new&F3_active=on"), 3);
  EXPECT_TRUE(f.active);
  EXPECT_EQ(f.string_value, "new");
}

TEST(EditorRead, ChoicesAndBooleans) {
  Field many = field(FIELD_STRING_SELECT_MANY, "Many");
  for (const char *n : {"a", "b", "c"}) many.options.push_back(StringSelect{n, n, "", false});
  editor_field_read(&many, form_of("F0_a=on&F0_c=on"), 0);
  EXPECT_EQ(many.string_value, "a,c");
  EXPECT_EQ(many.int_value, 5);
  editor_field_read(&many, form_of(""), 0);
  EXPECT_EQ(many.string_value, "");
  EXPECT_EQ(many.int_value, 0);

  Field flag = field(FIELD_BOOL, "Flag");
  for (auto [text, value] : {std::pair{"F0=true", 1}, {"F0=TRUE", 0}, {"F0=yes", 0}, {"", 0}}) {
    editor_field_read(&flag, form_of(text), 0);
    EXPECT_EQ(flag.int_value, value) << text;
  }
}

namespace {

// Options and rules with a secret of each kind: nothing in their names
// says so, only the schema.
const char *const kSchema = R"(<section>
  <demo>
    <comment>Demo</comment><desc>d</desc>
    <global>
      <service n="0"><comment>Service</comment><value/><type>STRING</type><desc/></service>
      <servicekey n="1"><comment>Service key</comment><value/><type>STRING</type><secret>true</secret><desc/></servicekey>
    </global>
    <template>
      <r>
        <comment n="0"><comment>Comment</comment><value/><type>STRING</type><desc/></comment>
        <port n="1"><comment>Port</comment><value>-1</value><type>INT</type><desc/></port>
        <token n="2"><comment>Token</comment><value/><type>STRING</type><secret>true</secret><desc/></token>
        <match n="3"><comment>Match</comment><value/><type>STRING</type><regex>rule</regex><desc/></match>
      </r>
    </template>
    <subsection><r><comment>R</comment><template>r</template><desc>rules</desc></r></subsection>
  </demo>
</section>)";

// Refuses what a load would: a port outside 1-65535 (-1: none), and a
// service without its key.
class Demo : public Section {
 public:
  Demo() : Section("demo") {}
  void update() override { updates++; }
  void refresh() override { refreshes++; }
  void validate(const SectionLoad &staged) override {
    if (!staged.fields[0].string_value.empty() && staged.fields[1].string_value.empty())
      refuse_option(staged.fields[1], "set with the service");
    int position = 0;
    for (const Item &item : staged.items[0]) {
      position++;
      const Field &port = item.fields[1];
      if (port.int_value == -1 || (port.int_value >= 1 && port.int_value <= 65535)) continue;
      FieldError flaw = FieldError::of(port, "must be a port from 1 to 65535");
      flaw.section = name;
      flaw.element = item.subsection;
      flaw.rule = position;
      throw flaw;
    }
  }
  std::atomic<int> updates{0}, refreshes{0};
};

std::string page_of(const char *query) {
  Filebuf out;
  CGIMap form = form_of(query);
  EditorContext ctx;
  ctx.out = &out;
  ctx.form = &form;
  ctx.change_allowed = true;
  editor_page(&ctx);
  return std::string(out.data() ? out.data() : "", out.size());
}

class EditorSection : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_use_text(kSchema);
    demo = std::make_unique<Demo>();
  }
  void TearDown() override {
    demo.reset();
    delete document;
    document = nullptr;
  }
  std::unique_ptr<Demo> demo;
};

}  // namespace

// Editor changes take the document lock and then the section's, as loads
// and saves do: run side by side they all finish. The other order hung the
// whole proxy, so a hang here ends the process instead of the test run.
TEST_F(EditorSection, ChangesSavesAndLoadsTogetherNeverDeadlock) {
  TempDir dir;
  std::string path = dir.file("korvane.xml");
  const std::string text = "<korvane><demo><service/><servicekey/><r><comment>loaded</comment></r></demo></korvane>";
  constexpr int ROUNDS = 150;
  auto editing = std::async(std::launch::async, [&] {
    for (int i = 0; i < ROUNDS; i++) {
      editor_action(demo.get(), form_of(("section=demo&action=global&F0=h" + std::to_string(i) + "&F1=k").c_str()));
      editor_action(demo.get(), form_of("section=demo&subsection=r&action=add&F0=x&F1=80"));
    }
  });
  auto filing = std::async(std::launch::async, [&] {
    for (int i = 0; i < ROUNDS; i++) {
      if (i % 2)
        config_save(path.c_str());
      else
        config_load_text(text.data(), text.size(), 1);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (editing.wait_until(deadline) != std::future_status::ready ||
      filing.wait_until(deadline) != std::future_status::ready) {
    fprintf(stderr, "editor changes and saves or loads still running after 60 s: deadlocked\n");
    fflush(stderr);
    _Exit(1);
  }
  EXPECT_GE(demo->refreshes.load(), ROUNDS);
}

// A change is made on a copy and checked like a load: a refused one leaves
// the section exactly as it was, and the message is the load's, naming
// the rule, the field and the value.
TEST_F(EditorSection, RefusesWhatALoadRefusesAndAppliesNothing) {
  ASSERT_TRUE(editor_action(demo.get(), form_of("section=demo&subsection=r&action=add&F0=web&F1=8080")).empty());
  ASSERT_EQ(demo->subsections[0].items.size(), 1u);
  int id = demo->subsections[0].items[0].id;
  std::string edit = "section=demo&subsection=r&action=edit&id=" + std::to_string(id);
  struct Case {
    std::string form;
    const char *message;
  } cases[] = {
      {"section=demo&subsection=r&action=add&F0=new&F1=70000",
       "section demo, rule r #2, field port, value \"70000\": must be a port from 1 to 65535"},
      {edit + "&F0=web&F1=0", "section demo, rule r #1, field port, value \"0\": must be a port from 1 to 65535"},
      {edit + "&F0=web&F1=80x", "section demo, rule r #1 (\"web\"), field port, value \"80x\": must be an integer"},
      {"section=demo&action=global&F0=auth.test:9&F1=",
       "section demo, field servicekey, value \"\": must be set with the service"},
      // A byte the document cannot carry: a NUL would cut "80" off the
      // port, a line end would change the comment when the file is read.
      {edit + "&F0=web&F1=80%00",
       "section demo, rule r #1 (\"web\"), field port, value \"80\\x00\": must be an integer without control "
       "characters"},
      {edit + "&F0=we%00b&F1=8080",
       "section demo, rule r #1 (\"we\\x00b\"), field comment, value \"we\\x00b\": must be a string without control "
       "characters"},
      {edit + "&F0=a%0D%0Ab&F1=8080",
       "section demo, rule r #1 (\"a\\x0d\\x0ab\"), field comment, value \"a\\x0d\\x0ab\": must be a string without "
       "control characters"},
      {"section=demo&action=global&F0=a%1Bb&F1=",
       "section demo, field service, value \"a\\x1bb\": must be a string without control characters"},
  };
  for (const Case &c : cases) {
    int updates = demo->updates;
    Messages m = editor_action(demo.get(), form_of(c.form.c_str()));
    ASSERT_EQ(m.size(), 1u) << c.form;
    EXPECT_EQ(m[0], c.message);
    ASSERT_EQ(demo->subsections[0].items.size(), 1u) << c.form;
    const Item &rule = demo->subsections[0].items[0];
    EXPECT_EQ(rule.id, id);
    EXPECT_EQ(rule.fields[1].string_value, "8080");
    EXPECT_EQ(rule.fields[1].int_value, 8080);
    EXPECT_EQ(demo->fields[0].string_value, "");
    EXPECT_EQ(demo->updates, updates) << c.form;
  }
  // A TAB in free text is stored.
  ASSERT_TRUE(editor_action(demo.get(), form_of((edit + "&F0=w%09b&F1=8080").c_str())).empty());
  EXPECT_EQ(demo->subsections[0].items[0].fields[0].string_value, "w\tb");
  // Unrelated rules keep their ids through a change of another.
  ASSERT_TRUE(editor_action(demo.get(), form_of("section=demo&subsection=r&action=add&F0=b&F1=81")).empty());
  ASSERT_TRUE(editor_action(demo.get(), form_of((edit + "&F0=web&F1=8081").c_str())).empty());
  EXPECT_EQ(demo->subsections[0].items[0].id, id);
  EXPECT_EQ(demo->subsections[0].items[0].fields[1].int_value, 8081);
}

// A pattern that does not compile never goes live: the change is refused
// with PCRE2's words, whether it adds a rule or edits one.
TEST_F(EditorSection, RefusesAPatternThatDoesNotCompile) {
  ASSERT_TRUE(editor_action(demo.get(), form_of("section=demo&subsection=r&action=add&F0=ads&F1=80&F3=%5Eads%5C.")).empty());
  int id = demo->subsections[0].items[0].id;
  int updates = demo->updates;
  struct Case {
    std::string form;
    const char *message;
  } cases[] = {
      {"section=demo&subsection=r&action=add&F0=new&F1=81&F3=ads(",
       "section demo, rule r #2 (\"new\"), field match, value \"ads(\": is not a valid regular expression: missing "
       "closing parenthesis at offset 4"},
      {"section=demo&subsection=r&action=edit&id=" + std::to_string(id) + "&F0=ads&F1=80&F3=%5Bx",
       "section demo, rule r #1 (\"ads\"), field match, value \"[x\": is not a valid regular expression: missing "
       "terminating ] for character class at offset 2"},
  };
  for (const Case &c : cases) {
    Messages m = editor_action(demo.get(), form_of(c.form.c_str()));
    ASSERT_EQ(m.size(), 1u) << c.form;
    EXPECT_EQ(m[0], c.message);
    ASSERT_EQ(demo->subsections[0].items.size(), 1u);
    EXPECT_EQ(demo->subsections[0].items[0].fields[3].string_value, "^ads\\.");
    EXPECT_EQ(demo->updates, updates);
  }
}

// The real listener check: the port the field test found.
TEST(EditorNetwork, ListenerPortOutOfRangeIsRefused) {
  schema_use_shipped();
  NetworkSection network;
  Messages m = editor_action(&network, form_of("section=network&subsection=listen&action=add&F0=true&F1=x&F2=70000"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "section network, rule listen #1 (\"x\"), field port, value \"70000\": must be a port from 1 to "
                  "65535 (or -1 for none)");
  EXPECT_TRUE(network.subsections[0].items.empty());
}

// Secrets are masked by the schema's mark wherever a value is shown: the
// options form, the rule list, the rule form, a search, a refusal.
TEST_F(EditorSection, SecretsAreNeverShown) {
  ASSERT_TRUE(editor_action(demo.get(), form_of("section=demo&action=global&F0=auth.test:9&F1=Key-0f-Service")).empty());
  ASSERT_TRUE(editor_action(demo.get(), form_of("section=demo&subsection=r&action=add&F0=web&F1=80&F2=T0ken-Value")).empty());
  std::string id = std::to_string(demo->subsections[0].items[0].id);
  for (const std::string &query : std::vector<std::string>{"section=demo", "section=demo&subsection=r&dialog=show&id=" + id,
                            "section=demo&matchname=token", "matchvalue=Key-0f", "matchvalue=0ken-V",
                            "section=demo&subsection=r&action=edit&id=" + id + "&F0=web&F1=99999&F2=Fresh-T0ken"}) {
    std::string page = page_of(query.c_str());
    EXPECT_EQ(page.find("Key-0f-Service"), std::string::npos) << query;
    EXPECT_EQ(page.find("T0ken-Value"), std::string::npos) << query;
    EXPECT_EQ(page.find("Fresh-T0ken"), std::string::npos) << query;
  }
  // A search by a secret's value finds nothing; the others still show.
  EXPECT_EQ(page_of("matchvalue=0ken-V").find("entrydialog"), std::string::npos);
  EXPECT_NE(page_of("matchvalue=web").find("entrydialog"), std::string::npos);
  EXPECT_NE(page_of("section=demo").find("auth.test:9"), std::string::npos);
  // Left empty, a secret keeps its value; "clear" empties it.
  ASSERT_TRUE(editor_action(demo.get(), form_of(("section=demo&subsection=r&action=edit&id=" + id + "&F0=web&F1=80&F2=").c_str())).empty());
  EXPECT_EQ(demo->subsections[0].items[0].fields[2].string_value, "T0ken-Value");
  ASSERT_TRUE(editor_action(demo.get(), form_of(("section=demo&subsection=r&action=edit&id=" + id + "&F0=web&F1=80&F2_clear=on").c_str())).empty());
  EXPECT_EQ(demo->subsections[0].items[0].fields[2].string_value, "");
}

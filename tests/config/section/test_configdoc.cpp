// Whole-configuration loads and saves: files, staging, and atomic writes.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/section/config_fixture.h"
#include "config/section/configdoc.h"
#include "config/section/section.h"

using namespace config_fixture;

namespace {

// Schema installed before each test. alpha has a FILE_SIZE option and a rule template r for its
// subsection r. gamma is declared with an empty global, but no Section object is built for it.
// beta has one INT option whose default is 1. The flawed-file cases below depend on beta being
// handled after alpha.
const char *const kSchema = R"(<section>
  <alpha>
    <comment>Alpha</comment><desc>a</desc>
    <global>
      <size n="0"><comment>Size</comment><value>0</value><type>FILE_SIZE</type><desc/></size>
    </global>
    <template>
      <r><x n="0"><comment>X</comment><value>0</value><type>INT</type><desc/></x></r>
    </template>
    <subsection><r><comment>R</comment><template>r</template><desc>rules</desc></r></subsection>
  </alpha>
  <gamma><comment>Gamma: declared, not built, kept as it is</comment><desc>g</desc><global/></gamma>
  <beta>
    <comment>Beta</comment><desc>b</desc>
    <global>
      <count n="0"><comment>Count</comment><value>1</value><type>INT</type><desc/></count>
    </global>
  </beta>
</section>)";

// A Section whose update does nothing, so tests can see a load only through its fields and
// subsections.
class Plain : public Section {
 public:
  explicit Plain(const char *name) : Section(name) {}
  void update() override {}
};

class ConfigDocTest : public ::testing::Test {
 protected:
  // The schema must be in place before the sections are built, because a Section takes its fields
  // and defaults from it.
  void SetUp() override {
    schema_use_text(kSchema);
    alpha = std::make_unique<Plain>("alpha");
    beta = std::make_unique<Plain>("beta");
  }
  // Frees the global document a load leaves behind, so the next test starts with none, as
  // BuildWithoutALoadedDocumentStartsOne asserts.
  void TearDown() override {
    delete document;
    document = nullptr;
  }
  std::unique_ptr<Plain> alpha, beta;
  TempDir dir;
};

// A valid file. "1k" reads as 1024, alpha gets two r rules and beta's count is 7. gamma's unknown
// child must survive in the kept document.
const char *const kGood =
    "<korvane><alpha><size>1k</size><r><x>1</x></r><r><x>2</x></r></alpha>"
    "<beta><count>7</count></beta><gamma><unknown/></gamma></korvane>";

}  // namespace

TEST_F(ConfigDocTest, LoadFromFileAppliesEverySection) {
  std::string path = dir.write("good.xml", kGood);
  // Zeroed so that the check below proves the load set it.
  documentsynctime = 0;
  // With 3 the sections' rules are replaced. The later call with 0 adds to them, taking the two r
  // rules to four.
  EXPECT_EQ(config_load(3, path.c_str()), 1);
  EXPECT_EQ(alpha->fields[0].uint_value, 1024u);
  EXPECT_EQ(alpha->subsections[0].items.size(), 2u);
  EXPECT_EQ(beta->fields[0].int_value, 7);
  EXPECT_NE(documentsynctime, 0);
  ASSERT_NE(document, nullptr);
  // The gamma element, which no built section owns, is still in the document the load keeps.
  EXPECT_NE(document->FirstChildElement("korvane")->FirstChildElement("gamma"), nullptr);

  // Merging appends.
  EXPECT_EQ(config_load(0, path.c_str()), 1);
  EXPECT_EQ(alpha->subsections[0].items.size(), 4u);
}

TEST_F(ConfigDocTest, AbsentSectionIsLeftAlone) {
  std::string path = dir.write("partial.xml", "<korvane><beta><count>3</count></beta></korvane>");
  // A value no file gives. It must survive a load whose file has no alpha element.
  alpha->fields[0].uint_value = 99;
  EXPECT_EQ(config_load(3, path.c_str()), 1);
  EXPECT_EQ(alpha->fields[0].uint_value, 99u);
  EXPECT_EQ(beta->fields[0].int_value, 3);
}

TEST_F(ConfigDocTest, AFlawAnywhereKeepsTheRunningConfiguration) {
  std::string good = dir.write("good.xml", kGood);
  ASSERT_EQ(config_load(3, good.c_str()), 1);
  // Kept to show that a failed load leaves the same document object in place.
  tinyxml2::XMLDocument *running = document;
  // Set to a known value so a failed load can be seen not to touch it.
  time_t synced = documentsynctime = 1;

  struct Case {
    const char *what;
    const char *content;
    const char *reason;
  } cases[] = {
      // beta sorts after alpha: alpha must not be applied on its own.
      {"flawed value in a later section",
       "<korvane><alpha><size>2k</size><r><x>5</x></r></alpha><beta><count>seven</count></beta></korvane>",
       "section beta, field count, value \"seven\""},
      {"size that overflows", "<korvane><alpha><size>4g</size></alpha></korvane>",
       "section alpha, field size, value \"4g\""},
      {"flawed rule", "<korvane><alpha><size>0</size><r><x>1.5</x></r></alpha></korvane>",
       "section alpha, rule r #1, field x, value \"1.5\""},
      // A misspelt section, option or rule field would otherwise be skipped:
      // the URL filter gone, or a rule matching everything.
      {"unknown section", "<korvane>\n<alpha><size>0</size></alpha>\n<alpah><size>1</size></alpah></korvane>",
       "bad.xml:3: unknown section alpah"},
      {"unknown option", "<korvane><alpha><size>0</size>\n<sise>1</sise></alpha></korvane>",
       "bad.xml:2: section alpha, field sise, value \"1\": is not an option or a rule of this section"},
      {"unknown rule field", "<korvane><alpha><size>0</size><r><x>1</x></r>\n<r><xx>2</xx></r></alpha></korvane>",
       "bad.xml:2: section alpha, rule r #2, field xx, value \"2\": is not a field of this rule"},
      {"not XML", "<korvane><alpha>", "unable to read"},
      {"no root", "<config><alpha><size>1</size></alpha></config>", "no korvane root"},
  };
  for (const auto &c : cases) {
    std::string path = dir.write("bad.xml", c.content);
    EXPECT_EQ(config_load(3, path.c_str()), 0) << c.what;
    EXPECT_NE(config_error_get().find(c.reason), std::string::npos) << c.what << ": " << config_error_get();
    // Every value from kGood must still hold, including alpha's even when the flaw is in beta: no
    // section is applied unless the whole file is good.
    EXPECT_EQ(alpha->fields[0].uint_value, 1024u) << c.what;
    EXPECT_EQ(alpha->subsections[0].items.size(), 2u) << c.what;
    EXPECT_EQ(beta->fields[0].int_value, 7) << c.what;
    EXPECT_EQ(document, running) << c.what;
    EXPECT_EQ(documentsynctime, synced) << c.what;
  }
  // A file that does not exist fails as well.
  EXPECT_EQ(config_load(3, dir.file("missing.xml").c_str()), 0);
}

TEST_F(ConfigDocTest, UrlLoadsFailUntilAFetcherExists) {
  // With no fetcher installed, a URL cannot be loaded.
  config_url_fetcher_install(nullptr);
  EXPECT_EQ(config_load(3, "http://127.0.0.1:1/korvane.xml"), 0);

  // Static so the lambda below can read it without a capture.
  static std::string body;
  body = "<korvane><beta><count>42</count></beta></korvane>";
  config_url_fetcher_install([](const char *, std::string *out) {
    *out = body;
    return 200;
  });
  EXPECT_EQ(config_load(3, "http://127.0.0.1:1/korvane.xml"), 1);
  EXPECT_EQ(beta->fields[0].int_value, 42);
  // A status other than 200 fails the load even though the body is valid, and beta keeps 42.
  config_url_fetcher_install([](const char *, std::string *out) {
    *out = "<korvane><beta><count>1</count></beta></korvane>";
    return 404;
  });
  EXPECT_EQ(config_load(3, "http://127.0.0.1:1/korvane.xml"), 0);
  EXPECT_EQ(beta->fields[0].int_value, 42);
  // Removed so no later test finds a fetcher installed.
  config_url_fetcher_install(nullptr);
}

TEST_F(ConfigDocTest, SaveWritesAWholeFileAndLeavesNoTemporary) {
  std::string path = dir.write("good.xml", kGood);
  ASSERT_EQ(config_load(3, path.c_str()), 1);
  // Save writes the field's text, so this change shows up in the file as "2k".
  alpha->fields[0].string_value = "2k";
  std::string out = dir.write("out.xml", "old content");
  // A looser mode on the old file, to show that save does not carry it over.
  chmod(out.c_str(), 0644);
  EXPECT_EQ(config_save(out.c_str()), 1);
  // It holds service passwords: owner only, whatever the old file allowed.
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  tinyxml2::XMLDocument saved;
  ASSERT_EQ(saved.LoadFile(out.c_str()), tinyxml2::XML_SUCCESS);
  auto *root = saved.FirstChildElement("korvane");
  EXPECT_STREQ(xml_text(root->FirstChildElement("alpha")->FirstChildElement("size")), "2k");
  EXPECT_NE(root->FirstChildElement("gamma"), nullptr);  // unknown section kept

  // Counts entries whose names do not start with a dot. A temporary left behind by the atomic
  // write would make this more than two.
  int files = 0;
  DIR *d = opendir(dir.path().c_str());
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') files++;
  closedir(d);
  EXPECT_EQ(files, 2);  // good.xml and out.xml only

  // Save fails when the target directory does not exist.
  EXPECT_EQ(config_save(dir.file("no/such/dir/out.xml").c_str()), 0);
}

TEST_F(ConfigDocTest, BuildWithoutALoadedDocumentStartsOne) {
  ASSERT_EQ(document, nullptr);
  // With no loaded document, building creates one whose korvane root holds an element for each
  // built section.
  config_xml_build();
  ASSERT_NE(document, nullptr);
  auto *root = document->FirstChildElement("korvane");
  ASSERT_NE(root, nullptr);
  EXPECT_NE(root->FirstChildElement("alpha"), nullptr);
  EXPECT_NE(root->FirstChildElement("beta"), nullptr);
}

// The forking style lets the parent, not the dying child, remove the files.
TEST(ConfigStartupDeathTest, FlawAtStartupEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  std::string path = dir.write("bad.xml", "<korvane><beta><count>seven</count></beta></korvane>");
  // Everything runs in the child: the schema and the section are set up there, and
  // config_startup_load ends the process with exit code 1.
  auto start = [&]() {
    log_to_stderr();
    schema_use_text(kSchema);
    Plain beta("beta");
    config_startup_load(path.c_str());
  };
  // Two messages are expected in this order: a field-level one, then the file:line description.
  // The "(.|\n)*" lets the match span the lines between them.
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(1),
              "flawed XML file, section beta, element : count must be an integer, but it is given value seven"
              "(.|\n)*bad.xml:1: section beta, field count, value \"seven\": must be an integer");
}

TEST(ConfigStartupDeathTest, SchemaThatDoesNotParseExitsOne) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  // A schema cut off mid-element, so it cannot parse.
  std::string path = dir.write("section.xml", "<section><general>");
  // The comma operator sends logging to stderr before the schema load, and both run inside the
  // child.
  EXPECT_EXIT((log_to_stderr(), config_schema_load(path.c_str())), ::testing::ExitedWithCode(1),
              "Error when parsing section.xml: (.|\n)*Please correct errors in section.xml: ");
}

// The schema and configuration shipped in etc/: every section class finds
// the positions and types it reads, and the default configuration loads.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <memory>

#include "config/section/config_fixture.h"
#include "config/section/configdoc.h"
#include "config/section/section.h"
#include "settings/ftp/ftp.h"
#include "settings/general/general.h"
#include "settings/network_section/network_section.h"
#include "settings/profiles/profiles.h"

using namespace config_fixture;

TEST(ShippedSchema, EverySectionClassConstructsAndTheDefaultConfigurationLoads) {
  schema_use_shipped();
  // Constructors check every position they read and end the process on a
  // mismatch, so getting past them is the check.
  auto general = std::make_unique<GeneralSection>();
  auto network = std::make_unique<NetworkSection>();
  auto ftp = std::make_unique<FtpSection>();
  auto profiles = std::make_unique<ProfileSection>();
  EXPECT_EQ(Section::map.size(), 4u);

  std::string path = source_path("etc/korvane.xml");
  ASSERT_EQ(config_load(3, path.c_str()), 1) << config_error_get();
  EXPECT_EQ(general->hostname_get(), "localhost");
  EXPECT_GT(general->linelength_get(), 0);
  ASSERT_EQ(network->subsections[0].items.size(), 1u);
  const FieldVector &listen = network->subsections[0].items[0].fields;
  EXPECT_EQ(listen[2].int_value, 8080);
  EXPECT_EQ(listen[3].string_value, "127.0.0.1");
  EXPECT_EQ(ftp->passive_get(), 1);

  // Saving and loading again gives the same document.
  TempDir dir;
  std::string out = dir.file("saved.xml");
  ASSERT_EQ(config_save(out.c_str()), 1);
  std::string first = doc_print(document);
  ASSERT_EQ(config_load(3, out.c_str()), 1) << config_error_get();
  ASSERT_EQ(config_save(out.c_str()), 1);
  EXPECT_EQ(doc_print(document), first);

  delete document;
  document = nullptr;
}

// Pages mask values by the schema's mark alone, so every credential must
// carry it; a text field named like one is taken as one.
TEST(ShippedSchema, EveryCredentialIsMarkedSecret) {
  schema_use_shipped();
  const std::regex credential("password|secret|token|credential|key$", std::regex::icase);
  std::set<std::string> marked;
  // Names of files that hold a key, not keys: a message about one must
  // show which file it is.
  const std::set<std::string> key_files = {"network/tlskey"};
  auto fields = [&](const std::string &section, const tinyxml2::XMLElement *list) {
    for (const auto *f = list->FirstChildElement(); f; f = f->NextSiblingElement()) {
      std::string where = section + "/" + f->Name();
      const char *secret = xml_text(f->FirstChildElement("secret"));
      bool is_secret = secret && std::string(secret) == "true";
      if (is_secret) marked.insert(where);
      const char *type = xml_text(f->FirstChildElement("type"));
      if (type && std::string(type) == "STRING" && !key_files.count(where)) {
        EXPECT_TRUE(is_secret || !std::regex_search(f->Name(), credential)) << where << " looks like a credential";
      }
    }
  };
  for (const auto *sec = sectionxml->FirstChildElement("section")->FirstChildElement(); sec;
       sec = sec->NextSiblingElement()) {
    if (const auto *g = sec->FirstChildElement("global")) fields(sec->Name(), g);
    if (const auto *t = sec->FirstChildElement("template"))
      for (const auto *list = t->FirstChildElement(); list; list = list->NextSiblingElement())
        fields(sec->Name(), list);
  }
  for (const char *want : {"access/authservicekey", "access/password", "access/interfacepassword",
                           "forward/password", "ftp/password", "ldap/bindpassword"})
    EXPECT_TRUE(marked.count(want)) << want;
}

// A pattern is compiled before it goes live only when the schema marks its
// field: every field described as a regular expression carries the mark.
TEST(ShippedSchema, EveryPatternFieldIsMarked) {
  schema_use_shipped();
  int marked = 0;
  auto fields = [&](const std::string &section, const tinyxml2::XMLElement *list) {
    for (const auto *f = list->FirstChildElement(); f; f = f->NextSiblingElement()) {
      const char *desc = xml_text(f->FirstChildElement("desc"));
      bool described = desc && std::regex_search(desc, std::regex("regular expression", std::regex::icase));
      bool mark = f->FirstChildElement("regex") != nullptr;
      marked += mark;
      EXPECT_EQ(mark, described) << section << "/" << f->Name();
    }
  };
  for (const auto *sec = sectionxml->FirstChildElement("section")->FirstChildElement(); sec;
       sec = sec->NextSiblingElement()) {
    if (const auto *g = sec->FirstChildElement("global")) fields(sec->Name(), g);
    if (const auto *t = sec->FirstChildElement("template"))
      for (const auto *list = t->FirstChildElement(); list; list = list->NextSiblingElement())
        fields(sec->Name(), list);
  }
  EXPECT_EQ(marked, 23);
}

TEST(ShippedSchemaDeathTest, MistypedFieldIsAStartupErrorNamingSectionAndPosition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mistype = []() {
    log_to_stderr();
    schema_use_shipped();
    // The connect time-out of a general rule declared as a text.
    auto *t = sectionxml->FirstChildElement("section")
                  ->FirstChildElement("general")
                  ->FirstChildElement("template")
                  ->FirstChildElement("connection")
                  ->FirstChildElement("ctimeout")
                  ->FirstChildElement("type");
    t->SetText("STRING");
    GeneralSection general;
  };
  EXPECT_EXIT(mistype(), ::testing::ExitedWithCode(1),
              "section general: subsection connection field 4 \\(ctimeout\\) is STRING, expected INT");

  auto truncate = []() {
    log_to_stderr();
    schema_use_shipped();
    auto *global = sectionxml->FirstChildElement("section")->FirstChildElement("ftp")->FirstChildElement("global");
    global->DeleteChild(global->LastChildElement());
    FtpSection ftp;
  };
  EXPECT_EXIT(truncate(), ::testing::ExitedWithCode(1), "section ftp: global field 5 is missing");
}

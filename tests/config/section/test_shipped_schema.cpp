// The schema and configuration shipped in etc/: every section class finds
// the positions and types it reads, and the default configuration loads.
#include <gtest/gtest.h>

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

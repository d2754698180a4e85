// FTP settings read from the configuration.
#include <gtest/gtest.h>

#include <memory>

#include "config/section/config_fixture.h"
#include "settings/ftp/ftp.h"

using namespace config_fixture;

TEST(FtpSection, OptionsAndChoiceCodes) {
  // Loads the shipped schema first, since the section takes its defaults and choice lists from it.
  schema_use_shipped();
  FtpSection ftp;
  // Schema defaults before any configuration.
  EXPECT_EQ(ftp.passive_get(), 1);
  EXPECT_EQ(ftp.sortfield_get(), 0);

  std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(
      "<korvane><ftp><passive>false</passive><timeout>45</timeout><username>joe</username>"
      "<password>secret</password><sortorder>descending</sortorder><sortfield>date</sortfield></ftp></korvane>"));
  ftp.load(doc.get(), true);
  EXPECT_EQ(ftp.passive_get(), 0);
  EXPECT_EQ(ftp.timeout_get(), 45);
  EXPECT_EQ(ftp.user_get(), "joe");
  EXPECT_EQ(ftp.password_get(), "secret");
  // Choices are stored as their position in the schema's list, so "descending" reads as 1.
  EXPECT_EQ(ftp.sortorder_get(), 1);
  EXPECT_EQ(ftp.sortfield_get(), 3);  // none, name, size, date
}

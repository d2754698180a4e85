// The filter name and reason an ICAP answer gives a transaction.
#include <gtest/gtest.h>

#include "policy/icap/icap.h"

namespace {

TEST(IcapNames, VirusIdAndIstagBecomeOneWord) {
  IcapAnswer a;
  a.has_virus_id = true;
  a.virus_id = "Eicar Test";
  a.has_istag = true;
  a.istag = "\"abc\"";
  EXPECT_EQ(icap_reason(a), "Eicar_Test");
  EXPECT_EQ(icap_filter(a, ICAP_RESPMOD), "ICAP/'abc'/RESPMOD");
  EXPECT_EQ(icap_filter(a, ICAP_REQMOD), "ICAP/'abc'/REQMOD");
  IcapAnswer none;
  EXPECT_EQ(icap_reason(none), "Missing_X-Virus-ID_header");
  EXPECT_EQ(icap_filter(none, ICAP_RESPMOD), "Missing_ISTag_header");
}

}  // namespace

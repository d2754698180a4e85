// Bypass bits of a connection (CONNECTION_T::bypass): each switches one
// filter off for the request. Set by access rules and by the "bypass" URL
// command, read by the filter they name.
#pragma once

enum : unsigned int {
  BYPASS_URLFILTER = 0x1,
  BYPASS_HEADER = 0x2,
  BYPASS_MIMEFILTER = 0x4,
  BYPASS_REDIRECT = 0x8,
  BYPASS_COOKIE = 0x10,
  BYPASS_REWRITE = 0x20,
  BYPASS_FORWARD = 0x80,
  BYPASS_KEYWORD = 0x100,
  BYPASS_DNSBL = 0x200,
  BYPASS_LIMITS = 0x400,
  BYPASS_ANTIVIRUS = 0x800,
  BYPASS_ICAP = 0x1000,
  BYPASS_URLBLACKLIST = 0x2000,
  BYPASS_ALL = 0xffffffffu,  // also the bits that have no letter
};

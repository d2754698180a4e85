// The built-in pages: our own markup, style sheet, script and images.
#pragma once

#include <cstddef>


struct BUILTIN_TEMPLATE {
  const char *name;
  const char *content;
  const char *mime_type;
  long length;  // -1: text up to the terminating NUL
  bool parse;
};

// The table, ended by an entry with a null name.
extern const BUILTIN_TEMPLATE builtin_templates[];
const BUILTIN_TEMPLATE *builtin_template_find(const char *name);

extern const unsigned char image_tinygif[43];
extern const unsigned char image_checkeredgif[64];
extern const unsigned char image_uparrow[96];
extern const unsigned char image_downarrow[97];
extern const unsigned char image_logo[2768];
extern const unsigned char image_logo1[4554];
extern const unsigned char image_tinyswf[327];

/*
 * Tests how CGIMap decodes form text and how editor_field_read and editor_fields_read turn form
 * fields into Field values. A field at index i is read from the form name "F<i>". The suffix
 * "_active" carries the tick box of an optional field, and "_<option>" carries each ticked choice
 * of a multiple selection. The helpers field and form_of build a minimal Field and a parsed CGIMap
 * for each case, so every check runs the real parser before the editor reads it.
 */
#include <gtest/gtest.h>

#include "config/section/section.h"
#include "settings/editor/cgi.h"
#include "settings/editor/editor.h"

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
  // Each case parses into a fresh map, so a field from one case cannot satisfy the next.
  for (const Case &c : cases) {
    CGIMap form;
    form.parse(c.text);
    EXPECT_TRUE(form.has(c.name)) << c.text;
    EXPECT_EQ(form.get(c.name), c.value) << c.text;
  }
  CGIMap form;
  form.parse("");
  // A missing name reads as the empty string, the same as "e=" above, so has() is what tells
  // missing from empty.
  EXPECT_EQ(form.get("missing"), "");
  EXPECT_FALSE(form.has("missing"));
}

namespace {

// Name and comment both carry the label; the message checked below begins with it.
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
  // "F0" feeds the field at index 0 and "F1" the one at index 1; "abc" is no unsigned number, so
  // exactly one message comes back.
  Messages m = editor_fields_read(&fields, form_of("F0=abc&F1=x"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "Size must be " + fields[0].nature());
  // A wrapping -1 is a value like any other.
  m = editor_fields_read(&fields, form_of("F0=-1&F1=x"));
  EXPECT_TRUE(m.empty());
  // -1 wraps to 2^32 - 1 = 4294967295 in the unsigned value instead of being refused.
  EXPECT_EQ(fields[0].uint_value, 4294967295u);
}

TEST(EditorRead, OptionalUntickedKeepsItsValue) {
  Field f = field(FIELD_STRING, "Opt");
  f.optional = true;
  f.string_value = "kept";
  // Without "F3_active" the field turns inactive and keeps its old value even though "F3" is sent.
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
  // Options a and c are ticked, giving the list "a,c" and the mask 1 + 4 = 5: bit 0 for the first
  // option, bit 2 for the third.
  EXPECT_EQ(many.string_value, "a,c");
  EXPECT_EQ(many.int_value, 5);
  // An empty form unticks every option: empty list and mask 0.
  editor_field_read(&many, form_of(""), 0);
  EXPECT_EQ(many.string_value, "");
  EXPECT_EQ(many.int_value, 0);

  Field flag = field(FIELD_BOOL, "Flag");
  // Only the exact lowercase "true" reads as 1; "TRUE", "yes" and a missing field all give 0.
  for (auto [text, value] : {std::pair{"F0=true", 1}, {"F0=TRUE", 0}, {"F0=yes", 0}, {"", 0}}) {
    editor_field_read(&flag, form_of(text), 0);
    EXPECT_EQ(flag.int_value, value) << text;
  }
}

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/html/html.h"

namespace {

// The tree as text: "name(k=v,...)" for a tag, '"text"' for text, children
// in brackets.
std::string dump(const htmlstream_node *n) {
  std::string out;
  for (; n; n = n->next) {
    if (!out.empty()) out += ' ';
    if (n->tag) {
      out += n->tag->name;
      if (!n->tag->attributes.empty()) {
        out += '(';
        for (size_t i = 0; i < n->tag->attributes.size(); i++)
          out += (i ? "," : "") + n->tag->attributes[i].first + "=" + n->tag->attributes[i].second;
        out += ')';
      }
    } else if (n->text) {
      out += '"' + *n->text + '"';
    }
    if (n->child) out += "[" + dump(n->child) + "]";
  }
  return out;
}

std::string parse(const std::string &page, size_t block = 0) {
  HTMLStream s;
  if (!block) block = page.size() ? page.size() : 1;
  for (size_t i = 0; i < page.size(); i += block) s.Add(page.data() + i, std::min(block, page.size() - i));
  s.Finish();
  return dump(s.root());
}

}  // namespace

TEST(HtmlTag, Parse) {
  struct {
    const char *text;
    const char *want;  // name then name=value pairs; "" for no tag
  } cases[] = {
      {"<a href=\"x y\">", "a href=x y"},
      {"<input checked name=q>", "input checked=name"},  // "q" is dropped
      {"<img src=a.gif alt=\"\">", "img src=a.gif alt="},
      {"<br/>", "br"},
      {"<img src=x />", "img src=x"},
      {"<>", ""},
      {"<", ""},
      {"< >", ""},
      {"<P CLASS = big>", "P CLASS=big"},
  };
  for (const auto &c : cases) {
    htmlstream_tag *tag = htmlstream_tag_parse(c.text, strlen(c.text) - (c.text[strlen(c.text) - 1] == '>' ? 1 : 0));
    std::string got;
    if (tag) {
      got = tag->name;
      for (const auto &a : tag->attributes) got += " " + a.first + "=" + a.second;
    }
    EXPECT_EQ(got, c.want) << c.text;
    htmlstream_tag_free(tag);
  }
}

TEST(HtmlStream, Table) {
  struct {
    const char *page;
    const char *want;
  } cases[] = {
      {"<p>hello</p>", "p[\"hello\"]"},
      {"<b>x</b> y", "b[\"x\"] \" y\""},
      // A closing tag closes its own element only: </b> does not close <br>.
      {"<p>a<br>b</b>c</p>", "p[\"a\" br \"bc\"]"},
      {"<p>a<br>b<b>c</b>d</p>", "p[\"a\" br \"b\" b[\"c\"] \"d\"]"},
      {"<B>x</b>", "B[\"x\"]"},
      // An unmatched closing tag changes nothing.
      {"<p>x</div>y", "p \"xy\""},
      // A tag in a comment is no tag; the comment joins the text taken at
      // the next "<".
      {"<p>a<!-- <b>c</b> -->d</p>", "p[\"a<!-- <b>c</b> -->d\"]"},
      {"<div><p>one</div>", "div[p \"one\"]"},
      {"  <p>  </p>", "p"},
      {"text only", "\"text only\""},
      {"<ul><li>a</li><li>b</li></ul>", "ul[li[\"a\"] li[\"b\"]]"},
      {"<b>x</b></b>", "b[\"x\"]"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse(c.page), c.want) << c.page;
    // Cut into blocks of every size, the page gives the same tree.
    for (size_t block = 1; block < 8; block++) EXPECT_EQ(parse(c.page, block), c.want) << c.page << " / " << block;
  }
}

TEST(HtmlStream, CallbackPerTagName) {
  HTMLStream s;
  std::vector<std::string> seen;
  auto cb = [](HTMLStream *, htmlstream_node *node, void *data) {
    static_cast<std::vector<std::string> *>(data)->push_back(node->tag->attributes.empty()
                                                                 ? std::string()
                                                                 : node->tag->attributes[0].second);
  };
  EXPECT_TRUE(s.Callback("A", cb, &seen));
  EXPECT_FALSE(s.Callback("a", cb, &seen));
  const char page[] = "<a href=1>x</a><b><A HREF=2>";
  s.Add(page, sizeof page - 1);
  s.Finish();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST(HtmlStream, NestingLimit) {
  std::string page;
  for (int i = 0; i < 80; i++) page += "<d>";
  page += "x";
  for (int i = 0; i < 80; i++) page += "</d>";
  HTMLStream s;
  s.Add(page.data(), page.size());
  s.Finish();
  int depth = 0;
  for (const htmlstream_node *n = s.root(); n; n = n->next) depth = std::max(depth, n->depth);
  EXPECT_LE(depth, HTMLSTREAM_MAX_DEPTH);
}

// Cost linear in the page size however it is cut: a long text without
// "<", a long comment and many unmatched closing tags fed one byte at a
// time.
TEST(HtmlStream, LinearInBlocks) {
  std::string page = "<p>" + std::string(400000, 'x') + "<!--" + std::string(400000, '-') + "-->";
  for (int i = 0; i < 20000; i++) page += "<i>";
  for (int i = 0; i < 20000; i++) page += "</q>";
  auto start = std::chrono::steady_clock::now();
  HTMLStream s;
  for (size_t i = 0; i < page.size(); i++) s.Add(page.data() + i, 1);
  s.Finish();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 3.0);
  EXPECT_EQ(s.size(), page.size());
}

TEST(HtmlStream, TreePageEscapesAndIndents) {
  HTMLStream s;
  const char page[] = "<a title=\"x&y\">&amp;</a>";
  s.Add(page, sizeof page - 1);
  s.Finish();
  std::string html = htmlstream_tree_html(s.root());
  EXPECT_NE(html.find("<div style=\"margin-left:0px\">a title=&quot;x&amp;y&quot;</div>"), std::string::npos) << html;
  EXPECT_NE(html.find("<div style=\"margin-left:36px\">&quot;&amp;amp;&quot;</div>"), std::string::npos) << html;
}

// Helpers for tests that build sections: a schema given as text or the
// shipped one, configuration documents from text, scratch directories.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/runtime/globals.h"
#include "config/section/configdoc.h"

namespace config_fixture {

inline void schema_use_text(const std::string &xml) {
  auto *doc = new tinyxml2::XMLDocument;
  ASSERT_EQ(doc->Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << doc->ErrorStr();
  delete sectionxml;
  sectionxml = doc;
}

inline std::string source_path(const std::string &relative) {
  const char *src = getenv("KORVANE_SRC");
  return std::string(src ? src : ".") + "/" + relative;
}

// The schema file the daemon ships with.
inline void schema_use_shipped() {
  auto *doc = new tinyxml2::XMLDocument;
  std::string path = source_path("etc/section.xml");
  ASSERT_EQ(doc->LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path << ": " << doc->ErrorStr();
  delete sectionxml;
  sectionxml = doc;
}

// A parsed document; the caller owns it.
inline tinyxml2::XMLDocument *doc_parse(const std::string &xml) {
  auto *doc = new tinyxml2::XMLDocument;
  EXPECT_EQ(doc->Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << doc->ErrorStr();
  return doc;
}

inline std::string doc_print(tinyxml2::XMLDocument *doc) {
  tinyxml2::XMLPrinter printer;
  doc->Print(&printer);
  return printer.CStr();
}

// A scratch directory removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvane-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  std::string write(const std::string &name, const std::string &content) const {
    std::string p = file(name);
    FILE *f = fopen(p.c_str(), "w");
    fputs(content.c_str(), f);
    fclose(f);
    return p;
  }

 private:
  std::string path_;
};

// Makes log lines and assertion output reach standard error, where death
// tests look for them.
inline void log_to_stderr() {
  daemonize = 0;
  dup2(2, 1);
}

}  // namespace config_fixture

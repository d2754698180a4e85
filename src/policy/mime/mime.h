// MIME filter: blocks responses by the Content-Type the server declares,
// together with the requested host and path, once the response head has
// arrived and before any of the body is sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
struct REGEX;


// One rule; the default-constructed one is the section's global policy.
class Mime {
 public:
  Mime() = default;
  explicit Mime(const Item &item);
  ~Mime();
  Mime(const Mime &) = delete;
  Mime &operator=(const Mime &) = delete;

  int enabled = 1;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  REGEX *host = nullptr;
  REGEX *file = nullptr;
  REGEX *mime = nullptr;
  std::string template_name;
  const Item *item = nullptr;  // for the match page; null for the global policy
};

class MimeSection : public Section {
 public:
  MimeSection();
  ~MimeSection() override;
  void update() override;

  // The blocking rule (possibly the global policy), or null when the
  // response may pass. The caller holds the read lock.
  const Mime *check(CONNECTION_T *conn);
  // False when the response was blocked and the block page sent; true
  // when it may pass.
  bool check_and_block(CONNECTION_T *conn);
  // Answers the "mime" URL command with the verdict for the response.
  void check_show(CONNECTION_T *conn);

  const Mime &global_policy() const { return default_; }

 private:
  std::vector<std::unique_ptr<Mime>> allow_;
  std::vector<std::unique_ptr<Mime>> deny_;
  Mime default_;
  int on_ = 1;
  int mode_ = 0;
  std::string template_;
};

extern MimeSection *mime_section;

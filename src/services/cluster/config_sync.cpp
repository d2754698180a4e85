// The configuration shared by the nodes: what an interface save publishes,
// what a node keeps of its own when it loads another's, and the thread that
// loads a received generation off the link's thread.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log/log.h"
#include "base/runtime/globals.h"
#include "config/section/configdoc.h"
#include "services/cluster/cluster.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// What only this node has: a whole section (child empty) or the elements
// of one name inside a section. Listeners, the link to Redis and this
// node's name, and what names this machine's own paths and ports.
struct OwnPart {
  const char *section;
  const char *child;
};
constexpr OwnPart OWN_PARTS[] = {
    {"network", nullptr},  {"cluster", nullptr}, {"general", "hostname"},
    {"general", "tmpdir"}, {"cache", "store"},   {"cache", "icpport"},
};

void remove_all(XMLElement *parent, const char *name) {
  for (XMLElement *e = parent->FirstChildElement(name); e;) {
    XMLElement *next = e->NextSiblingElement(name);
    parent->DeleteChild(e);
    e = next;
  }
}

std::atomic<long long> running_generation{0};

struct Received {
  long long generation;
  std::string document, origin;
};
std::mutex received_lock;
std::condition_variable received_wake;
std::optional<Received> received;  // under received_lock

void load(const Received &r) {
  std::string origin = "cluster configuration generation " + std::to_string(r.generation) + " from " + r.origin;
  int ok = config_load_prepared(r.document, origin, [](XMLDocument *incoming, const XMLDocument &current) {
    cluster_config_keep_own(incoming, current.FirstChildElement("korvane"));
  });
  if (!ok) {
    putlog(L_ERROR, "cluster: configuration generation %lld from %s refused, still running generation %lld: %s",
           r.generation, log_escaped(r.origin.c_str()).c_str(), running_generation.load(),
           config_error_get().c_str());
    return;
  }
  running_generation.store(r.generation);
  // A restart starts from what the cluster runs, not from an older file.
  // The file it replaces is kept beside it (a hard link to the old inode,
  // with its owner and mode: it holds passwords), so an edit made by hand
  // on this node is not lost.
  std::string kept;
  if (configfile[0]) {
    std::string previous = std::string(configfile) + ".previous";
    unlink(previous.c_str());
    if (link(configfile, previous.c_str()) == 0) kept = "; the file it replaced is kept as " + previous;
  }
  bool saved = !configfile[0] || config_save(configfile);
  putlog(L_SECURITY, "cluster: configuration generation %lld from %s loaded%s", r.generation,
         log_escaped(r.origin.c_str()).c_str(),
         saved ? kept.c_str() : " (the file could not be written)");
}

void *loader(void *) {
  for (;;) {
    Received r;
    {
      std::unique_lock<std::mutex> g(received_lock);
      received_wake.wait(g, [] { return received.has_value(); });
      r = std::move(*received);
      received.reset();
    }
    load(r);
  }
  return nullptr;
}

}  // namespace

void cluster_config_strip(XMLElement *root) {
  for (const OwnPart &p : OWN_PARTS) {
    if (!p.child) {
      remove_all(root, p.section);
      continue;
    }
    for (XMLElement *s = root->FirstChildElement(p.section); s; s = s->NextSiblingElement(p.section))
      remove_all(s, p.child);
  }
}

void cluster_config_keep_own(XMLDocument *incoming, const XMLElement *own) {
  XMLElement *root = incoming->FirstChildElement("korvane");
  if (!root) return;  // refused by the load, with why
  cluster_config_strip(root);
  if (!own) return;
  for (const OwnPart &p : OWN_PARTS) {
    if (!p.child) {
      for (const XMLElement *s = own->FirstChildElement(p.section); s; s = s->NextSiblingElement(p.section))
        root->InsertEndChild(s->DeepClone(incoming));
      continue;
    }
    const XMLElement *mine = own->FirstChildElement(p.section);
    if (!mine || !mine->FirstChildElement(p.child)) continue;
    XMLElement *into = root->FirstChildElement(p.section);
    if (!into) into = root->InsertNewChildElement(p.section);
    for (const XMLElement *e = mine->FirstChildElement(p.child); e; e = e->NextSiblingElement(p.child))
      into->InsertEndChild(e->DeepClone(incoming));
  }
}

namespace {

// Sets the next generation: one past both the one stored and the one this
// node runs, so a Redis that lost its data never hands out a generation
// the nodes already ran. KEYS[1] the configuration's hash; ARGV the
// document, the node's name, its run and its generation.
constexpr const char *PUBLISH_SCRIPT =
    "local g = math.max(tonumber(redis.call('HGET', KEYS[1], 'generation') or '0'), tonumber(ARGV[4])) + 1\n"
    "redis.call('HSET', KEYS[1], 'document', ARGV[1], 'origin', ARGV[2], 'run', ARGV[3], 'generation', g)\n"
    "return g\n";

}  // namespace

bool cluster_config_publish(long long *generation, std::string *why) {
  if (!cluster_enabled()) {
    *why = "the cluster section is off";
    return false;
  }
  XMLDocument doc;
  std::string text = config_text();
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS || !doc.FirstChildElement("korvane")) {
    *why = "the configuration could not be built";
    return false;
  }
  cluster_config_strip(doc.FirstChildElement("korvane"));
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  RedisValue v;
  if (!cluster_call({"EVAL", PUBLISH_SCRIPT, "1", cluster_key("config"), printer.CStr(), cluster_settings()->node,
                     cluster_run_id(), std::to_string(running_generation.load())},
                    &v)) {
    *why = "Redis did not answer";
    return false;
  }
  if (v.kind != RedisValue::Kind::integer) {
    *why = "Redis refused it: " + v.text;
    return false;
  }
  running_generation.store(v.integer);
  *generation = v.integer;
  return true;
}

long long cluster_config_generation() { return running_generation.load(); }

void cluster_config_own(long long generation) {
  long long was = running_generation.load();
  while (was < generation && !running_generation.compare_exchange_weak(was, generation)) {
  }
}

void cluster_config_received(long long generation, std::string document, std::string origin) {
  static std::once_flag started;
  std::call_once(started, [] { std::thread([] { loader(nullptr); }).detach(); });
  {
    std::lock_guard<std::mutex> g(received_lock);
    received = Received{generation, std::move(document), std::move(origin)};
  }
  received_wake.notify_one();
}

// The file-based scanners: F-Prot (HTTP on the local host), Kaspersky (a
// line protocol on a local socket) and Sophie (local or TCP socket).
#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include "base/log/log.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/stream/stream.h"
#include "services/antivirus/antivirus.h"

// Hands a temporary copy of a body to virus daemons that read files. scan_tempfile_write puts the
// body in a private file whose group comes from scan_group_lookup. fprot_scan, kaspersky_scan and
// sophie_scan then give their daemon the file's path, or for a TCP Sophie its bytes, and turn the
// reply into a ScanVerdict. Each connect, write or read failure, and each reply the parsers do not
// recognise, ends as SCAN_FAILED with a reason. F-Prot is asked over HTTP on the loopback address,
// with its request target built by fprot_options and fprot_target and its XML read by
// fprot_answer_parse.
[[maybe_unused]] static constexpr const char *KV_MODULE = "src/services/antivirus";

// Longest answer read from F-Prot.
static constexpr size_t FPROT_ANSWER_MAX = 1 << 20;
// Longest virus name taken from a Kaspersky 322 line.
static constexpr size_t KASPERSKY_NAME_MAX = 127;
// Sophie's reply sizes and the block size of a remote upload.
static constexpr size_t SOPHIE_LOCAL_REPLY_MAX = 512;
static constexpr size_t SOPHIE_REMOTE_LINE_MAX = 255;
static constexpr size_t SOPHIE_BLOCK = 512;

// ---- temporary files ----------------------------------------------------

long scan_group_lookup(const std::string &name) {
  // -1 means "no group change": scan_tempfile_write skips fchown for exactly that value. A lookup
  // error and an unknown name both give -2.
  if (name.empty()) return -1;
  struct group gr, *found = nullptr;
  // If the group entry does not fit this buffer, getgrnam_r fails, and that also yields -2.
  char buf[4096];
  if (getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &found) != 0 || !found) return -2;
  return static_cast<long>(found->gr_gid);
}

std::string scan_tempfile_write(const std::string &directory, const char *body, size_t length, gid_t gid) {
  // An empty directory means /tmp, and the slash is added only when missing. "/var/scan" becomes
  // "/var/scan/" followed by the template name.
  std::string path = (directory.empty() ? std::string("/tmp") : directory);
  if (path.back() != '/') path += '/';
  path += "korvane-scan-XXXXXX";
  // mkstemp rewrites the six X's in place, which is why path is passed as writable data;
  // afterwards path holds the real name.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    putlog(L_ERROR | L_ANTIVIRUS, "[system: mkstemp:%d:%s] temporary file in %s for a scan", errno, strerror(errno),
           directory.c_str());
    return "";
  }
  // Readable by the scanner's group only: the body may be anything a user
  // downloaded.
  bool ok = fchmod(fd, 0640) == 0;
  // A uid of -1 leaves the owner unchanged; only the group is set.
  if (ok && gid != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    putlog(L_ERROR | L_ANTIVIRUS, "[system: fchown:%d:%s] giving %s to the scanner's group", errno, strerror(errno),
           path.c_str());
    ok = false;
  }
  size_t done = 0;
  // Loops over partial writes and retries EINTR. A write of zero bytes counts as failure, so the
  // loop cannot spin forever.
  while (ok && done < length) {
    ssize_t w = write(fd, body + done, length - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      putlog(L_ERROR | L_ANTIVIRUS, "[system: write:%d:%s] %s", errno, strerror(errno), path.c_str());
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // A failing close also fails the call, since the data may not have reached the file.
  if (close(fd) != 0) ok = false;
  // On any failure the file is removed, so the caller gets either a complete file or an empty
  // path.
  if (!ok) {
    unlink(path.c_str());
    return "";
  }
  return path;
}

// ---- F-Prot -------------------------------------------------------------

std::string fprot_options(unsigned bits, int archive_depth) {
  // Each option ends in "%20" so they join into one query string, always in this order.
  // ARCHIVE|PACKED with depth 2 gives "-archive=2%20-packed%20".
  std::string out;
  if (bits & FPROT_ARCHIVE) out += "-archive=" + std::to_string(archive_depth) + "%20";
  if (bits & FPROT_PACKED) out += "-packed%20";
  if (bits & FPROT_HEURISTICS) out += "-ai%20";
  if (bits & FPROT_NO_HEURISTICS) out += "-noheur%20";
  if (bits & FPROT_NO_MACRO) out += "-nomacro%20";
  if (bits & FPROT_ONLY_MACRO) out += "-onlymacro%20";
  return out;
}

std::string fprot_target(const std::string &path, const std::string &options) {
  char *encoded = url_encode_percent(path.c_str(), -1);
  // A null result from the encoder leaves an empty path.
  std::string out = encoded ? encoded : "";
  free(encoded);
  // The slashes of the path stay as they are.
  for (size_t at; (at = out.find("%2F")) != std::string::npos;) out.replace(at, 3, "/");
  return out + "?" + options + "-remote-dtd%20";
}

// Returns null for a null parent, so calls can be nested without a check at each level.
static const tinyxml2::XMLElement *child(const tinyxml2::XMLNode *n, const char *name) {
  return n ? n->FirstChildElement(name) : nullptr;
}

ScanVerdict fprot_answer_parse(const std::string &xml) {
  ScanVerdict v;
  std::string text = xml;
  // The document type declaration names a DTD that is not there.
  size_t start = text.find("<!DOCTYPE");
  if (start != std::string::npos) {
    size_t end = text.find("]>", start);
    if (end != std::string::npos && text.find(']', start) == end) text.erase(start, end + 2 - start);
  }
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) {
    putlog(L_ANTIVIRUS, "error parsing F-Prot result XML");
    v.reason = "malformed answer from F-Prot";
    return v;
  }
  const tinyxml2::XMLElement *results = child(&doc, "fprot-results");
  const tinyxml2::XMLElement *summary = child(results, "summary");
  if (!summary) {
    v.reason = "F-Prot answer without a summary";
    putlog(L_ANTIVIRUS, "error parsing F-Prot result XML");
    return v;
  }
  // Any summary other than "infected", compared case-insensitively, counts as clean, even a
  // missing or empty one.
  const char *s = summary->GetText();
  if (!s || strcasecmp(s, "infected")) {
    v.result = SCAN_CLEAN;
    return v;
  }
  v.result = SCAN_INFECTED;
  // Without a detected/name element, the result is still infected, with an empty virus name.
  const tinyxml2::XMLElement *name = child(child(results, "detected"), "name");
  v.virus = name && name->GetText() ? name->GetText() : "";
  return v;
}

ScanVerdict fprot_scan(const std::string &path, int port, const std::string &options) {
  ScanVerdict v;
  int fd = net_connect("127.0.0.1", port, SCANNER_CONNECT_TIMEOUT);
  if (fd < 0) {
    putlog(L_ANTIVIRUS, "connection to F-Prot daemon scanner failed");
    v.reason = "F-Prot not reachable";
    return v;
  }
  Stream s(fd);
  std::string request = "GET " + fprot_target(path, options) + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nUser-Agent: Korvane\r\n\r\n";
  std::string answer;
  // Reads until the daemon closes the connection, at most FPROT_ANSWER_MAX bytes, waiting up to
  // six times the reply time-out.
  if (!s.send_all(request, SCANNER_SEND_TIMEOUT) || !s.read_all(answer, FPROT_ANSWER_MAX, SCANNER_REPLY_TIMEOUT * 6)) {
    putlog(L_ANTIVIRUS, "connection to F-Prot daemon scanner failed");
    v.reason = "no answer from F-Prot";
    return v;
  }
  size_t body = answer.find("\r\n\r\n");
  // The status code must sit at offset 9, as "200" does in "HTTP/1.0 200 OK", and a blank line
  // must end the head.
  if (answer.compare(0, 5, "HTTP/") || body == std::string::npos || answer.compare(9, 3, "200")) {
    putlog(L_ANTIVIRUS, "error parsing F-Prot result XML");
    v.reason = "bad answer from F-Prot";
    return v;
  }
  return fprot_answer_parse(answer.substr(body + 4));
}

// ---- Kaspersky ------------------------------------------------------------

ScanVerdict kaspersky_scan(const std::string &socket_path, const std::string &path) {
  ScanVerdict v;
  int fd = stream_connect_local(socket_path.c_str(), SCANNER_CONNECT_TIMEOUT);
  if (fd < 0) {
    putlog(L_ANTIVIRUS, "connection to Kaspersky daemon failed");
    v.reason = "Kaspersky not reachable";
    return v;
  }
  Stream s(fd);
  // The fixed option string comes before the path, and the line ends in CRLF.
  if (!s.send_all("SCAN xmQPRSTUWabcdefghi " + path + "\r\n", SCANNER_SEND_TIMEOUT)) {
    putlog(L_ANTIVIRUS, "error checking file for viruses");
    v.reason = "write to Kaspersky failed";
    return v;
  }
  std::string name;
  for (;;) {
    std::string line;
    // Reads line by line until a final code. 201, 321 and 325 are passed over. A 322 line only
    // records a name for a later 230.
    if (s.read_line(line, SCANNER_LINE_MAX, SCANNER_REPLY_TIMEOUT * 6) <= 0) {
      v.reason = "no answer from Kaspersky";
      break;
    }
    int code = atoi(line.c_str());
    if (code == 201 || code == 321 || code == 325) continue;
    if (code == 322) {
      // "322 NAME path": the name runs from after the code and one
      // character to the next blank.
      std::string rest = line.size() > 4 ? line.substr(4) : "";
      size_t end = rest.find_first_of(" \t\r\n");
      name = rest.substr(0, std::min(end, KASPERSKY_NAME_MAX));
      continue;
    }
    if (code == 220) {
      v.result = SCAN_CLEAN;
    } else if (code == 230) {
      v.result = SCAN_INFECTED;
      // The name comes from the last 322 line seen, or is empty if there was none.
      v.virus = name;
    } else {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      putlog(L_WARN, "unknown response from Kaspersky daemon: %s", log_escaped(line.c_str()).c_str());
      v.reason = "unknown answer from Kaspersky";
    }
    break;
  }
  // Sent on every path through the loop; its outcome is not checked.
  s.send_all("QUIT\r\n", SCANNER_SEND_TIMEOUT);
  return v;
}

// ---- Sophie ---------------------------------------------------------------

static ScanVerdict sophie_verdict(const std::string &answer) {
  ScanVerdict v;
  // The first character decides: '1' infected, '-' error, '0' clean, anything else unknown. For
  // '1', the name starts after the digit and one more character.
  if (!answer.empty() && answer[0] == '1') {
    v.result = SCAN_INFECTED;
    v.virus = answer.size() > 2 ? answer.substr(2) : "";
  } else if (!answer.empty() && answer[0] == '-') {
    putlog(L_ANTIVIRUS, "error checking file for viruses");
    v.reason = "Sophie could not check the file";
  } else if (!answer.empty() && answer[0] == '0') {
    v.result = SCAN_CLEAN;
  } else {
    v.reason = "unknown answer from Sophie";
  }
  return v;
}

// Keeps only the text before the first CR or LF.
static std::string first_line(std::string text) {
  size_t nl = text.find_first_of("\r\n");
  if (nl != std::string::npos) text.erase(nl);
  return text;
}

ScanVerdict sophie_scan(const std::string &socket_path, const std::string &host, int port, const std::string &path) {
  ScanVerdict v;
  // In local mode only the path is sent; the daemon opens the file itself.
  if (!socket_path.empty()) {
    int fd = stream_connect_local(socket_path.c_str(), SCANNER_CONNECT_TIMEOUT);
    if (fd < 0) {
      putlog(L_ANTIVIRUS, "connection to Sophie daemon failed");
      v.reason = "Sophie not reachable";
      return v;
    }
    Stream s(fd);
    if (!s.send_all(path + "\n", SCANNER_SEND_TIMEOUT)) {
      putlog(L_ANTIVIRUS, "cann't write into socket");
      v.reason = "write to Sophie failed";
      return v;
    }
    std::string line;
    if (s.read_line(line, SOPHIE_LOCAL_REPLY_MAX, SCANNER_REPLY_TIMEOUT * 6) <= 0) {
      v.reason = "no answer from Sophie";
      return v;
    }
    v = sophie_verdict(first_line(line));
    if (v.result == SCAN_CLEAN) putlog(L_ANTIVIRUS, "no viruses detected by Sophie");
    return v;
  }
  int fd = net_connect(host.c_str(), port, SCANNER_CONNECT_TIMEOUT);
  // The code reads -3 from net_connect as a host name that did not resolve, and other negative
  // values as a failed connection.
  if (fd == -3) {
    putlog(L_ANTIVIRUS, "Unknown host %s ", host.c_str());
    v.reason = "Sophie's host not resolved";
    return v;
  }
  if (fd < 0) {
    putlog(L_ANTIVIRUS, "connection to Sophie failed");
    v.reason = "Sophie not reachable";
    return v;
  }
  Stream s(fd);
  // In TCP mode the file is read back here and its contents sent.
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    v.reason = "temporary file vanished";
    return v;
  }
  struct stat st;
  fstat(fileno(f), &st);
  size_t slash = path.rfind('/');
  // Announces "name/size\n" with the base name only. A 4096-byte "/tmp/x-abc123" becomes
  // "x-abc123/4096\n". The reply must start with "OK" before any data goes out.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string line;
  if (!s.send_all(name + "/" + std::to_string(st.st_size) + "\n", SCANNER_SEND_TIMEOUT) ||
      s.read_line(line, SOPHIE_REMOTE_LINE_MAX, SCANNER_REPLY_TIMEOUT) <= 0 || line.compare(0, 2, "OK")) {
    fclose(f);
    putlog(L_ANTIVIRUS, "'OK' not returned from Sophie");
    v.reason = "Sophie refused the file";
    return v;
  }
  char block[SOPHIE_BLOCK];
  size_t n;
  bool sent = true;
  while (sent && (n = fread(block, 1, sizeof block, f)) > 0) sent = s.send_all(block, n, SCANNER_SEND_TIMEOUT);
  fclose(f);
  if (!sent || s.read_line(line, SOPHIE_REMOTE_LINE_MAX, SCANNER_REPLY_TIMEOUT * 6) <= 0) {
    putlog(L_ANTIVIRUS, "cann't write into socket");
    v.reason = "no answer from Sophie";
    return v;
  }
  v = sophie_verdict(first_line(line));
  if (v.result == SCAN_CLEAN) putlog(L_ANTIVIRUS, "No virus Found");
  return v;
}

// PROXY protocol headers: fed whole and in the pieces a reader following
// needed() would take, the two must agree, and neither may take a byte
// past the header.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "net/proxyproto/proxyproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ProxyHeaderParser whole;
  size_t taken = whole.feed(data, size);
  if (taken > size) abort();

  ProxyHeaderParser stepped;
  size_t at = 0;
  while (stepped.state() == ProxyParse::More && at < size) {
    size_t want = stepped.needed();
    if (want == 0) abort();
    size_t n = want < size - at ? want : size - at;
    size_t got = stepped.feed(data + at, n);
    if (got > n || (got < n && stepped.state() == ProxyParse::More)) abort();
    at += got;
  }
  if (stepped.state() != whole.state()) abort();
  if (whole.state() == ProxyParse::Done) {
    if (at != taken) abort();
    const ProxyHeader &a = whole.header(), &b = stepped.header();
    if (a.source != b.source || a.source_port != b.source_port || a.has_addresses != b.has_addresses) abort();
  }
  if (whole.state() == ProxyParse::Invalid && whole.error() != stepped.error()) abort();
  return 0;
}

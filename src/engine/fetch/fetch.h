// A small internal HTTP client on top of the upstream exchange, for the
// documents the proxy itself needs (a configuration given by URL).
#pragma once

#include <string>
#include <vector>

#include "http/protocol/protocol.h"

class Filebuf;

struct HTTPRESPONSE {
  HEADER *header = nullptr;
  Filebuf *body = nullptr;
};

// GET url (absolute, http). headers: the request's header lines; empty
// gives a single User-Agent. Null when no response could be had.
HTTPRESPONSE *http_fetch(const char *url, const std::vector<HTTP_HEADER> &headers = {});
void httpresponse_free(HTTPRESPONSE *response);

// The fetcher config_load uses for URLs (config_url_fetcher_install): the
// status, and the body into *body; 0 when no response could be had.
int fetch_for_config(const char *url, std::string *body);

/*
 * Maps status numbers to the fixed reason phrases written in the proxy's status lines, and
 * connection failure codes to the names of the pages sent for them.
 */
#include "http/protocol/codes.h"

const char *code_to_error(int status) {
  switch (status) {
    // Interim answers the proxy relays.
    case 100: return "Continue";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Document Moved";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    // Answers to refused request heads and bodies.
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Service Temporarily Unavailable";
    case 503: return "Connection Failed";
    case 505: return "HTTP Version Not Supported";
    case 530: return "Login incorrect";
    // Any status not listed, such as 418, gets "Unknown".
    default: return "Unknown";
  }
}

const char *error_to_template(int code) {
  switch (code) {
    case -4: return "badauth";
    case -3: return "nodns";
    case -2: return "noconnect";
    // -1 (no host or port) and any other unlisted code fall here, giving "unknown".
    default: return "unknown";
  }
}

/*
 * Holds the built-in page templates and images and finds one by name. Pages are assembled at
 * compile time by joining string literals: PAGE wraps a title and a message with the closing head,
 * the banner and a centred message div. The HTML and IMAGE macros turn a name and a body into a
 * BUILTIN_TEMPLATE entry. The @NAME@ markers are not filled in here. builtin_templates ends with
 * an all-null entry, where builtin_template_find stops.
 */
#include "settings/templates/pages.h"

#include <strings.h>

#include <cctype>

#include "core/request/request.h"
#include "settings/templates/logo_uri.h"

// Used by every PAGE, by badauth and by interfacehead. The image is inline as a data URI, so
// showing the banner costs no extra request.
#define BANNER                                                                          \
  "<table class=\"banner\" width=\"100%\"><tr><td><img src=\"" LOGO_DATA_URI "\" "          \
  "alt=\"Korvane\"></td><td class=\"version\">Korvane " KORVANE_VERSION "</td></tr></table>\n"

// An HTML page: its title, the banner and one centred message.
#define PAGE(title, message)                                                            \
  "<title>" title "</title>\n</head>\n<body>\n" BANNER                                   \
  "<div class=\"message\">" message "</div>\n</body>\n</html>\n"

// Relative links of a page (a configured page's "/template/logo", say) go
// to the interface host name, which the proxy answers for every client it
// admits, its template path without a login. Any other name would be
// looked up in DNS, or resolve against the site whose request was refused.
static const char htmlheader[] =
    "<!DOCTYPE html>\n<html>\n<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
    "<base href=\"http://" KORVANE_INTERFACE_HOST "/\">\n";

// The selectors match the pages here: banner and version from BANNER, message from PAGE, alert in
// the virus page, dialog in badauth. #ToolTip is the element the tooltip script moves and shows.
static const char interface_css[] =
    "<style type=\"text/css\">\n"
    "body { font-family: sans-serif; font-size: 10pt; color: #1f2933; background: #f4f6f8; "
    "margin: 0; }\n"
    "a { color: #1f3b5c; }\n"
    "table.banner { background: #1f3b5c; color: #ffffff; border-collapse: collapse; }\n"
    "table.banner td { padding: 4px 12px; }\n"
    "td.version { text-align: right; font-size: 9pt; color: #8fb3d9; }\n"
    "div.message { margin: 48px auto; max-width: 720px; text-align: center; font-size: 12pt; "
    "background: #ffffff; border: 1px solid #c5ced8; padding: 24px; }\n"
    "span.alert { color: #c0392b; font-weight: bold; }\n"
    "table.bigdialog, table.dialog { background: #ffffff; border: 1px solid #c5ced8; "
    "border-collapse: collapse; margin: 8px; }\n"
    "table.bigdialog td, table.dialog td { padding: 3px 8px; border-bottom: 1px solid #e3e8ed; }\n"
    "tr.dialoghead td { background: #1f3b5c; color: #ffffff; font-weight: bold; }\n"
    "input, select, textarea { font-size: 10pt; }\n"
    "#ToolTip { position: absolute; visibility: hidden; background: #ffffe0; "
    "border: 1px solid #999999; padding: 3px; font-size: 9pt; max-width: 320px; }\n"
    "</style>\n";

// overhere records the pointer position, falling back to clientX plus the body scroll when pageX
// is absent. tooltip() sets the text through textContent, so it is not parsed as HTML, and places
// the box 12px right of and below that point. tooltip() and hidetooltip() do nothing when the page
// has no #ToolTip element.
static const char tooltip[] =
    "<script type=\"text/javascript\">\n"
    "var tipX = 0, tipY = 0;\n"
    "function overhere(e) {\n"
    "  e = e || window.event;\n"
    "  tipX = e.pageX || (e.clientX + document.body.scrollLeft);\n"
    "  tipY = e.pageY || (e.clientY + document.body.scrollTop);\n"
    "}\n"
    "function tooltip(text) {\n"
    "  var t = document.getElementById('ToolTip');\n"
    "  if (!t) return;\n"
    "  t.textContent = text;\n"
    "  t.style.left = (tipX + 12) + 'px';\n"
    "  t.style.top = (tipY + 12) + 'px';\n"
    "  t.style.visibility = 'visible';\n"
    "}\n"
    "function hidetooltip() {\n"
    "  var t = document.getElementById('ToolTip');\n"
    "  if (t) t.style.visibility = 'hidden';\n"
    "}\n"
    "</script>\n";

// Only the banner table, with no head or body tags around it.
static const char interfacehead[] = BANNER;

// The values reach the script through the form, never inside script text.
static const char badauth[] =
    "<title>Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@</title>\n"
    "<script type=\"text/javascript\">\n"
    "function connect(f) {\n"
    "  window.location = f.proto.value + '://' + encodeURIComponent(f.user.value) + ':' +\n"
    "      encodeURIComponent(f.pass.value) + '@@' + f.host.value + ':' + f.port.value + f.file.value;\n"
    "  return false;\n"
    "}\n"
    "</script>\n"
    "</head>\n<body>\n" BANNER
    "<div class=\"message\">\n"
    "<form onsubmit=\"return connect(this)\">\n"
    "<input type=\"hidden\" name=\"proto\" value=\"@HTTP_PROTO@\">\n"
    "<input type=\"hidden\" name=\"host\" value=\"@HTTP_HOST@\">\n"
    "<input type=\"hidden\" name=\"port\" value=\"@HTTP_PORT@\">\n"
    "<input type=\"hidden\" name=\"file\" value=\"@HTTP_FILE@\">\n"
    "<p>Site @HTTP_HOST@:@HTTP_PORT@ requires Authentication</p>\n"
    "<p>Please Enter Your Valid Credentials for @HTTP_HOST@:@HTTP_PORT@</p>\n"
    "<table class=\"dialog\" align=\"center\">\n"
    "<tr><td>User name</td><td><input type=\"text\" name=\"user\"></td></tr>\n"
    "<tr><td>Password</td><td><input type=\"password\" name=\"pass\"></td></tr>\n"
    "</table>\n"
    "<input type=\"submit\" value=\"Connect to @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@\">\n"
    "</form>\n</div>\n</body>\n</html>\n";

// Reloads @URL@ after one second while showing the counts. The meta tag comes before PAGE's title,
// so it sits inside the head.
static const char downloading[] =
    "<meta http-equiv=\"refresh\" content=\"1; URL=@URL@\">\n"
    PAGE("Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes");

// Sends every URL to @INTERFACE@:@PORT@, and goes DIRECT when that proxy cannot be reached.
static const char proxy_pac[] =
    "function FindProxyForURL(url, host)\n"
    "{\n"
    "  return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
    "}\n";

// PAGE text begins inside the head: it closes the head but never opens html or head. Every entry
// built here has size -1 and true as its last value.
#define HTML(name, title, message) {name, PAGE(title, message), "text/html", -1, true}
// sizeof gives the full byte count only because data is an array; given a pointer it would give
// the pointer's size.
#define IMAGE(name, data, mime) \
  {name, reinterpret_cast<const char *>(data), mime, static_cast<long>(sizeof(data)), false}

// The scan takes the first name that matches, ignoring case, so each name should appear once. The
// final all-null entry ends the scan. The fragments htmlheader and interfacehead, and also
// interface.css and tooltip, are typed text/plain.
const BUILTIN_TEMPLATE builtin_templates[] = {
    {"htmlheader", htmlheader, "text/plain", -1, true},
    HTML("unknown", "Error", "Error"),
    HTML("badrequest", "Bad Request", "Bad Request"),
    HTML("badresponse", "Bad Response", "Bad Response"),
    HTML("nodns", "DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed"),
    HTML("nofile", "File not found", "@HTTP_FILE@ not found"),
    HTML("nocache", "Cache file not found", "@URL@ not found"),
    HTML("noconnect", "Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed"),
    HTML("blocked", "Page Blocked", "@URL@ is blocked"),
    HTML("blacklisted", "Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category"),
    HTML("virus", "Virus",
         "@AVSCANNER@ detected: <span class=\"alert\">@VIRUSNAME@</span><br>in<br>@URL@"),
    HTML("scanfailed", "Content not checked",
         "@AVSCANNER@ could not check<br>@URL@<br>for viruses: @REASON@"),
    HTML("badprotocol", "Protocol not implemented", "Protocol not implemented"),
    HTML("noaccess", "Access denied", "Access denied"),
    {"badauth", badauth, "text/html", -1, true},
    HTML("downloadlimit", "Download transfer limit exceeded",
         "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes"),
    HTML("uploadlimit", "Upload transfer limit exceeded",
         "You have exceeded your upload limit of @UPLOADLIMIT@ bytes"),
    HTML("maxrequests", "Request limit exceeded", "Request limit exceeded"),
    HTML("imgfilter", "Possible pornographic image",
         "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@"),
    {"downloading", downloading, "text/html", -1, true},
    {"proxy.pac", proxy_pac, "application/x-ns-proxy-autoconfig", -1, true},
    {"interfacehead", interfacehead, "text/plain", -1, true},
    IMAGE("tinygif", image_tinygif, "image/gif"),
    IMAGE("logo1", image_logo1, "image/gif"),
    IMAGE("logo", image_logo, "image/gif"),
    IMAGE("checkeredgif", image_checkeredgif, "image/gif"),
    IMAGE("uparrow", image_uparrow, "image/gif"),
    IMAGE("downarrow", image_downarrow, "image/gif"),
    IMAGE("tinyswf", image_tinyswf, "application/x-shockwave"),
    {"empty", "", "text/plain", 0, true},
    {"interface.css", interface_css, "text/plain", -1, false},
    {"tooltip", tooltip, "text/plain", -1, false},
    {nullptr, nullptr, nullptr, 0, false},
};

// A null or unknown name gives null. For "NoDNS", the first letter becomes 'n', every entry not
// starting with 'n' is passed over, and strcasecmp then finds "nodns". Only ASCII A to Z is
// lowered.
const BUILTIN_TEMPLATE *builtin_template_find(const char *name) {
  if (!name) return nullptr;
  // Asked for every response (a status may have a template of its own):
  // the first letter turns most names away before the full comparison.
  // The table's names are lower case.
  char first = name[0];
  if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
  for (const BUILTIN_TEMPLATE *t = builtin_templates; t->name; t++)
    if (t->name[0] == first && !strcasecmp(t->name, name)) return t;
  return nullptr;
}

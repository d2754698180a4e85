// Fixed status texts of the responses the proxy writes, and the pages named
// for connection failures.
#pragma once

// The text for a status line; the server's own reason phrase is never sent.
const char *code_to_error(int status);
// Template for a connection failure code (-2 no connection, -3 name not
// resolved, -4 authentication refused).
const char *error_to_template(int code);

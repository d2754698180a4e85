// Rights bits of a connection (CONNECTION_T::rights): granted by access
// control for each request, read by the pipeline and the web interface.
#pragma once

enum : unsigned int {
  RIGHT_INTERFACE = 0x1,    // web interface pages beyond the user statistics
  RIGHT_PROXY = 0x2,        // requests with an absolute URL
  RIGHT_TRANSPARENT = 0x4,  // requests in origin form
  RIGHT_HOSTHEADER = 0x8,   // an origin-form request may take its host from Host
  RIGHT_CONNECT = 0x10,
  RIGHT_BYPASS = 0x20,      // the "bypass" URL command
  RIGHT_URLCOMMANDS = 0x40,
  RIGHT_FTP = 0x80,         // FTP listing actions that change the server
  RIGHTS_ALL = 0xff,
};

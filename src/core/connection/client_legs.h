// The legs of a connection-oriented authentication handshake (NTLM,
// Negotiate) on the client connection. The engine, which reads requests,
// carries them out; the authentication service only decides what each leg
// says.
#pragma once

struct HEADER;

class ClientLegs {
 public:
  virtual ~ClientLegs() = default;
  // Sends answer (a challenge; it stays the caller's) after dropping the
  // body of the request in force, then reads the client's next request
  // head, which becomes the request in force. False when none came (the
  // connection then is not kept).
  virtual bool answer_and_read_next(HEADER *answer) = 0;
};

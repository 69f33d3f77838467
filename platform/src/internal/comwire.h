// The messages between a COM client and a local server, and their framing.
//
// Every message is an 8-byte header (the body's size in bytes, then its
// kind, both 32-bit little-endian) and the body. On a new connection the
// server speaks first: a greeting with an HRESULT (S_OK, or E_ACCESSDENIED
// for a refused account, after which it closes). The client then sends its
// hello, and from there on each request gets exactly one reply on the same
// connection; a connection carries one call at a time.
//
//   kind            body (client to server)
//   kHello          u32 protocol version, 16-byte session token
//   kCreateInstance GUID iid                       reply: HRESULT, u64 object id
//   kLockServer     u32 fLock                      reply: HRESULT
//   kQueryInterface u64 object id, GUID iid        reply: HRESULT
//   kRelease        u64 object id, u32 references  reply: HRESULT
//   kCall           u64 object id, GUID iid, u32 method, arguments
//                                                  reply: HRESULT, results
//
// The session token ties the connections of one client together: objects
// belong to the session, and when its last connection closes the server
// releases what the session still holds.
#pragma once

#include <vector>

#include "vlt/types.h"

namespace vlt::internal::wire {

inline constexpr ULONG kProtocolVersion = 1;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kTokenSize = 16;
// kCall: header, object id, iid, method.
inline constexpr size_t kCallPrefixSize = kHeaderSize + 8 + 16 + 4;
// kReply: header, HRESULT.
inline constexpr size_t kReplyPrefixSize = kHeaderSize + 4;

enum Kind : ULONG {
  kGreeting = 1,
  kHello = 2,
  kCreateInstance = 3,
  kLockServer = 4,
  kQueryInterface = 5,
  kRelease = 6,
  kCall = 7,
  kReply = 8,
};

// Writes the header of a message of kind KIND over the first kHeaderSize
// of the SIZE bytes at MESSAGE, whose body follows them.
void FrameMessage(BYTE* message, size_t size, Kind kind);

// Sends a framed message whole. False when the connection is gone.
bool SendFramed(int fd, const BYTE* message, size_t size);

// Sends KIND with BODY.
bool SendMessage(int fd, Kind kind, const void* body, size_t size);

// Receives one message. The header is checked before anything else is read:
// a body above LIMIT bytes, like end of data or a failure, gives false.
bool ReceiveMessage(int fd, size_t limit, Kind* kind, std::vector<BYTE>* body);

// Receives one message whole into *MESSAGE, its header included, with as
// few reads as the peer's writes allow: for a peer that sends nothing but
// this message (a reply to the one request on a connection). False as for
// ReceiveMessage, and when the peer sent more than the one message.
bool ReceiveReply(int fd, size_t limit, Kind* kind, std::vector<BYTE>* message);

}  // namespace vlt::internal::wire

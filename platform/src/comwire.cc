// Framing of the messages between COM clients and local servers, and the
// table of interface marshallers.
#include "internal/comwire.h"

#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "internal/syscall.h"
#include "vlt/commarshal.h"

namespace vlt::internal::wire {
namespace {

// Loops until all n bytes are written, moving p past each partial send. MSG_NOSIGNAL turns a write
// to a peer that has closed into a failed send rather than a SIGPIPE that would end the process.
// Any error returns false, and n of zero returns true without a call.
bool SendAll(int fd, const BYTE* p, size_t n) {
  while (n > 0) {
    const ssize_t sent = RetryOnInterrupt([&] { return send(fd, p, n, MSG_NOSIGNAL); });
    if (sent < 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// A recv of zero means the peer closed the socket. It is treated as failure, so a message cut
// short never passes as complete. Each successful recv advances p until n bytes have arrived.
bool ReceiveAll(int fd, BYTE* p, size_t n) {
  while (n > 0) {
    const ssize_t got = RetryOnInterrupt([&] { return recv(fd, p, n, 0); });
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// The message buffer must already hold kHeaderSize bytes reserved at its front, with size counting
// them. The header is the body length followed by the kind, each a ULONG in host byte order. A
// size below kHeaderSize would wrap the unsigned subtraction.
void FrameMessage(BYTE* message, size_t size, Kind kind) {
  const ULONG body = static_cast<ULONG>(size - kHeaderSize);
  const ULONG k = kind;
  std::memcpy(message, &body, sizeof body);
  std::memcpy(message + sizeof body, &k, sizeof k);
}

bool SendFramed(int fd, const BYTE* message, size_t size) { return SendAll(fd, message, size); }

// Copies the body behind a reserved header in a fresh buffer, so header and body go out through
// one SendAll.
bool SendMessage(int fd, Kind kind, const void* body, size_t size) {
  std::vector<BYTE> message(kHeaderSize + size);
  if (size > 0) std::memcpy(message.data() + kHeaderSize, body, size);
  FrameMessage(message.data(), message.size(), kind);
  return SendFramed(fd, message.data(), message.size());
}

// The length is checked against limit before the resize, so a peer cannot make the reader allocate
// more than limit bytes. The kind is not checked here; the caller switches on it. On a short read,
// *kind may already be set while the body is incomplete.
bool ReceiveMessage(int fd, size_t limit, Kind* kind, std::vector<BYTE>* body) {
  BYTE header[kHeaderSize];
  if (!ReceiveAll(fd, header, sizeof header)) return false;
  ULONG size, k;
  std::memcpy(&size, header, sizeof size);
  std::memcpy(&k, header + sizeof size, sizeof k);
  if (size > limit) return false;
  *kind = static_cast<Kind>(k);
  body->resize(size);
  return ReceiveAll(fd, body->data(), size);
}

// Unlike ReceiveMessage, the header stays at the front of message. The first reads are greedy into
// at least 4096 bytes, so a small reply usually arrives in one recv. Example: a 100-byte body
// gives a total of kHeaderSize + 100. If one recv got it all, the final ReceiveAll has nothing
// left to read. Bytes beyond total belong to a later message and make the call fail.
bool ReceiveReply(int fd, size_t limit, Kind* kind, std::vector<BYTE>* message) {
  constexpr size_t kFirstRead = 4096;  // a typical reply whole
  if (message->size() < kFirstRead) message->resize(kFirstRead);
  size_t got = 0;
  while (got < kHeaderSize) {
    const ssize_t n =
        RetryOnInterrupt([&] { return recv(fd, message->data() + got, message->size() - got, 0); });
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  ULONG size, k;
  std::memcpy(&size, message->data(), sizeof size);
  std::memcpy(&k, message->data() + sizeof size, sizeof k);
  // Widening before the add keeps a peer's maximum ULONG length from wrapping total.
  const size_t total = kHeaderSize + size_t{size};
  if (size > limit || got > total) return false;
  if (message->size() < total) message->resize(total);
  if (!ReceiveAll(fd, message->data() + got, total - got)) return false;
  message->resize(total);
  *kind = static_cast<Kind>(k);
  return true;
}

}  // namespace vlt::internal::wire

namespace vlt::com {
namespace {

struct MarshalerTable {
  std::mutex mutex;
  std::vector<const InterfaceMarshaler*> marshalers;
};

MarshalerTable& Marshalers() {
  // Never freed, so lookups from threads still running at exit find the table intact.
  static auto* table = new MarshalerTable;  // used by server threads until exit
  return *table;
}

}  // namespace

// Stores the address, so the marshaler must outlive every lookup. Duplicates are not rejected;
// FindMarshaler returns the earliest one registered for an IID.
MarshalerRegistration::MarshalerRegistration(const InterfaceMarshaler& marshaler) {
  MarshalerTable& table = Marshalers();
  std::lock_guard lock(table.mutex);
  table.marshalers.push_back(&marshaler);
}

// Linear scan under the table mutex, giving nullptr when no marshaler has the IID.
const InterfaceMarshaler* FindMarshaler(REFIID iid) {
  MarshalerTable& table = Marshalers();
  std::lock_guard lock(table.mutex);
  for (const InterfaceMarshaler* m : table.marshalers)
    if (m->iid == iid) return m;
  return nullptr;
}

}  // namespace vlt::com

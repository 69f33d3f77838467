// Framing of the messages between COM clients and local servers, and the
// table of interface marshallers.
#include "internal/comwire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "vlt/commarshal.h"

namespace vlt::internal::wire {
namespace {

bool SendAll(int fd, const BYTE* p, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveAll(int fd, BYTE* p, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

void FrameMessage(std::vector<BYTE>* message, Kind kind) {
  const ULONG size = static_cast<ULONG>(message->size() - kHeaderSize);
  const ULONG k = kind;
  std::memcpy(message->data(), &size, sizeof size);
  std::memcpy(message->data() + sizeof size, &k, sizeof k);
}

bool SendFramed(int fd, const std::vector<BYTE>& message) {
  return SendAll(fd, message.data(), message.size());
}

bool SendMessage(int fd, Kind kind, const void* body, size_t size) {
  std::vector<BYTE> message(kHeaderSize + size);
  if (size > 0) std::memcpy(message.data() + kHeaderSize, body, size);
  FrameMessage(&message, kind);
  return SendFramed(fd, message);
}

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

}  // namespace vlt::internal::wire

namespace vlt::com {
namespace {

struct MarshalerTable {
  std::mutex mutex;
  std::vector<const InterfaceMarshaler*> marshalers;
};

MarshalerTable& Marshalers() {
  static auto* table = new MarshalerTable;  // used by server threads until exit
  return *table;
}

}  // namespace

MarshalerRegistration::MarshalerRegistration(const InterfaceMarshaler& marshaler) {
  MarshalerTable& table = Marshalers();
  std::lock_guard lock(table.mutex);
  table.marshalers.push_back(&marshaler);
}

const InterfaceMarshaler* FindMarshaler(REFIID iid) {
  MarshalerTable& table = Marshalers();
  std::lock_guard lock(table.mutex);
  for (const InterfaceMarshaler* m : table.marshalers)
    if (m->iid == iid) return m;
  return nullptr;
}

}  // namespace vlt::com

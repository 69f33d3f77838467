// Marshalling between processes: how the calls of an interface cross the
// connection to a local server. A library that declares an interface gives
// it a proxy (the client's side, an object that encodes each call) and a
// stub (the server's side, which decodes the call and makes it on the real
// object), and publishes both with a MarshalerRegistration. The client and
// the server must both link the library. IUnknown and IClassFactory are the
// runtime's own.
//
// Wire encoding of the arguments and results (little-endian, no padding):
// integers as they are; a GUID as its 16 bytes; a string as a 32-bit count
// (0 for a null pointer, else the number of units plus one) followed by
// that many UTF-16 units, the last being the terminator, so a null string
// stays distinct from an empty one and the reader can hand out the string in
// place. Every item is a whole number of 16-bit units long, so strings in a
// message are always aligned for WCHAR.
//
// A reader checks every length and count against what is left of the message
// before it reads or allocates; a stub that finds its arguments malformed
// returns false, and the server closes that connection without calling the
// object. Interface pointers cannot be arguments of a marshalled method.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vlt/com.h"

namespace vlt::com {

// The largest message either side sends or accepts (a call's arguments or
// results with the header). A call whose arguments would be larger fails
// with E_INVALIDARG before anything is sent.
inline constexpr size_t kMaxMessageSize = size_t{64} << 20;

class MessageWriter {
 public:
  MessageWriter() = default;
  // Writes after the first OFFSET bytes of STORAGE, whose memory it reuses.
  MessageWriter(std::vector<BYTE> storage, size_t offset)
      : buffer_(std::move(storage)), size_(offset) {
    if (buffer_.size() < offset) buffer_.resize(offset);
  }

  void PutU16(USHORT v) { Put(&v, sizeof v); }
  void PutU32(ULONG v) { Put(&v, sizeof v); }
  void PutI32(LONG v) { Put(&v, sizeof v); }
  void PutU64(ULONGLONG v) { Put(&v, sizeof v); }
  void PutGuid(REFGUID v) { Put(&v, sizeof v); }
  // psz may be null.
  void PutString(LPCWSTR psz) {
    if (psz == nullptr) return PutU32(0);
    const size_t units = std::char_traits<char16_t>::length(psz) + 1;
    PutU32(static_cast<ULONG>(units));
    Put(psz, units * sizeof(WCHAR));
  }

  BYTE* data() { return buffer_.data(); }
  const BYTE* data() const { return buffer_.data(); }
  size_t size() const { return size_; }
  // The memory, for the next writer.
  std::vector<BYTE> TakeStorage() {
    size_ = 0;
    return std::move(buffer_);
  }

 private:
  void Put(const void* p, size_t n) {
    if (buffer_.size() - size_ < n) buffer_.resize(std::max(size_ + n, 2 * buffer_.size()));
    std::memcpy(buffer_.data() + size_, p, n);
    size_ += n;
  }
  // Grows geometrically and never shrinks, so that a reused writer neither
  // reallocates nor clears memory once it has reached its working size.
  std::vector<BYTE> buffer_;
  size_t size_ = 0;
};

class MessageReader {
 public:
  MessageReader() = default;
  MessageReader(const BYTE* data, size_t size) : p_(data), left_(size) {}

  bool GetU16(USHORT* v) { return Get(v, sizeof *v); }
  bool GetU32(ULONG* v) { return Get(v, sizeof *v); }
  bool GetI32(LONG* v) { return Get(v, sizeof *v); }
  bool GetU64(ULONGLONG* v) { return Get(v, sizeof *v); }
  bool GetGuid(GUID* v) { return Get(v, sizeof *v); }
  // *psz points into the message (valid while the message is) or is null.
  // False when the string runs past the end, lacks its terminator or ends
  // before it: a string with a null inside would reach its reader cut.
  bool GetString(LPCWSTR* psz) {
    ULONG units;
    if (!GetU32(&units)) return false;
    if (units == 0) {
      *psz = nullptr;
      return true;
    }
    if (units > left_ / sizeof(WCHAR)) return false;
    const size_t bytes = size_t{units} * sizeof(WCHAR);
    WCHAR last;
    std::memcpy(&last, p_ + bytes - sizeof(WCHAR), sizeof last);
    if (last != u'\0') return false;
    const auto* text = reinterpret_cast<LPCWSTR>(p_);
    if (std::char_traits<char16_t>::find(text, units - 1, u'\0') != nullptr) return false;
    *psz = text;
    p_ += bytes;
    left_ -= bytes;
    return true;
  }
  // Whether COUNT items of at least ITEM_BYTES each can still follow: the
  // check before an array of COUNT is allocated.
  bool CanHold(size_t count, size_t item_bytes) const {
    return item_bytes == 0 || count <= left_ / item_bytes;
  }
  bool AtEnd() const { return left_ == 0; }

 private:
  bool Get(void* v, size_t n) {
    if (left_ < n) return false;
    std::memcpy(v, p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  const BYTE* p_ = nullptr;
  size_t left_ = 0;
};

// The client's side of one object in a server, shared by the proxies of all
// its interfaces: its reference count and identity, and the connection.
class ProxyOwner {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~ProxyOwner() = default;
};

// One call from a proxy. Args() takes the arguments; Invoke() sends them and
// waits for the results, which Results() then reads. Invoke's HRESULT is the
// transport's: RPC_E_DISCONNECTED when the server is gone (the call may or
// may not have run), E_INVALIDARG for arguments above kMaxMessageSize, an
// HRESULT of the server; on S_OK the method's own result is in the results.
// Any thread that has entered COM may make calls at the same time.
class ProxyCall {
 public:
  ProxyCall(ProxyOwner* owner, REFIID iid, ULONG method);
  ~ProxyCall();
  ProxyCall(const ProxyCall&) = delete;
  ProxyCall& operator=(const ProxyCall&) = delete;

  MessageWriter& Args() { return args_; }
  HRESULT Invoke();
  MessageReader& Results() { return results_; }

 private:
  ProxyOwner* owner_;
  IID iid_;
  ULONG method_;
  MessageWriter args_;
  std::vector<BYTE> reply_;
  MessageReader results_;
};

// The proxy of one interface; deleted by its owner.
class ProxyBase {
 public:
  virtual ~ProxyBase() = default;
  virtual IUnknown* Interface() = 0;
};

// Base of a proxy for interface I: IUnknown goes to the owner, so every
// proxy of an object shares one reference count and one identity.
template <class I>
class InterfaceProxy : public I, public ProxyBase {
 public:
  explicit InterfaceProxy(ProxyOwner* owner) : owner_(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    return owner_->QueryInterface(riid, ppvObject);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }
  IUnknown* Interface() override { return static_cast<I*>(this); }

 protected:
  ProxyOwner* Owner() const { return owner_; }

 private:
  ProxyOwner* owner_;
};

// The marshaller of one interface.
struct InterfaceMarshaler {
  IID iid;
  // The proxy, for a client.
  ProxyBase* (*create_proxy)(ProxyOwner* owner);
  // In the server: decodes the call of vtable slot METHOD from ARGS, makes it
  // on ITF (the interface pointer QueryInterface gave for iid), writes the
  // results. False, with nothing called, when ARGS are malformed or METHOD
  // is not a method of the interface.
  bool (*invoke_stub)(IUnknown* itf, ULONG method, MessageReader& args, MessageWriter& results);
};

// A static object of this type publishes a marshaller for the program. The
// library holding it must be linked whole (an object library), or the linker
// may leave it out.
class MarshalerRegistration {
 public:
  explicit MarshalerRegistration(const InterfaceMarshaler& marshaler);
  MarshalerRegistration(const MarshalerRegistration&) = delete;
  MarshalerRegistration& operator=(const MarshalerRegistration&) = delete;
};

// The marshaller of IID, or null.
const InterfaceMarshaler* FindMarshaler(REFIID iid);

}  // namespace vlt::com

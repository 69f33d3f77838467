// Beside the registry calls, for tools that edit the registry as a whole
// (vltreg, the .reg import): several calls in one transaction, the rules of
// key paths, and the bytes a REG_SZ is stored as. Every function may be
// called from any thread; none sets the last error.
#pragma once

#include <string>
#include <string_view>

#include "vlt/registry.h"

namespace vlt {

// Makes every registry call of the calling thread, from construction until
// Commit(), part of one transaction: other processes see all of them or none,
// and nothing of them when the transaction is not committed (the destructor
// rolls back). A call that fails inside it undoes only its own effect.
// Other threads of the process wait until the transaction has ended.
// kWrite takes the database's write lock at once (ERROR_ACCESS_DENIED when
// this process cannot write it); kRead gives a consistent view for reading.
class RegistryTransaction {
 public:
  enum Mode { kRead, kWrite };
  explicit RegistryTransaction(Mode mode);
  ~RegistryTransaction();
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;

  // ERROR_SUCCESS when the transaction began; otherwise no calls should be
  // made in it.
  LSTATUS status() const { return status_; }
  // Makes the calls' effects durable; afterwards the transaction is over.
  LSTATUS Commit();

 private:
  LSTATUS status_;
  bool open_ = false;
};

// Windows' limits, in UTF-16 units.
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;

// A key path below a key: components of 1 to 255 characters separated by
// single backslashes, optionally one trailing backslash. Empty is valid.
bool IsValidKeyPath(std::u16string_view path);

// UTF-16 text as the little-endian bytes the registry stores, and back (an
// odd last byte is dropped).
std::string Utf16LeBytes(std::u16string_view text);
std::u16string FromUtf16LeBytes(std::string_view bytes);

}  // namespace vlt

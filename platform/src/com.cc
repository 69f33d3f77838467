// The COM runtime's core: GUID text, task memory, the thread's entry into
// COM, the access rule of CoInitializeSecurity, the table of in-process
// servers and activation.
//
// Entry into COM is a per-thread count (all threads share the one
// multithreaded apartment). The access rule is taken from the descriptor
// once, as a list of the DACL's entries that can match a Unix peer, and read
// by the server for every connection (comserver.cc).
#include "internal/com.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/machine.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace {

// Count of CoInitializeEx calls on this thread not yet matched by CoUninitialize; ThreadInCom
// tests it for being above zero.
thread_local int t_com_entries = 0;

// ---------------------------------------------------------------------------
// Access rule

// What one DACL entry can match.
struct AccessEntry {
  // kEveryone stands for both the Everyone and Authenticated Users SIDs, kRoot for LocalSystem and
  // builtin Administrators, and kUser and kGroup for authority-22 SIDs carrying a uid or gid.
  enum class Who { kEveryone, kRoot, kUser, kGroup } who;
  DWORD id;  // uid or gid
  bool allow;
};

// Written once by CoInitializeSecurity and read by PeerAllowed on every connection, so both take
// the mutex; set stays true after the first success, so later calls get RPC_E_TOO_LATE.
struct AccessRule {
  std::mutex mutex;
  bool set = false;
  std::vector<AccessEntry> entries;  // empty: only root and this account
};

// Function-local static, so it is built on first use with thread-safe initialisation.
AccessRule& Rule() {
  static AccessRule rule;
  return rule;
}

// A SID is laid out as revision byte, subauthority count byte, six authority bytes, then 4-byte
// subauthorities from offset 8; for example, i = 1 reads bytes 12 to 15 in native order, and
// memcpy avoids an unaligned read.
DWORD SubAuthority(const BYTE* sid, int i) {
  DWORD v;
  std::memcpy(&v, sid + 8 + 4 * i, sizeof v);
  return v;
}

// The entry that SID (valid, as the descriptor check made sure) stands for,
// if it can match a peer at all.
bool EntryFromSid(const BYTE* sid, bool allow, AccessEntry* entry) {
  // The six authority bytes are big-endian, so is_authority(5) means five zero bytes followed by
  // 5.
  const BYTE count = sid[1];
  const BYTE* authority = sid + 2;
  auto is_authority = [&](BYTE last) {
    return std::memcmp(authority, "\0\0\0\0\0", 5) == 0 && authority[5] == last;
  };
  entry->allow = allow;
  entry->id = 0;
  // Everyone is authority 1 with the single subauthority 0.
  if (is_authority(1) && count == 1 && SubAuthority(sid, 0) == 0) {  // Everyone
    entry->who = AccessEntry::Who::kEveryone;
    return true;
  }
  if (is_authority(5) && count == 1 && SubAuthority(sid, 0) == SECURITY_AUTHENTICATED_USER_RID) {
    entry->who = AccessEntry::Who::kEveryone;
    return true;
  }
  if (is_authority(5) && ((count == 1 && SubAuthority(sid, 0) == SECURITY_LOCAL_SYSTEM_RID) ||
                          (count == 2 && SubAuthority(sid, 0) == SECURITY_BUILTIN_DOMAIN_RID &&
                           SubAuthority(sid, 1) == DOMAIN_ALIAS_RID_ADMINS))) {
    entry->who = AccessEntry::Who::kRoot;
    return true;
  }
  // Authority 22 with two subauthorities: the first says user or group, the second is the uid or
  // gid; any other first value yields no entry.
  if (is_authority(22) && count == 2) {
    const DWORD kind = SubAuthority(sid, 0);
    if (kind != SECURITY_UNIX_USER_RID && kind != SECURITY_UNIX_GROUP_RID) return false;
    entry->who =
        kind == SECURITY_UNIX_USER_RID ? AccessEntry::Who::kUser : AccessEntry::Who::kGroup;
    entry->id = SubAuthority(sid, 1);
    return true;
  }
  // SIDs that cannot match a Unix peer are dropped here, so their entry, allow or deny, has no
  // effect on PeerAllowed.
  return false;
}

// Keeps the DACL's order, since PeerAllowed lets the first matching entry decide.
std::vector<AccessEntry> EntriesFromDacl(const ACL* dacl) {
  std::vector<AccessEntry> entries;
  const auto* base = reinterpret_cast<const BYTE*>(dacl);
  // ACEs start right after the ACL header and are walked by each header's AceSize.
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, base + offset, sizeof header);
    // Only plain allow and deny ACEs are read (header, then mask, then SID); other types are
    // skipped, but offset still advances past them.
    if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) {
      DWORD mask;
      std::memcpy(&mask, base + offset + sizeof header, sizeof mask);
      AccessEntry entry;
      // An entry with a zero mask grants or denies nothing, so it is left out.
      if (mask != 0 && EntryFromSid(base + offset + sizeof header + sizeof mask,
                                    header.AceType == ACCESS_ALLOWED_ACE_TYPE, &entry))
        entries.push_back(entry);
    }
    offset += header.AceSize;
  }
  return entries;
}

// ---------------------------------------------------------------------------
// In-process servers

struct InprocTable {
  std::mutex mutex;
  // Appended in registration order; FindInprocServer returns the first pair whose CLSID matches,
  // so a later registration of the same CLSID is never found.
  std::vector<std::pair<CLSID, LPFNGETCLASSOBJECT>> servers;
};

InprocTable& Inproc() {
  static InprocTable table;
  return table;
}

// Returns null when the CLSID is not registered; the lock covers only the search, and
// CoGetClassObject calls the function afterwards.
LPFNGETCLASSOBJECT FindInprocServer(REFCLSID rclsid) {
  InprocTable& table = Inproc();
  std::lock_guard lock(table.mutex);
  for (const auto& [clsid, entry] : table.servers)
    if (clsid == rclsid) return entry;
  return nullptr;
}

// ---------------------------------------------------------------------------
// GUID text

int HexDigit(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads DIGITS hex digits at TEXT into V.
bool ReadHex(LPCWSTR text, int digits, unsigned long long* v) {
  *v = 0;
  // Each digit shifts the value left four bits; "1A" gives 1, then 0x1A = 26, and any non-hex
  // character fails the whole read.
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    *v = (*v << 4) | static_cast<unsigned>(d);
  }
  return true;
}

// Writes *guid only when the whole text parses, so a failure leaves the caller's GUID untouched.
bool ParseGuid(LPCWSTR text, GUID* guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  for (int i = 0; i < 38; ++i)
    if (text[i] == u'\0') return false;
  // The earlier loop proves indexes 0 to 37 are readable, so checking text[38] is in bounds; only
  // the exact 38-character braced form passes.
  if (text[0] != u'{' || text[9] != u'-' || text[14] != u'-' || text[19] != u'-' ||
      text[24] != u'-' || text[37] != u'}' || text[38] != u'\0')
    return false;
  unsigned long long v;
  GUID g;
  if (!ReadHex(text + 1, 8, &v)) return false;
  g.Data1 = static_cast<DWORD>(v);
  if (!ReadHex(text + 10, 4, &v)) return false;
  g.Data2 = static_cast<WORD>(v);
  if (!ReadHex(text + 15, 4, &v)) return false;
  g.Data3 = static_cast<WORD>(v);
  // Data4's first two bytes sit before the dash at 24, the other six after it, two digits each.
  const int offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text + offsets[i], 2, &v)) return false;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  *guid = g;
  return true;
}

}  // namespace

namespace vlt::internal {

bool ThreadInCom() { return t_com_entries > 0; }

// Root and this process's effective uid are let in before the rule is read, and a peer that no
// entry matches is refused; only the single gid passed in is compared with group entries.
bool PeerAllowed(uid_t uid, gid_t gid) {
  if (uid == 0 || uid == geteuid()) return true;
  AccessRule& rule = Rule();
  std::lock_guard lock(rule.mutex);
  // Entries in order: the first that matches decides, as an access check
  // walks a DACL.
  for (const AccessEntry& entry : rule.entries) {
    bool matches = false;
    switch (entry.who) {
      case AccessEntry::Who::kEveryone:
        matches = true;
        break;
      case AccessEntry::Who::kRoot:
        matches = uid == 0;
        break;
      case AccessEntry::Who::kUser:
        matches = uid == entry.id;
        break;
      case AccessEntry::Who::kGroup:
        matches = gid == entry.id;
        break;
    }
    if (matches) return entry.allow;
  }
  return false;
}

// The first query only learns the size and type; anything but REG_SZ fails, and the key is closed
// on every path after opening.
bool ReadClassesRootString(const std::u16string& subkey, LPCWSTR value, std::u16string* text) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = 0;
  bool ok = false;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    // One extra WCHAR beyond the reported byte count, zero-filled, so the text is terminated even
    // if the stored value is not.
    std::u16string data(size / sizeof(WCHAR) + 1, u'\0');
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
        ERROR_SUCCESS) {
      // Cut to the bytes actually returned; trailing NULs are then stripped.
      data.resize(size / sizeof(WCHAR));
      while (!data.empty() && data.back() == u'\0') data.pop_back();
      *text = std::move(data);
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}

// 39 WCHARs hold the 38 characters of the braced form plus the terminator.
std::u16string GuidText(REFGUID guid) {
  WCHAR text[39];
  StringFromGUID2(guid, text, 39);
  return text;
}

std::string ClassEndpointPath(REFCLSID clsid, bool create_directory) {
  const std::string relative = "com/" + Utf16ToUtf8(GuidText(clsid));
  // Either way the path ends in "com/" plus the braced GUID text; only the create_directory branch
  // goes through MachinePath with mode 0755.
  return create_directory ? MachinePath(relative, 0755) : MachineRoot() + "/" + relative;
}

}  // namespace vlt::internal

vlt::InprocServerRegistration::InprocServerRegistration(REFCLSID rclsid,
                                                        LPFNGETCLASSOBJECT pfnGetClassObject) {
  InprocTable& table = Inproc();
  std::lock_guard lock(table.mutex);
  // Registrations are only appended; nothing here removes one.
  table.servers.emplace_back(rclsid, pfnGetClassObject);
}

int StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax) {
  // Returns 0 when the buffer cannot take 38 characters and a terminator, otherwise 39, counting
  // the terminator.
  if (lpsz == nullptr || cchMax < 39) return 0;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                rguid.Data1, rguid.Data2, rguid.Data3, rguid.Data4[0], rguid.Data4[1],
                rguid.Data4[2], rguid.Data4[3], rguid.Data4[4], rguid.Data4[5], rguid.Data4[6],
                rguid.Data4[7]);
  // The formatted text is ASCII, so widening each char is exact; index 38 copies the terminating
  // NUL.
  for (int i = 0; i < 39; ++i) lpsz[i] = static_cast<WCHAR>(text[i]);
  return 39;
}

HRESULT IIDFromString(LPCWSTR lpsz, LPIID lpiid) {
  if (lpsz == nullptr || lpiid == nullptr) return E_INVALIDARG;
  return ParseGuid(lpsz, lpiid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CLSIDFromString(LPCWSTR lpsz, LPCLSID pclsid) {
  if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
  // Text that is not a braced GUID is tried as a ProgID, so both forms are accepted.
  if (ParseGuid(lpsz, pclsid)) return S_OK;
  return CLSIDFromProgID(lpsz, pclsid);
}

HRESULT CLSIDFromProgID(LPCWSTR lpszProgID, LPCLSID lpclsid) {
  if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
  std::u16string text;
  // The ProgID's CLSID subkey's default value (null value name) must itself be a braced GUID; an
  // empty ProgID fails without a registry read.
  if (*lpszProgID == u'\0' ||
      !vlt::internal::ReadClassesRootString(std::u16string(lpszProgID) + u"\\CLSID", nullptr,
                                            &text) ||
      !ParseGuid(text.c_str(), lpclsid))
    return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPWSTR* lplpszProgID) {
  if (lplpszProgID == nullptr) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  std::u16string text;
  if (!vlt::internal::ReadClassesRootString(
          u"CLSID\\" + vlt::internal::GuidText(clsid) + u"\\ProgID", nullptr, &text) ||
      text.empty())
    return REGDB_E_CLASSNOTREG;
  // The caller frees the result with CoTaskMemFree; *lplpszProgID stays null on every failure.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *lplpszProgID = copy;
  return S_OK;
}

// A zero-byte request allocates one byte, so a successful call never returns null.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr) return E_INVALIDARG;
  // The apartment flag is tested before the general mask, so it gets E_NOTIMPL rather than
  // E_INVALIDARG.
  if ((dwCoInit & COINIT_APARTMENTTHREADED) != 0) return E_NOTIMPL;
  if ((dwCoInit & ~(COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY)) != 0) return E_INVALIDARG;
  // The first entry returns S_OK and later ones S_FALSE; for example, two calls leave the count at
  // 2, and two CoUninitialize calls are then needed.
  return t_com_entries++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // Extra calls at zero are ignored, so the count never goes negative.
  if (t_com_entries > 0) --t_com_entries;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                             SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* /*pReserved1*/,
                             DWORD /*dwAuthnLevel*/, DWORD /*dwImpLevel*/, void* /*pAuthList*/,
                             DWORD /*dwCapabilities*/, void* /*pReserved3*/) {
  if (!vlt::internal::ThreadInCom()) return CO_E_NOTINITIALIZED;
  if ((cAuthSvc != -1 && cAuthSvc != 0) || asAuthSvc != nullptr) return E_INVALIDARG;
  std::vector<AccessEntry> entries;
  // A null descriptor, no DACL flag or a null DACL all leave entries empty, which admits only root
  // and this account.
  if (pSecDesc != nullptr) {
    if (!IsValidSecurityDescriptor(pSecDesc)) return E_INVALIDARG;
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(pSecDesc);
    if ((sd->Control & SE_DACL_PRESENT) != 0 && sd->Dacl != nullptr)
      entries = EntriesFromDacl(sd->Dacl);
  }
  AccessRule& rule = Rule();
  std::lock_guard lock(rule.mutex);
  // All checks that can fail come before this point, so a rejected call leaves the rule unset and
  // a later call can still set it.
  if (rule.set) return RPC_E_TOO_LATE;
  rule.set = true;
  rule.entries = std::move(entries);
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                         LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!vlt::internal::ThreadInCom()) return CO_E_NOTINITIALIZED;
  if (pvReserved != nullptr) return E_INVALIDARG;
  if ((dwClsContext & CLSCTX_INPROC_SERVER) != 0) {
    // A registered in-process server's result is returned as is, even a failure, without falling
    // through to a local server.
    if (LPFNGETCLASSOBJECT entry = FindInprocServer(rclsid)) return entry(rclsid, riid, ppv);
  }
  if ((dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) != 0)
    return vlt::internal::GetLocalClassObject(rclsid, riid, ppv);
  return REGDB_E_CLASSNOTREG;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  // The factory is released whether CreateInstance succeeded or not; ppv holds the only reference
  // the caller gets.
  factory->Release();
  return hr;
}

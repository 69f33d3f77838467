// Account names to SIDs: a Unix user or group becomes a SID of the Unix
// authority (22) with its uid or gid as the last sub-authority.
#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vlt/error.h"
#include "vlt/security.h"
#include "vlt/text.h"

namespace {

// Looks NAME up as a user, then as a group.
bool FindAccount(const std::string& name, SID_NAME_USE* use, DWORD* id) {
  // One buffer serves both lookups, because the group lookup runs only once the user lookup has
  // given nothing.
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* pw_found = nullptr;
  // A failing call and a successful one that finds no user both fall through to the group lookup.
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &pw_found) == 0 &&
      pw_found != nullptr) {
    *use = SidTypeUser;
    *id = pw.pw_uid;
    return true;
  }
  struct group gr;
  struct group* gr_found = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &gr_found) == 0 &&
      gr_found != nullptr) {
    *use = SidTypeGroup;
    *id = gr.gr_gid;
    return true;
  }
  return false;
}

}  // namespace

BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                        LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                        PSID_NAME_USE peUse) {
  // Only the local machine is served: any system name, or a null for a required pointer, fails
  // before a lookup is made.
  if (lpSystemName != nullptr || lpAccountName == nullptr || cbSid == nullptr ||
      cchReferencedDomainName == nullptr || peUse == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SID_NAME_USE use;
  DWORD id;
  // An empty name fails without a lookup. An unknown name fails with ERROR_NONE_MAPPED, the same
  // as an empty one.
  if (*lpAccountName == u'\0' || !FindAccount(vlt::Utf16ToUtf8(lpAccountName), &use, &id)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // Revision, two sub-authorities, the authority, then the two.
  const BYTE sid[16] = {
      SID_REVISION,
      2,
      0,
      0,
      0,
      0,
      0,
      22,
      static_cast<BYTE>(use == SidTypeUser ? SECURITY_UNIX_USER_RID : SECURITY_UNIX_GROUP_RID),
      0,
      0,
      0,
      static_cast<BYTE>(id),
      static_cast<BYTE>(id >> 8),
      static_cast<BYTE>(id >> 16),
      static_cast<BYTE>(id >> 24)};
  const std::u16string domain = use == SidTypeUser ? u"Unix User" : u"Unix Group";
  const DWORD domain_units = static_cast<DWORD>(domain.size() + 1);
  // A short or missing buffer reports both needed sizes, so one failed call tells the caller what
  // to allocate. "Unix User" needs 10 units and "Unix Group" needs 11, the terminator included.
  if (Sid == nullptr || *cbSid < sizeof sid || ReferencedDomainName == nullptr ||
      *cchReferencedDomainName < domain_units) {
    *cbSid = sizeof sid;
    *cchReferencedDomainName = domain_units;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The 16 bytes are the revision, a count of 2, the six-byte authority 22, then the RID and the
  // id as four little-endian bytes each. For example, uid 1000 ends E8 03 00 00.
  std::memcpy(Sid, sid, sizeof sid);
  std::memcpy(ReferencedDomainName, domain.c_str(), domain_units * sizeof(WCHAR));
  *cbSid = sizeof sid;
  *cchReferencedDomainName = domain_units - 1;
  *peUse = use;
  return TRUE;
}

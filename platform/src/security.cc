// Security descriptors, ACLs and SIDs, with the layouts and checks of the
// real calls, and what object creators take from them.
//
// The structures live in the caller's memory exactly as on Windows, so code
// that sizes an ACL from sizeof(ACCESS_ALLOWED_ACE) and GetLengthSid works
// unchanged. SIDs are read byte-wise (revision, count, six authority bytes,
// then 32-bit sub-authorities), since one inside an ACE is only as aligned as
// the ACE. On this platform a descriptor gates creation and nothing more:
// access between accounts is by file mode, 0666 for every object (see
// vlt/security.h).
#include "internal/security.h"

#include <cstdlib>
#include <cstring>

#include "vlt/error.h"

namespace {

// Any SID with N sub-authorities takes these 8 bytes plus 4 per sub-authority.
constexpr size_t kSidHeaderSize = 8;  // revision, count, authority
// AllocateAndInitializeSid takes exactly eight sub-authority arguments, so a larger count would
// copy past its eight-entry array.
constexpr BYTE kMaxAllocatedSubAuthorities = 8;
// AclSize is a WORD and InitializeAcl stores the length with a cast, so anything above this would
// wrap.
constexpr DWORD kMaxAclSize = 0xFFFF;
// Dropping one DWORD removes the SidStart placeholder that ends the structure. That leaves the
// 4-byte header and the 4-byte mask, so an entry's SID begins 8 bytes in.
constexpr size_t kAceFixedSize = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);  // header, mask

// The widening keeps the sum in size_t. For example, S-1-5-11 has one sub-authority: 8 + 4 = 12
// bytes. The largest count, 255, gives 1028.
size_t SidLength(BYTE sub_authorities) { return kSidHeaderSize + 4 * size_t{sub_authorities}; }

bool SidIsValid(const void* sid) {
  if (sid == nullptr) return false;
  const auto* bytes = static_cast<const BYTE*>(sid);
  // Only bytes 0 and 1 are read, so the caller must have at least those two bytes. Whether the
  // sub-authorities that follow fit anywhere is left to SidIsValidWithin.
  return bytes[0] == SID_REVISION && bytes[1] <= SID_MAX_SUB_AUTHORITIES;
}

// A SID that must also fit in ROOM bytes.
bool SidIsValidWithin(const BYTE* sid, size_t room) {
  // The room test comes first, so the header bytes are read only when they are inside the entry.
  // For example, room 12 holds a one-sub-authority SID, while a count of 2 needs 16 and fails.
  return room >= kSidHeaderSize && SidIsValid(sid) && SidLength(sid[1]) <= room;
}

bool AclRevisionIsKnown(DWORD revision) {
  // Both ends are included, so every revision between ACL_REVISION and ACL_REVISION_DS is
  // accepted.
  return revision >= ACL_REVISION && revision <= ACL_REVISION_DS;
}

// Walks the entries of ACL. True when it holds together; *USED is then the
// number of bytes that the header and the entries take.
bool WalkAcl(const ACL* acl, size_t* used) {
  // Entry sizes are multiples of 4 and must end within AclSize, so the total has to be one too.
  if (!AclRevisionIsKnown(acl->AclRevision) || acl->AclSize < sizeof(ACL) || acl->AclSize % 4 != 0)
    return false;
  const auto* base = reinterpret_cast<const BYTE*>(acl);
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    // The header must fit before it is copied, which also catches an AceCount larger than the
    // entries really present.
    if (offset + sizeof(ACE_HEADER) > acl->AclSize) return false;
    ACE_HEADER header;
    // The header is copied rather than cast, so the caller's buffer need not be aligned for
    // ACE_HEADER.
    std::memcpy(&header, base + offset, sizeof header);
    // The minimum size makes offset grow on every pass, so a zero AceSize cannot loop in place.
    // The end test keeps each entry inside AclSize.
    if (header.AceSize < sizeof(ACE_HEADER) || header.AceSize % 4 != 0 ||
        offset + header.AceSize > acl->AclSize)
      return false;
    // The allowed, denied, audit and alarm entries share one layout: a mask
    // and then the SID.
    if (header.AceType <= 3 &&
        (header.AceSize < kAceFixedSize ||
         !SidIsValidWithin(base + offset + kAceFixedSize, header.AceSize - kAceFixedSize)))
      return false;
    offset += header.AceSize;
  }
  *used = offset;
  return true;
}

// True for S-1-1-0 (Everyone) and S-1-5-11 (the authenticated users).
bool IsEveryAccountSid(const BYTE* sid) {
  static constexpr BYTE kEveryone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  static constexpr BYTE kAuthenticatedUsers[] = {1, 1, 0, 0, 0, 0, 0, 5, 11, 0, 0, 0};
  // Each pattern is a whole 12-byte SID, count byte included. So a SID that starts the same way
  // but has more sub-authorities does not match. The caller must have 12 readable bytes.
  return std::memcmp(sid, kEveryone, sizeof kEveryone) == 0 ||
         std::memcmp(sid, kAuthenticatedUsers, sizeof kAuthenticatedUsers) == 0;
}

// Only whether the walk succeeds matters here; the byte count is dropped.
bool AclIsValid(const ACL* acl) {
  size_t used;
  return WalkAcl(acl, &used);
}

}  // namespace

namespace vlt::internal {

// The result is returned instead of set as the last error, so ModeForSecurity can report it and
// IsValidSecurityDescriptor can reduce it to a BOOL. The checks run in order: revision, format,
// SIDs, ACLs, and that order decides which error a descriptor with several problems gets.
// Self-relative descriptors keep offsets where these fields would be pointers, so they are refused
// before any field is followed. The descriptor pointer itself must not be null.
DWORD CheckSecurityDescriptor(const void* descriptor) {
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return ERROR_UNKNOWN_REVISION;
  if ((sd->Control & SE_SELF_RELATIVE) != 0) return ERROR_INVALID_SECURITY_DESCR;
  if ((sd->Owner != nullptr && !SidIsValid(sd->Owner)) ||
      (sd->Group != nullptr && !SidIsValid(sd->Group)))
    return ERROR_INVALID_SID;
  // A DACL is examined only when SE_DACL_PRESENT is set. A present but null DACL passes, and it is
  // the one GrantsEveryAccount treats as open.
  if ((sd->Control & SE_DACL_PRESENT) != 0 && sd->Dacl != nullptr && !AclIsValid(sd->Dacl))
    return ERROR_INVALID_ACL;
  if ((sd->Control & SE_SACL_PRESENT) != 0 && sd->Sacl != nullptr && !AclIsValid(sd->Sacl))
    return ERROR_INVALID_ACL;
  return ERROR_SUCCESS;
}

// The entries are read without WalkAcl's bounds checks, so the DACL must already have passed
// CheckSecurityDescriptor. An entry counts when it shares any bit with MASK: asking for read and
// write matches an Everyone entry that grants read alone.
bool GrantsEveryAccount(const SECURITY_ATTRIBUTES* sa, ACCESS_MASK mask) {
  if (!HasSecurityDescriptor(sa)) return false;
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  // With no DACL present, the object keeps default security, which is not treated as open to all.
  if ((sd->Control & SE_DACL_PRESENT) == 0) return false;
  if (sd->Dacl == nullptr) return true;  // the null DACL lets everyone in
  const auto* base = reinterpret_cast<const BYTE*>(sd->Dacl);
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < sd->Dacl->AceCount; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, base + offset, sizeof header);
    // Audit and other entry types are passed over; only allowed and denied entries decide.
    const bool allows = header.AceType == ACCESS_ALLOWED_ACE_TYPE;
    if ((allows || header.AceType == ACCESS_DENIED_ACE_TYPE) &&
        header.AceSize >= kAceFixedSize + 12) {
      ACCESS_MASK rights;
      std::memcpy(&rights, base + offset + sizeof header, sizeof rights);
      // Entries count in order, so a denial before the grant wins.
      if ((rights & mask) != 0 && IsEveryAccountSid(base + offset + kAceFixedSize)) return allows;
    }
    offset += header.AceSize;
  }
  // Returns false when no entry names Everyone or the authenticated users with a matching right.
  return false;
}

// A null SECURITY_ATTRIBUTES is accepted. *mode is written only on success, and it is kObjectMode
// whatever the DACL allows or denies.
bool ModeForSecurity(const SECURITY_ATTRIBUTES* sa, mode_t* mode) {
  if (sa != nullptr) {
    // An nLength shorter than the structure is refused before the descriptor pointer is read.
    if (sa->nLength < sizeof(SECURITY_ATTRIBUTES)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (sa->lpSecurityDescriptor != nullptr) {
      DWORD error = CheckSecurityDescriptor(sa->lpSecurityDescriptor);
      if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
      }
    }
  }
  *mode = kObjectMode;
  return true;
}

}  // namespace vlt::internal

// Zeroing the whole structure clears every control flag and nulls Owner, Group, Dacl and Sacl
// before the revision is set.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
  if (pSecurityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwRevision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
  *sd = SECURITY_DESCRIPTOR{};
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                               PACL pDacl, BOOL bDaclDefaulted) {
  if (pSecurityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  if ((sd->Control & SE_SELF_RELATIVE) != 0) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  // Both DACL flags are cleared first, so a call without bDaclPresent, or without bDaclDefaulted,
  // drops flags that an earlier call set.
  sd->Control &= static_cast<SECURITY_DESCRIPTOR_CONTROL>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (bDaclPresent) {
    sd->Control |= SE_DACL_PRESENT;
    if (bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
    // pDacl is stored unchecked; CheckSecurityDescriptor walks it later. A null pDacl here makes
    // the null DACL that lets everyone in.
    sd->Dacl = pDacl;
  } else {
    // When the DACL is absent, the pointer is cleared along with the flag, so no earlier ACL stays
    // attached.
    sd->Dacl = nullptr;
  }
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  // The null test is needed here because CheckSecurityDescriptor dereferences its argument at
  // once.
  return pSecurityDescriptor != nullptr &&
         vlt::internal::CheckSecurityDescriptor(pSecurityDescriptor) == ERROR_SUCCESS;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                              BYTE nSubAuthorityCount, DWORD nSubAuthority0, DWORD nSubAuthority1,
                              DWORD nSubAuthority2, DWORD nSubAuthority3, DWORD nSubAuthority4,
                              DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7,
                              PSID* pSid) {
  if (pIdentifierAuthority == nullptr || pSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A count of 0 is allowed and gives an 8-byte SID with no sub-authorities.
  if (nSubAuthorityCount > kMaxAllocatedSubAuthorities) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // The SID comes from malloc and is released with FreeSid.
  auto* sid = static_cast<BYTE*>(std::malloc(SidLength(nSubAuthorityCount)));
  if (sid == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Arguments beyond nSubAuthorityCount are gathered but never copied.
  const DWORD sub_authorities[] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                                   nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
  sid[0] = SID_REVISION;
  sid[1] = nSubAuthorityCount;
  // The six authority bytes are copied in the order the caller gave them.
  std::memcpy(sid + 2, pIdentifierAuthority->Value, sizeof pIdentifierAuthority->Value);
  // Sub-authorities are copied in the machine's byte order, as the byte-wise readers in this file
  // expect.
  std::memcpy(sid + kSidHeaderSize, sub_authorities, 4 * size_t{nSubAuthorityCount});
  *pSid = sid;
  return TRUE;
}

PVOID FreeSid(PSID pSid) {
  std::free(pSid);
  // Always null, so a caller can clear its pointer with the result.
  return nullptr;
}

BOOL IsValidSid(PSID pSid) { return SidIsValid(pSid); }

DWORD GetLengthSid(PSID pSid) {
  // An invalid SID gives 0 and leaves the last error unchanged.
  if (!SidIsValid(pSid)) return 0;
  return static_cast<DWORD>(SidLength(static_cast<const BYTE*>(pSid)[1]));
}

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  if (pAcl == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The checks run in this order, so a buffer under 8 bytes reports ERROR_INSUFFICIENT_BUFFER
  // before its revision is looked at.
  if (nAclLength < sizeof(ACL)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (!AclRevisionIsKnown(dwAclRevision)) {
    SetLastError(ERROR_REVISION_MISMATCH);
    return FALSE;
  }
  if (nAclLength > kMaxAclSize || nAclLength % 4 != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the 8-byte header is written. The bytes after it stay as they were until
  // AddAccessAllowedAce fills them.
  pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
  pAcl->Sbz1 = 0;
  pAcl->AclSize = static_cast<WORD>(nAclLength);
  pAcl->AceCount = 0;
  pAcl->Sbz2 = 0;
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  if (pAcl == nullptr || pSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t used;
  // The walk both checks the ACL and finds the append offset, so a damaged ACL is refused before
  // the SID is examined.
  if (!WalkAcl(pAcl, &used)) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  if (!SidIsValid(pSid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (!AclRevisionIsKnown(dwAceRevision)) {
    SetLastError(ERROR_REVISION_MISMATCH);
    return FALSE;
  }
  size_t sid_length = SidLength(static_cast<const BYTE*>(pSid)[1]);
  // For example, a SID with two sub-authorities is 16 bytes, so the entry is 8 + 16 = 24.
  size_t ace_size = kAceFixedSize + sid_length;
  // The count test keeps AceCount from wrapping past 0xFFFF. A SID is at most 68 bytes, so
  // ace_size always fits the WORD in the header.
  if (used + ace_size > pAcl->AclSize || pAcl->AceCount == 0xFFFF) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  // Flags 0 means the entry carries no inheritance bits.
  ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(ace_size)};
  BYTE* ace = reinterpret_cast<BYTE*>(pAcl) + used;
  std::memcpy(ace, &header, sizeof header);
  // The mask is stored as given; generic rights are not mapped to specific ones.
  std::memcpy(ace + sizeof header, &AccessMask, sizeof AccessMask);
  std::memcpy(ace + kAceFixedSize, pSid, sid_length);
  ++pAcl->AceCount;
  // The ACL's revision is raised to the entry's revision when that is higher, and never lowered.
  if (dwAceRevision > pAcl->AclRevision) pAcl->AclRevision = static_cast<BYTE>(dwAceRevision);
  return TRUE;
}

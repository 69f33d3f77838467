// Security descriptors and attributes of kernel objects, files and pipes.
//
// What a descriptor decides here: whether the creation goes ahead. Every
// creator (CreateMutex, CreateEvent, CreateFile, CreateFileMapping, pipes)
// validates the SECURITY_ATTRIBUTES it is given as the real calls do and
// fails with the error below when they are not valid.
//
// What it does not decide: who may use the object. Every named object and
// pipe, and every file given a descriptor, is created with mode 0666
// whatever the process's umask (a file with default security follows the
// umask, see vlt/file.h), so that
// processes of every account can open and use it (the accounts a DACL names
// do not become owners or groups of files, and its access masks are not
// checked on later opens). An object or file that exists already keeps its
// mode. bInheritHandle is ignored: no handle is ever inherited by a child.
//
// Descriptors are in the absolute form that InitializeSecurityDescriptor
// makes; a self-relative one (SE_SELF_RELATIVE) is not supported and is
// reported as not valid. Owners, groups and SACLs are validated when present
// but nothing sets them here.
#pragma once

#include "vlt/types.h"

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_DESCRIPTOR_CONTROL = WORD;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---------------------------------------------------------------------------
// Access control lists. An ACL is a header followed by AceCount entries in
// AclSize bytes, all in the caller's buffer.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

// The SID starts at SidStart and runs on past the end of the structure; the
// size of an entry is sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) plus the
// length of its SID.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
using PACCESS_ALLOWED_ACE = ACCESS_ALLOWED_ACE*;

inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD ACL_REVISION_DS = 4;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;

// ---------------------------------------------------------------------------
// Security identifiers: an identifier authority and up to 15 sub-authorities.
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;        // S-1-5-18, LocalSystem
inline constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;  // S-1-5-11
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;      // S-1-5-32, then:
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;         //   the administrators

// ---------------------------------------------------------------------------
// Security descriptors (absolute form).
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
using PISECURITY_DESCRIPTOR = SECURITY_DESCRIPTOR*;

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_DEFAULTED = 0x0020;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

// Null pointer arguments fail with ERROR_INVALID_PARAMETER throughout (where
// Windows would fault). Every call may be made from any thread; each works on
// the caller's memory only.

// Makes pSecurityDescriptor (SECURITY_DESCRIPTOR_MIN_LENGTH bytes) an empty
// absolute descriptor: no owner, group, SACL or DACL. dwRevision must be
// SECURITY_DESCRIPTOR_REVISION (else ERROR_UNKNOWN_REVISION).
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);

// Sets or clears the descriptor's DACL. bDaclPresent FALSE removes it
// (pDacl and bDaclDefaulted are then ignored); TRUE with a null pDacl is the
// null DACL. The ACL is not copied and not validated here: it must stay
// valid while the descriptor is used. ERROR_UNKNOWN_REVISION for a descriptor
// of another revision, ERROR_INVALID_SECURITY_DESCR for a self-relative one.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                               PACL pDacl, BOOL bDaclDefaulted);

// TRUE when the descriptor has the known revision, is absolute, and its
// owner, group, DACL and SACL (those present and not null) are valid. Sets
// no last error, as on Windows.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);

// Allocates a SID of nSubAuthorityCount (0 to 8) sub-authorities, the first
// that many of nSubAuthority0..7; free it with FreeSid. More than 8:
// ERROR_INVALID_SID.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                              BYTE nSubAuthorityCount, DWORD nSubAuthority0, DWORD nSubAuthority1,
                              DWORD nSubAuthority2, DWORD nSubAuthority3, DWORD nSubAuthority4,
                              DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7,
                              PSID* pSid);

// Frees a SID of AllocateAndInitializeSid; returns NULL.
PVOID FreeSid(PSID pSid);

// TRUE for a SID of revision 1 with at most 15 sub-authorities. Sets no last
// error, as on Windows.
BOOL IsValidSid(PSID pSid);

// Length in bytes of a valid SID; 0 for one that IsValidSid rejects (Windows
// leaves that undefined).
DWORD GetLengthSid(PSID pSid);

// Makes pAcl an empty ACL of nAclLength bytes. nAclLength below sizeof(ACL):
// ERROR_INSUFFICIENT_BUFFER; above 65535 or not a multiple of 4:
// ERROR_INVALID_PARAMETER; dwAclRevision other than ACL_REVISION or
// ACL_REVISION_DS: ERROR_REVISION_MISMATCH.
BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);

// Appends an entry allowing AccessMask to pSid (copied into the ACL).
// ERROR_INVALID_ACL when pAcl does not hold together, ERROR_INVALID_SID for a
// bad SID, ERROR_REVISION_MISMATCH for a revision other than ACL_REVISION or
// ACL_REVISION_DS (a higher one than the ACL's raises the ACL's), and
// ERROR_ALLOTTED_SPACE_EXCEEDED when the entry does not fit in AclSize.
BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);

// ---------------------------------------------------------------------------
// Accounts. A Unix account has the SID S-1-22-1-<uid>, a Unix group
// S-1-22-2-<gid> (the identifiers Samba gives them); these are the SIDs that
// name accounts in a DACL that CoInitializeSecurity reads (vlt/com.h).

enum SID_NAME_USE { SidTypeUser = 1, SidTypeGroup = 2 };
using PSID_NAME_USE = SID_NAME_USE*;

inline constexpr DWORD SECURITY_UNIX_USER_RID = 1;   // S-1-22-1-<uid>
inline constexpr DWORD SECURITY_UNIX_GROUP_RID = 2;  // S-1-22-2-<gid>
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_UNIX_AUTHORITY = {{0, 0, 0, 0, 0, 22}};

// The SID of lpAccountName, a user name or, when no user has it, a group
// name of this machine; lpSystemName must be null (this machine). The SID
// goes to Sid (*cbSid bytes), the domain ("Unix User" or "Unix Group") to
// ReferencedDomainName (*cchReferencedDomainName units with the terminator).
// ERROR_INSUFFICIENT_BUFFER when either is too small: both sizes are then
// set to what is needed. ERROR_NONE_MAPPED for a name that names nothing.
BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                        LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                        PSID_NAME_USE peUse);

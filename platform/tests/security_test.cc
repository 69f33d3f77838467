/*
 * Tests the security-object layer: SID allocation and validation, building an ACL of
 * access-allowed entries, attaching it to an absolute security descriptor, and
 * vlt::internal::ModeForSecurity. ModeForSecurity validates a SECURITY_ATTRIBUTES and reports a
 * file mode. The fixture allocates the three SIDs before each test and frees them after, and
 * AclBuffer sizes a DWORD-aligned buffer for exactly three entries, one per SID. Several tests
 * read and patch ACL and SID bytes directly, so they rely on the binary layout that
 * SidsHaveTheWindowsLayout checks. Every case accepted in these tests yields mode 0666.
 */
#include "vlt/security.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "internal/security.h"
#include "vlt/error.h"
#include "vlt/handle.h"

namespace {

// The SIDs the client library's descriptor names, freed with the fixture.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    ASSERT_TRUE(
        AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system_));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins_));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0,
                                         0, &users_));
  }
  void TearDown() override {
    // FreeSid returns null on success, so a non-null result means the SID was not released.
    for (PSID sid : {system_, admins_, users_}) EXPECT_EQ(FreeSid(sid), nullptr);
  }

  static DWORD AceSize(PSID sid) {
    // ACCESS_ALLOWED_ACE ends in a DWORD SidStart that overlaps the first four bytes of the SID,
    // so that DWORD is subtracted before the SID's full length is added. For example, 12 - 4 + 16
    // = 24 for the administrators SID and 12 - 4 + 12 = 20 for the others.
    return sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  }

  // An ACL buffer of exactly the size the three entries need.
  std::vector<DWORD> AclBuffer() const {
    DWORD size = sizeof(ACL) + AceSize(system_) + AceSize(admins_) + AceSize(users_);
    // The sizes are 8 + 20 + 24 + 20 = 72 bytes, a multiple of 4, so the division drops nothing,
    // and DWORD elements give the alignment ACL entries need.
    return std::vector<DWORD>(size / sizeof(DWORD));
  }

  // Owned by the fixture: allocated in SetUp and freed in TearDown.
  PSID system_ = nullptr;
  PSID admins_ = nullptr;
  PSID users_ = nullptr;
};

TEST_F(SecurityTest, SidsHaveTheWindowsLayout) {
  EXPECT_TRUE(IsValidSid(admins_));
  // A SID is 8 bytes of revision, count and authority plus 4 per sub-authority: one sub-authority
  // gives 12 and two give 16.
  EXPECT_EQ(GetLengthSid(system_), 12u);
  EXPECT_EQ(GetLengthSid(admins_), 16u);
  const BYTE expected[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};  // S-1-5-32-544
  EXPECT_EQ(std::memcmp(admins_, expected, sizeof expected), 0);

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  // Zero sub-authorities is accepted and gives the bare 8-byte header.
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 0, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(GetLengthSid(sid), 8u);
  FreeSid(sid);
  // A count above the eight sub-authority arguments is refused.
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);

  // Byte 0 is the revision and byte 1 the sub-authority count; revision 2 and count 16 are each
  // rejected, and GetLengthSid reports 0 for an invalid SID.
  BYTE bad_revision[12] = {2, 1};
  BYTE too_many[12] = {1, 16};
  EXPECT_FALSE(IsValidSid(bad_revision));
  EXPECT_FALSE(IsValidSid(too_many));
  EXPECT_FALSE(IsValidSid(nullptr));
  EXPECT_EQ(GetLengthSid(bad_revision), 0u);
}

// The client library's descriptor: LocalSystem and the administrators full
// access, authenticated users what the library uses.
TEST_F(SecurityTest, BuildsTheLibraryDescriptor) {
  std::vector<DWORD> buffer = AclBuffer();
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
  ASSERT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system_));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins_));
  ASSERT_TRUE(
      AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, users_));
  EXPECT_EQ(acl->AceCount, 3);
  // AclSize keeps the length passed to InitializeAcl, not the bytes in use.
  EXPECT_EQ(acl->AclSize, size);

  // The last entry ends exactly at the end of the ACL, its SID copied in.
  const BYTE* last = reinterpret_cast<const BYTE*>(acl) + size - AceSize(users_);
  ACE_HEADER header;
  // Copied out with memcpy instead of reading through a cast pointer into the byte buffer.
  std::memcpy(&header, last, sizeof header);
  EXPECT_EQ(header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(header.AceSize, AceSize(users_));
  ACCESS_MASK mask;
  std::memcpy(&mask, last + sizeof header, sizeof mask);
  EXPECT_EQ(mask, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
  // Offset 8 skips the 4-byte header and the 4-byte mask and lands on SidStart.
  EXPECT_EQ(std::memcmp(last + 8, users_, GetLengthSid(users_)), 0);

  // No room for a fourth entry; the ACL stays as it was.
  SetLastError(0);
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, users_));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  EXPECT_EQ(acl->AceCount, 3);

  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  // The only control bit is SE_DACL_PRESENT, because defaulted was passed as FALSE.
  EXPECT_EQ(sd.Control, SE_DACL_PRESENT);
  EXPECT_TRUE(IsValidSecurityDescriptor(&sd));

  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  mode_t mode = 0;
  // The library's own DACL passes validation and yields 0666.
  EXPECT_TRUE(vlt::internal::ModeForSecurity(&sa, &mode));
  EXPECT_EQ(mode, 0666u);

  // With DaclPresent FALSE the pointer is dropped and the defaulted flag is ignored, so Control
  // returns to 0 even though TRUE was passed for it.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, FALSE, acl, TRUE));
  EXPECT_EQ(sd.Control, 0);
  EXPECT_EQ(sd.Dacl, nullptr);
}

TEST_F(SecurityTest, InitializeAclChecksLengthAndRevision) {
  struct Case {
    DWORD length;
    DWORD revision;
    DWORD error;  // 0: succeeds
  };
  // 8 is the bare header and 7 is too short; 65536 does not fit the 16-bit AclSize; 18 is not a
  // multiple of 4. Revisions 1 and 5 lie outside the two accepted ones.
  constexpr auto kCases = std::to_array<Case>({
      {8, ACL_REVISION, 0},
      {64, ACL_REVISION_DS, 0},
      {65532, ACL_REVISION, 0},
      {7, ACL_REVISION, ERROR_INSUFFICIENT_BUFFER},
      {65536, ACL_REVISION, ERROR_INVALID_PARAMETER},
      {18, ACL_REVISION, ERROR_INVALID_PARAMETER},
      {64, 1, ERROR_REVISION_MISMATCH},
      {64, 5, ERROR_REVISION_MISMATCH},
  });
  // One buffer big enough for the largest accepted length, 65532, is reused for every case.
  std::vector<DWORD> buffer(65536 / sizeof(DWORD));
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.length << " rev " << c.revision);
    SetLastError(0);
    EXPECT_EQ(InitializeAcl(acl, c.length, c.revision), c.error == 0);
    // For successful cases this also checks that the last error is left at 0.
    EXPECT_EQ(GetLastError(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(acl->AclSize, c.length);
      EXPECT_EQ(acl->AceCount, 0);
    }
  }
}

TEST_F(SecurityTest, AddAccessAllowedAceRejectsBadArguments) {
  std::vector<DWORD> buffer = AclBuffer();
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
  ASSERT_TRUE(InitializeAcl(acl, size, ACL_REVISION));

  // Revision 3 in byte 0 makes this SID invalid.
  BYTE bad_sid[12] = {3, 1};
  SetLastError(0);
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, bad_sid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
  // 7 is not a known ACL revision.
  EXPECT_FALSE(AddAccessAllowedAce(acl, 7, GENERIC_ALL, users_));
  EXPECT_EQ(GetLastError(), ERROR_REVISION_MISMATCH);

  // A later revision raises the ACL's.
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION_DS, GENERIC_ALL, users_));
  EXPECT_EQ(acl->AclRevision, ACL_REVISION_DS);

  // An ACL whose count claims more entries than its size holds.
  acl->AceCount = 3;
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, users_));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACL);
}

// What the object creators accept: every way the attributes can be bad, and
// the defaults.
TEST_F(SecurityTest, ModeForSecurityValidatesAttributes) {
  std::vector<DWORD> good_buffer = AclBuffer();
  auto* good_acl = reinterpret_cast<PACL>(good_buffer.data());
  ASSERT_TRUE(InitializeAcl(good_acl, static_cast<DWORD>(good_buffer.size() * sizeof(DWORD)),
                            ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(good_acl, ACL_REVISION, GENERIC_ALL, system_));

  // An entry that runs past the end of its ACL.
  std::vector<DWORD> short_buffer = AclBuffer();
  auto* short_acl = reinterpret_cast<PACL>(short_buffer.data());
  // An ACL of 32 bytes holds the 8-byte header and the 24-byte administrators entry exactly.
  // Shrinking AclSize to 24 afterwards leaves the entry running 8 bytes past the end.
  ASSERT_TRUE(InitializeAcl(short_acl, 32, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(short_acl, ACL_REVISION, GENERIC_ALL, admins_));
  short_acl->AclSize = 24;

  // An entry whose SID is bigger than the entry.
  std::vector<DWORD> sid_buffer = AclBuffer();
  auto* sid_acl = reinterpret_cast<PACL>(sid_buffer.data());
  ASSERT_TRUE(InitializeAcl(sid_acl, 64, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(sid_acl, ACL_REVISION, GENERIC_ALL, admins_));
  // The SID starts at sizeof(ACL) + 8, after the entry's 4-byte header and 4-byte mask. A count of
  // 5 makes it 8 + 20 = 28 bytes, more than the 24-byte entry.
  reinterpret_cast<BYTE*>(sid_acl)[sizeof(ACL) + 9] = 5;  // the SID's sub-authority count

  // Revision 0 makes this owner SID invalid.
  BYTE bad_sid[12] = {0, 1};

  struct Case {
    const char* what;
    DWORD length;
    BYTE revision;
    SECURITY_DESCRIPTOR_CONTROL control;
    PSID owner;
    PACL dacl;
    DWORD error;  // 0: accepted
  };
  // Only nLength, revision, control, owner and DACL vary. The short_acl row with no
  // SE_DACL_PRESENT shows that a DACL is validated only when that bit is set.
  const auto kCases = std::to_array<Case>({
      {"the library's DACL", sizeof(SECURITY_ATTRIBUTES), 1, SE_DACL_PRESENT, nullptr, good_acl, 0},
      {"no DACL", sizeof(SECURITY_ATTRIBUTES), 1, 0, nullptr, nullptr, 0},
      {"a null DACL", sizeof(SECURITY_ATTRIBUTES), 1, SE_DACL_PRESENT, nullptr, nullptr, 0},
      {"an absent DACL is not looked at", sizeof(SECURITY_ATTRIBUTES), 1, 0, nullptr, short_acl, 0},
      {"a valid owner", sizeof(SECURITY_ATTRIBUTES), 1, 0, users_, nullptr, 0},
      {"nLength 0", 0, 1, 0, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"a short nLength", sizeof(SECURITY_ATTRIBUTES) - 1, 1, 0, nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"revision 0", sizeof(SECURITY_ATTRIBUTES), 0, 0, nullptr, nullptr, ERROR_UNKNOWN_REVISION},
      {"revision 2", sizeof(SECURITY_ATTRIBUTES), 2, 0, nullptr, nullptr, ERROR_UNKNOWN_REVISION},
      {"self-relative", sizeof(SECURITY_ATTRIBUTES), 1, SE_SELF_RELATIVE, nullptr, nullptr,
       ERROR_INVALID_SECURITY_DESCR},
      {"a bad owner", sizeof(SECURITY_ATTRIBUTES), 1, 0, bad_sid, nullptr, ERROR_INVALID_SID},
      {"an entry past the ACL's end", sizeof(SECURITY_ATTRIBUTES), 1, SE_DACL_PRESENT, nullptr,
       short_acl, ERROR_INVALID_ACL},
      {"a SID past its entry's end", sizeof(SECURITY_ATTRIBUTES), 1, SE_DACL_PRESENT, nullptr,
       sid_acl, ERROR_INVALID_ACL},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Built by aggregate initialisation so that bad revisions and control bits can be set
    // directly. The fields are revision, Sbz1, Control, Owner, Group, Sacl and Dacl, in that
    // order.
    SECURITY_DESCRIPTOR sd{c.revision, 0, c.control, c.owner, nullptr, nullptr, c.dacl};
    SECURITY_ATTRIBUTES sa{c.length, &sd, FALSE};
    mode_t mode = 0;
    SetLastError(0);
    EXPECT_EQ(vlt::internal::ModeForSecurity(&sa, &mode), c.error == 0);
    EXPECT_EQ(GetLastError(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(mode, 0666u);
    }
    // Checks that ModeForSecurity agrees with IsValidSecurityDescriptor: only accepted cases and
    // the nLength cases, whose descriptors are sound, pass the descriptor check.
    EXPECT_EQ(IsValidSecurityDescriptor(&sd) != FALSE,
              c.error == 0 || c.error == ERROR_INVALID_PARAMETER);
  }

  // Default security: no attributes, or attributes without a descriptor.
  mode_t mode = 0;
  EXPECT_TRUE(vlt::internal::ModeForSecurity(nullptr, &mode));
  EXPECT_EQ(mode, 0666u);
  SECURITY_ATTRIBUTES no_descriptor{sizeof no_descriptor, nullptr, TRUE};
  EXPECT_TRUE(vlt::internal::ModeForSecurity(&no_descriptor, &mode));
}

TEST_F(SecurityTest, DescriptorCallsCheckRevision) {
  SECURITY_DESCRIPTOR sd{};
  SetLastError(0);
  // Only SECURITY_DESCRIPTOR_REVISION is accepted.
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  // Not initialised: revision 0.
  EXPECT_FALSE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  EXPECT_FALSE(IsValidSecurityDescriptor(&sd));
  EXPECT_FALSE(IsValidSecurityDescriptor(nullptr));
  EXPECT_FALSE(InitializeSecurityDescriptor(nullptr, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace

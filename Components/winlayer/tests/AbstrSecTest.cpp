#include <gtest/gtest.h>

#include "Components/winlayer/AbstrSec.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/security/SecurityDescriptor.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

std::vector<win::BYTE> FromSddl(const std::string& sddl) {
  std::vector<win::BYTE> bytes;
  EXPECT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, win::SDDL_REVISION_1, &bytes)) << sddl;
  return bytes;
}

std::string ToSddl(const std::vector<win::BYTE>& bytes, win::DWORD si = 15) {
  std::string text;
  EXPECT_TRUE(win::ConvertSecurityDescriptorToStringSecurityDescriptor(bytes, win::SDDL_REVISION_1, si, &text));
  return text;
}

// An object that keeps its descriptor in memory and merges each write by its parts, as a
// secured object of the machine does.
class TMemorySecurity : public TNTAbstractSecurity {
 public:
  std::vector<win::BYTE> stored;
  int writes = 0;
  win::DWORD refuseReadOf = 0;  // parts whose read fails for lack of privilege
  bool failWrites = false;

  win::DWORD GetObjectType() const override { return 1; }

 protected:
  void GetObjectSecurityDescriptor95(win::DWORD si) override {
    if (si & refuseReadOf) RaiseException(GetLastErrorString(win::ERROR_PRIVILEGE_NOT_HELD), win::ERROR_PRIVILEGE_NOT_HELD);
    if (!stored.empty()) AdoptSelfRelative(stored);
  }
  void SetObjectSecurityDescriptor95(win::DWORD si) override {
    if (failWrites) RaiseException(GetLastErrorString(win::ERROR_ACCESS_DENIED), win::ERROR_ACCESS_DENIED);
    win::SecurityDescriptor now, incoming;
    if (!stored.empty()) {
      ASSERT_TRUE(win::MakeAbsoluteSD(stored, &now));
    }
    ASSERT_TRUE(win::MakeAbsoluteSD(SelfRelative(), &incoming));
    if (si & 1) now.Owner = incoming.Owner;
    if (si & 2) now.Group = incoming.Group;
    auto part = [&](win::WORD bits) { now.Control = static_cast<win::WORD>((now.Control & ~bits) | (incoming.Control & bits)); };
    if (si & 4) {
      now.Dacl = incoming.Dacl;
      part(0x150C);
    }
    if (si & 8) {
      now.Sacl = incoming.Sacl;
      part(0x2A30);
    }
    stored.clear();
    ASSERT_TRUE(win::MakeSelfRelativeSD(now, &stored));
    ++writes;
  }
  win::DWORD DWORDToAccessDeniedMasks(win::DWORD m) override { return m; }
  win::DWORD DWORDToAccessAllowedMasks(win::DWORD m) override { return m; }
  win::DWORD DWORDToAccessAuditMasks(win::DWORD m) override { return m; }
  win::DWORD DeniedAccessMasksToDWORD(win::DWORD m) override { return m; }
  win::DWORD AllowedAccessMasksToDWORD(win::DWORD m) override { return m; }
  win::DWORD AuditAccessMasksToDWORD(win::DWORD m) override { return m; }
};

class AbstractSecurity : public zelvo::test::MachineTest {
 protected:
  PackageScope package_;
  TMemorySecurity sec_;
};

}  // namespace

TEST(AceConversions, FlagsTypesAndControlNames) {
  EXPECT_EQ(AceFlagsToByte(AceFlag(acfInheritOnly), actAccessAllowed), 0x08);
  EXPECT_EQ(AceFlagsToByte(AceFlag(acfNoPropagate), actAccessAllowed), 0x04);
  EXPECT_EQ(AceFlagsToByte(AceFlag(acfObjInherit) | AceFlag(acfContainer) | AceFlag(acfInherited), actAuditFull), 0xD3);
  EXPECT_EQ(DWORDToAceFlags(0xFF), AceFlag(acfObjInherit) | AceFlag(acfContainer) | AceFlag(acfInheritOnly) |
                                      AceFlag(acfNoPropagate) | AceFlag(acfInherited));
  EXPECT_EQ(DWORDToAceType(0xC0, 2), actAuditFull);
  EXPECT_EQ(DWORDToAceType(0x40, 2), actAuditSuccess);
  EXPECT_EQ(DWORDToAceType(0x80, 2), actAuditFailure);
  EXPECT_EQ(DWORDToAceType(0x00, 2), actAccessAllowed);
  EXPECT_EQ(DWORDToAceType(0xC0, 1), actAccessDenied);
  EXPECT_EQ(SecurityControlToString(0x8000), "SE_SELF_RELATIVE");
  EXPECT_EQ(SecurityControlToString(0x4000), "16384");
}

TEST_F(AbstractSecurity, AbsentOrNullDaclMeansNoListAndNoControl) {
  for (const char* sddl : {"O:BAG:SY", "O:BAG:SYD:NO_ACCESS_CONTROL"}) {
    sec_.stored = FromSddl(sddl);
    EXPECT_EQ(sec_.GetAccessList()->Count(), 0) << sddl;
    EXPECT_FALSE(sec_.GetControlAccess()) << sddl;
  }
  // Controlled with an empty list: present, grants nothing.
  sec_.SetControlAccess(true);
  EXPECT_EQ(ToSddl(sec_.stored, 4), "D:");
  sec_.SetControlAccess(false);
  EXPECT_EQ(ToSddl(sec_.stored, 4), "");  // no DACL at all: not controlled
}

TEST_F(AbstractSecurity, TheAccessListIsWrittenInCheckingOrder) {
  sec_.stored = FromSddl("O:BAG:SYD:(A;;0x1;;;WD)");
  TAccessControlList* list = sec_.GetAccessList();
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Items(0)->AceType(), actAccessAllowed);
  list->Add("S-1-5-32-545", 0x2, actAccessAllowed, AceFlag(acfInherited));
  list->Add("S-1-5-32-546", 0x4, actAccessDenied, 0);
  list->Add("S-1-5-32-547", 0x8, actAccessAllowed, AceFlag(acfInheritOnly) | AceFlag(acfContainer));
  EXPECT_EQ(sec_.writes, 3);
  EXPECT_EQ(ToSddl(sec_.stored, 4), "D:(D;;LC;;;BG)(A;;CC;;;WD)(A;CIIO;SW;;;PU)(A;ID;DC;;;BU)");

  // Three additions in one batch are one write.
  sec_.writes = 0;
  list = sec_.GetAccessList();
  list->BeginUpdate();
  for (int i = 0; i < 3; ++i) list->Add("S-1-5-32-544", 0x10u << i, actAccessAllowed, AceFlag(acfNoPropagate));
  EXPECT_EQ(sec_.writes, 0);
  list->EndUpdate();
  EXPECT_EQ(sec_.writes, 1);
  EXPECT_EQ(sec_.GetAccessList()->Count(), 7);

  ENTException e = Raised([&] { list->Add("S-1-1-0", 1, actAuditSuccess, 0); });
  EXPECT_EQ(e.ErrorCode, kRefusalCode);
  EXPECT_STREQ(e.what(), "Invalid AceType parameter");
}

TEST_F(AbstractSecurity, AFailedItemWriteKeepsTheOldValue) {
  sec_.stored = FromSddl("O:BAG:SYD:(A;;0x1;;;WD)");
  TAccessItem* item = sec_.GetAccessList()->Items(0);
  sec_.failWrites = true;
  EXPECT_THROW(item->SetMask(0x3), ENTException);
  EXPECT_EQ(item->Mask(), 0x1u);
  sec_.failWrites = false;
  item->SetMask(0x3);
  EXPECT_EQ(ToSddl(sec_.stored, 4), "D:(A;;CCDC;;;WD)");
}

TEST_F(AbstractSecurity, NtAuthorityAccountsShowTheirBareName) {
  sec_.stored = FromSddl("O:SYG:SYD:(A;;0x1;;;NU)(A;;0x1;;;BA)");
  TAccessControlList* list = sec_.GetAccessList();
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Items(0)->UserName().find('\\'), std::string::npos) << list->Items(0)->UserName();
  EXPECT_NE(list->Items(1)->UserName().find('\\'), std::string::npos) << list->Items(1)->UserName();
  EXPECT_EQ(list->GetNamePath(), ".AccessList");
  EXPECT_EQ(list->Items(1)->GetNamePath(), ".AccessList[1]");
}

TEST_F(AbstractSecurity, EntriesItDoesNotModelAreKeptByteForByte) {
  // An object entry and a callback entry among plain ones, in the order Windows checks them.
  win::SecurityDescriptor sd;
  ASSERT_TRUE(win::MakeAbsoluteSD(FromSddl("O:BAG:SYD:(D;;0x1;;;BG)(A;;0x1;;;WD)"), &sd));
  win::Ace object;
  object.AceType = win::ACCESS_DENIED_OBJECT_ACE_TYPE;
  object.Mask = 0x100;
  object.ObjectFlags = win::ACE_OBJECT_TYPE_PRESENT;
  object.ObjectType = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  object.Trustee = win::Sid(win::SECURITY_WORLD_SID_AUTHORITY, {0});
  win::Ace callback;
  callback.AceType = win::ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
  callback.Mask = 0x2;
  callback.Trustee = win::Sid(win::SECURITY_NT_AUTHORITY, {32, 545});
  callback.ApplicationData = {'a', 'r', 't', 'x'};
  sd.Dacl->AclRevision = win::ACL_REVISION_DS;
  sd.Dacl->Aces.insert(sd.Dacl->Aces.begin() + 1, object);
  sd.Dacl->Aces.push_back(callback);
  sd.Dacl->AclSize = static_cast<win::WORD>(sd.Dacl->BytesInUse());
  ASSERT_TRUE(win::MakeSelfRelativeSD(sd, &sec_.stored));
  std::vector<win::BYTE> original = sec_.stored;

  TAccessControlList* list = sec_.GetAccessList();
  ASSERT_EQ(list->Count(), 2);  // only the plain entries are shown
  sec_.SetAccessControlList();
  EXPECT_EQ(sec_.stored, original);

  list->Add("S-1-5-32-544", 0x4, actAccessAllowed, 0);
  win::SecurityDescriptor after;
  ASSERT_TRUE(win::MakeAbsoluteSD(sec_.stored, &after));
  ASSERT_EQ(after.Dacl->Aces.size(), 5u);
  EXPECT_EQ(after.Dacl->Aces[1], object);
  EXPECT_EQ(after.Dacl->Aces[3], callback);
  EXPECT_EQ(after.Dacl->Aces[4].AceType, win::ACCESS_ALLOWED_ACE_TYPE);
}

TEST_F(AbstractSecurity, AuditListKeepsFullAuditsAndOtherEntries) {
  sec_.stored = FromSddl("O:BAG:SYS:(AU;SAFA;0x1;;;WD)(ML;;NW;;;LW)");
  std::vector<win::BYTE> original = sec_.stored;
  TAuditList* audit = sec_.GetSystemAudit();
  ASSERT_EQ(audit->Count(), 1);
  EXPECT_EQ(audit->Items(0)->AceType(), actAuditFull);
  sec_.SetSystemLists();
  EXPECT_EQ(sec_.stored, original);
  audit->Add("S-1-5-32-544", 0x2, actAuditFailure, AceFlag(acfObjInherit));
  EXPECT_EQ(ToSddl(sec_.stored, 8), "S:(AU;SAFA;CC;;;WD)(ML;;NW;;;LW)(AU;OIFA;DC;;;BA)");
  EXPECT_THROW(audit->Add("S-1-1-0", 1, actAccessAllowed, 0), ENTException);
}

TEST_F(AbstractSecurity, OwnerAndControlWord) {
  sec_.stored = FromSddl("O:BAG:SYD:PAI(A;;0x1;;;WD)S:(AU;SA;0x1;;;WD)");
  EXPECT_NE(sec_.GetObjectOwner().find('\\'), std::string::npos);
  sec_.SetObjectOwner("S-1-5-18");
  EXPECT_EQ(ToSddl(sec_.stored, 1), "O:SY");
  EXPECT_EQ(ToSddl(sec_.stored, 4), "D:PAI(A;;CC;;;WD)");

  win::WORD word = sec_.GetControlWord();
  EXPECT_EQ(word & 0x1404, 0x1404);
  EXPECT_EQ(word & 0x10, 0x10);
  // Without the right to read the audit list, the other bits are still reported.
  sec_.refuseReadOf = 8;
  win::WORD partial = sec_.GetControlWord();
  EXPECT_EQ(partial & 0x1404, 0x1404);
  EXPECT_EQ(partial & 0x10, 0);
  sec_.refuseReadOf = 0;

  sec_.writes = 0;
  sec_.SetControlWord(static_cast<win::WORD>(word ^ 0x0001));  // outside 0x3F00: nothing to write
  EXPECT_EQ(sec_.writes, 0);
  sec_.SetControlWord(static_cast<win::WORD>(word & ~0x1000));
  EXPECT_EQ(sec_.writes, 1);
  EXPECT_EQ(ToSddl(sec_.stored, 4), "D:AI(A;;CC;;;WD)");
}

TEST_F(AbstractSecurity, EveryoneDescriptor) {
  sec_.InitializeEveryOneSD();
  EXPECT_EQ(ToSddl(sec_.SelfRelative(), 12), "D:(A;;FA;;;WD)S:NO_ACCESS_CONTROL");
  EXPECT_EQ(sec_.CreateObjectName("", "Svc"), "Svc");
  EXPECT_EQ(sec_.CreateObjectName("\\\\FAR", "Svc"), "\\\\FAR\\Svc");
}

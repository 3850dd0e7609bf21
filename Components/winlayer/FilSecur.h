#pragma once
// The security descriptor of one file or folder, local or on a network drive, and the file
// system's encryption of it. File masks are Windows' file-access masks as they stand.
#include <string>

#include "Components/winlayer/AbstrSec.h"

namespace winlayer {

class TNTFileSecurity : public TNTAbstractSecurity {
 public:
  using TNTAbstractSecurity::TNTAbstractSecurity;

  win::DWORD GetObjectType() const override { return 1; }  // SE_FILE_OBJECT

  const std::string& FileName() const { return objectName_; }
  // Stores the path; nothing is read or written.
  void SetFileName(const std::string& value);
  std::string GetFileSystem();
  void SetFileSystem(const std::string&) {}
  std::string FileOwner() { return GetObjectOwner(); }
  void SetFileOwner(const std::string& name) { SetObjectOwner(name); }

  // Encryption. A path the encryption calls cannot take whole (over 257 characters) is
  // refused with ERROR_FILENAME_EXCED_RANGE, never cut to another file's name.
  bool GetEncrypted();
  void SetEncrypted(bool value);
  bool GetEncryptable();
  void SetEncryptable(bool) {}
  win::DWORD GetEncryptionStatus();

  // The drive part with its trailing backslash ("C:\", "\\server\share\"), empty for none.
  // The process's error mode is what it was before the call.
  std::string GetFileDrive() const;
  TDriveType GetDriveType() const;
  std::string GetMachineName() const override;
  std::string GetDomainName() const override;

 protected:
  void GetObjectSecurityDescriptor95(win::DWORD si) override;
  void SetObjectSecurityDescriptor95(win::DWORD si) override;
  win::DWORD DWORDToAccessDeniedMasks(win::DWORD m) override { return m; }
  win::DWORD DWORDToAccessAllowedMasks(win::DWORD m) override { return m; }
  win::DWORD DWORDToAccessAuditMasks(win::DWORD m) override { return m; }
  win::DWORD DeniedAccessMasksToDWORD(win::DWORD m) override { return m; }
  win::DWORD AllowedAccessMasksToDWORD(win::DWORD m) override { return m; }
  win::DWORD AuditAccessMasksToDWORD(win::DWORD m) override { return m; }

 private:
  // The path for the encryption calls; raises for one longer than they take.
  const std::string& EncryptionPath() const;
};

}  // namespace winlayer

#include "Components/winlayer/FilSecur.h"

#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/ErrorMode.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NetAdapter.h"
#include "Components/winlayer/SecurityApi.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/storage/Storage.h"

namespace winlayer {

namespace {

constexpr win::DWORD kNotAvailable = 0xFFFFFFFFu;
// The encryption calls take the name in a buffer of 258 wide characters, terminator included.
constexpr std::size_t kMaxEncryptionPath = 257;

}  // namespace

void TNTFileSecurity::SetFileName(const std::string& value) {
  if (value != objectName_) objectName_ = value;
}

std::string TNTFileSecurity::GetFileDrive() const {
  ErrorModeScope errorMode(win::SEM_FAILCRITICALERRORS);
  const std::string& path = objectName_;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    return path.substr(0, 2) + "\\";
  if (path.size() > 2 && path[0] == '\\' && path[1] == '\\') {
    std::size_t server = path.find('\\', 2);
    if (server == std::string::npos || server == 2) return {};
    std::size_t share = path.find('\\', server + 1);
    if (share == server + 1) return {};
    return (share == std::string::npos ? path : path.substr(0, share)) + "\\";
  }
  return {};
}

TDriveType TNTFileSecurity::GetDriveType() const {
  std::string drive = GetFileDrive();
  if (drive.size() > 2 && drive[0] == '\\' && drive[1] == '\\') return dtRemote;
  switch (win::GetDriveType(drive)) {
    case 0: return dtUnknown;
    case 2: return dtRemovable;
    case 3: return dtFixed;
    case 4: return dtRemote;
    case 5: return dtCDROM;
    case 6: return dtRamDisk;
    default: return dtError;
  }
}

std::string TNTFileSecurity::GetMachineName() const {
  if (GetDriveType() != dtRemote) return {};
  std::string word = ExtractWord(1, GetFileDrive(), "/:\\");
  if (word.size() == 1) {
    std::string remote;
    win::DWORD e = net::WNetGetConnection(word + ":", &remote);
    if (e != 0) RaiseException(GetLastErrorString(e), e);
    if (remote.size() > 256) remote.resize(256);
    word = ExtractWord(1, remote, "/:\\");
  }
  return "\\\\" + word;
}

std::string TNTFileSecurity::GetDomainName() const {
  // The domain of the machine that holds the file is asked of that machine.
  return GetDomainNameForServer(GetMachineName());
}

std::string TNTFileSecurity::GetFileSystem() {
  std::string drive = GetFileDrive();
  if (drive.empty()) return {};
  std::string fileSystem;
  Check(win::GetVolumeInformation(drive, nullptr, nullptr, nullptr, nullptr, &fileSystem));
  if (fileSystem.size() > 256) fileSystem.resize(256);
  return fileSystem;
}

void TNTFileSecurity::GetObjectSecurityDescriptor95(win::DWORD si) {
  ClearAllocatedMemory();
  if (win::Trim(objectName_).empty()) return;
  std::vector<win::BYTE> bytes;
  if (!secapi::GetFileSecurity(objectName_, si, &bytes)) {
    CreateNetApiException(win::GetLastError());
    RaiseLastFailure();
  }
  AdoptSelfRelative(std::move(bytes));
}

void TNTFileSecurity::SetObjectSecurityDescriptor95(win::DWORD si) {
  MakeRelativeSD();
  Check(secapi::SetFileSecurity(objectName_, si, selfRelative_));
}

const std::string& TNTFileSecurity::EncryptionPath() const {
  if (win::Utf8ToUtf16(objectName_).size() > kMaxEncryptionPath)
    RaiseException(GetLastErrorString(win::ERROR_FILENAME_EXCED_RANGE), win::ERROR_FILENAME_EXCED_RANGE);
  return objectName_;
}

win::DWORD TNTFileSecurity::GetEncryptionStatus() {
  if (!IsWindows2000orHigher()) return kNotAvailable;
  try {
    win::DWORD status = 0;
    Check(secapi::FileEncryptionStatusW(EncryptionPath(), &status));
    return status;
  } catch (...) {
    if (IsRunTime()) throw;
    return kNotAvailable;
  }
}

bool TNTFileSecurity::GetEncrypted() {
  if (!IsWindows2000orHigher()) return false;
  try {
    win::DWORD status = 0;
    Check(secapi::FileEncryptionStatusW(EncryptionPath(), &status));
    return status == win::FILE_IS_ENCRYPTED;
  } catch (...) {
    if (IsRunTime()) throw;
    return false;
  }
}

void TNTFileSecurity::SetEncrypted(bool value) {
  if (!IsWindows2000orHigher() || value == GetEncrypted()) return;
  try {
    Check(value ? secapi::EncryptFileW(EncryptionPath()) : secapi::DecryptFileW(EncryptionPath(), 0));
  } catch (...) {
    if (IsRunTime()) throw;
  }
}

bool TNTFileSecurity::GetEncryptable() {
  std::string drive = GetFileDrive();
  if (drive.empty()) return false;
  win::DWORD flags = 0;
  Check(win::GetVolumeInformation(drive, nullptr, nullptr, nullptr, &flags, nullptr));
  return (flags & win::FILE_SUPPORTS_ENCRYPTION) && GetEncryptionStatus() < 2;
}

}  // namespace winlayer

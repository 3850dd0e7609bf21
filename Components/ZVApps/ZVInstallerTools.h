#pragma once
// Registry, file and archive helpers of the installed-applications package.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/files/Files.h"
#include "Platform/registry/Registry.h"
#include "Platform/wmi/Wmi.h"

namespace zvapps {

enum TZVInstallState {
  isUndefined,
  isBadConfiguration,
  isInvalidArgument,
  isUnknownPackage,
  isAdvertised,
  isAbsent,
  isInstalled,
};
enum TZVInstallType { itUndefined, itWMI, itReg, itMSI };
using TZVInstallTypes = std::uint8_t;  // bit (1 << TZVInstallType)
enum TZVProperty { pName, pGUID };

using HRESULT = std::int32_t;
// Called by a reader when it has finished (AError 0 on success).
using TEnumFinishEvent = std::function<void(void* sender, HRESULT error)>;
// Called by ReadUserReg for each account whose registry is reachable: the root key and the path
// below it that ends in a backslash; True counts the account.
using TUserRegLoadedEvent = std::function<bool(win::HKEY rootKey, const std::string& path)>;

using TZVAppBlackListedTerms = std::array<std::string, 8>;
extern const TZVAppBlackListedTerms ZVAppBlackListedTerms;

// True when the text starts with "{" and ends with "}".
bool IsGUID(const std::string& text);
// "ProductName" of the Installer product key of a braced GUID, from HKEY_CURRENT_USER and, when
// that is empty, HKEY_LOCAL_MACHINE, both in `view`; empty when there is none.
void GetProductNameFromGUID(const std::string& keyName, Zvregistry::TRegViewSet view, std::string& name);
// An install date as the Uninstall keys keep it: "YYYYMMDD" (eight digits), or ten characters
// "MM?DD?YYYY" with any separators; -1.0 for any other text or a date that does not exist.
Corekit::TDateTime GetDateTimeFromReg(const std::string& text);

// The total size of the files below a folder (Windows path). Links are never followed, so the
// total counts only what lies inside the folder.
std::int64_t GetDirSizes(const std::string& folder);
// The find record of a file when it is found; `data` is left as it was otherwise.
void ZVGetFileFindData(const std::string& fileName, win::WIN32_FIND_DATA& data);
// The creation time of a file in local time as a packed DOS date and time (date in the upper 16
// bits); -1 when the file is not found or the time cannot be converted.
std::int32_t FileCreationTime(const std::string& fileName);
// True when File1's extension is `ext` and File2's is not (compared in lower case, with the dot).
bool File1HasExtWhichFile2Hasnt(const std::string& file1, const std::string& file2, const std::string& ext);
TZVInstallState GetInstallationState(int msiState);
// "Installer\Products\<packed GUID>" when that key exists under HKEY_CLASSES_ROOT; else empty.
std::string GetRegPathMSI(const std::string& guid);

// A named property of a WMI object (its property set, the item of that name, its value). A null
// value, a missing object or property, or a value that does not convert gives 0, an empty text
// or 0.0. A date-time is a CIM date-time text read as local time: characters 1-4, 5-6, 7-8,
// 9-10, 11-12 and 13-14 are year, month, day, hour, minute and second (the rest, fractions and
// the offset from UTC, is not read); a text without six whole numbers there, or one that names
// no date and time, gives 0.0.
std::int32_t GetIntegerProperty(const std::shared_ptr<win::wmi::ISWbemObject>& object, const std::string& name);
std::string GetStringProperty(const std::shared_ptr<win::wmi::ISWbemObject>& object, const std::string& name);
Corekit::TDateTime GetDateTimeProperty(const std::shared_ptr<win::wmi::ISWbemObject>& object, const std::string& name);

// Term lists (Corekit's Stringhelper.IsIn with `flag`). Each raises nothing on its own.
bool RemoveTermsFromStringList(const std::vector<std::string>& terms, std::vector<std::string>* list, int flag);
bool MoveTermsInStringList(const std::vector<std::string>& terms, std::vector<std::string>* list, bool toEnd,
                           int flag);

// Calls `callback` for every account of the computer whose registry can be reached: a loaded
// profile under its SID, or, with `loadHives`, the account's hive file loaded for the call under
// "ZVAppMan-<hive name>" and unloaded after it. SeRestorePrivilege is enabled for the walk when
// hives are loaded and put back as it was on every path. True when every account was counted, or
// exactly one without `loadHives`; False without a callback.
bool ReadUserReg(bool loadHives, const TUserRegLoadedEvent& callback);

// The hive calls ReadUserReg makes, replaceable by tests.
struct UserHiveCalls {
  std::function<win::LONG(win::HKEY, const std::string& subKey, const std::string& file)> load;
  std::function<win::LONG(win::HKEY, const std::string& subKey)> unload;
};
UserHiveCalls SetUserHiveCallsForTest(UserHiveCalls calls);  // empty members: the machine's calls

// Archive listings (Windows paths). Each appends to `list` and answers whether `list` holds
// anything afterwards. RAR: the file name of every entry. ZIP: every file entry whose name
// matches `mask` and not `exclusionMask` (Windows wildcards, without case; an empty exclusion
// excludes nothing), by its name inside the archive. Compressed: ".rar" tries the RAR listing
// and falls back to the ZIP listing, which every other extension uses.
bool GetContentOfRarFile(const std::string& fileName, std::vector<std::string>& list);
bool GetContentOfZipFile(const std::string& fileName, std::vector<std::string>& list, const std::string& mask,
                         const std::string& exclusionMask);
bool GetContentOfCompressedFile(const std::string& fileName, std::vector<std::string>& list, const std::string& mask,
                                const std::string& exclusionMask);

// Windows' wildcard match of a file name ('*' any run, '?' one character), without case.
bool MatchesMask(const std::string& mask, const std::string& name);

}  // namespace zvapps

// The shell's file information by name against the default machine's file classes.
#include <gtest/gtest.h>

#include <string>

#include "Outside/ZVPictrixDirTree/SystemImageList.h"
#include "Platform/core/FileTypes.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/shell/ShellFileInfo.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {

class ShellFileInfoTest : public zelvo::test::MachineTest {};

constexpr UINT kByName = SHGFI_TYPENAME | SHGFI_SYSICONINDEX | SHGFI_USEFILEATTRIBUTES;

SHFILEINFO ByName(const std::string& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  SHFILEINFO info;
  EXPECT_NE(SHGetFileInfo(path, attributes, &info, kByName), 0u) << path;
  return info;
}

TEST_F(ShellFileInfoTest, TypeNamesAndIconsComeFromTheFileClasses) {
  HIMAGELIST const large = Uicons::GetSystemImageListHandle(true);
  struct Row {
    const char* path;
    DWORD attributes;
    const char* typeName;
    const char* iconLocation;  // the list entry the icon index names
  };
  const Row rows[] = {
      {"C:\\Nowhere\\notes.txt", FILE_ATTRIBUTE_NORMAL, "Text Document", "%SystemRoot%\\system32\\shell32.dll,-152"},
      {"C:\\Nowhere\\NOTES.TXT", FILE_ATTRIBUTE_ARCHIVE, "Text Document", "%SystemRoot%\\system32\\shell32.dll,-152"},
      {"C:\\Nowhere\\setup.exe", FILE_ATTRIBUTE_NORMAL, "Application", "%SystemRoot%\\system32\\shell32.dll,2"},
      {"C:\\Nowhere\\Editor.lnk", FILE_ATTRIBUTE_NORMAL, "Shortcut", "%SystemRoot%\\system32\\shell32.dll,0"},
      {"page.htm", FILE_ATTRIBUTE_NORMAL, "HTML Document", "C:\\Program Files\\Internet Explorer\\iexplore.exe,1"},
      {"C:\\Nowhere\\Some Folder", FILE_ATTRIBUTE_DIRECTORY, "File Folder", "%SystemRoot%\\system32\\shell32.dll,3"},
      {"C:\\Nowhere\\folder.txt", FILE_ATTRIBUTE_DIRECTORY, "File Folder", "%SystemRoot%\\system32\\shell32.dll,3"},
      {"C:\\Nowhere\\data.xyz1", FILE_ATTRIBUTE_NORMAL, "XYZ1 File", "%SystemRoot%\\system32\\shell32.dll,0"},
      {"C:\\Nowhere.d\\README", FILE_ATTRIBUTE_NORMAL, "File", "%SystemRoot%\\system32\\shell32.dll,0"},
      {"C:\\Nowhere\\trailing.", FILE_ATTRIBUTE_NORMAL, "File", "%SystemRoot%\\system32\\shell32.dll,0"},
  };
  for (const Row& row : rows) {
    SHFILEINFO const info = ByName(row.path, row.attributes);
    EXPECT_EQ(info.szTypeName, row.typeName) << row.path;
    EXPECT_EQ(ImageList_GetIconLocation(large, info.iIcon), row.iconLocation) << row.path;
  }
  // One entry per icon location, shared by both handles.
  EXPECT_EQ(ByName("a.txt").iIcon, ByName("b.TXT").iIcon);
  EXPECT_NE(ByName("a.txt").iIcon, ByName("a.htm").iIcon);
  HIMAGELIST const small = Uicons::GetSystemImageListHandle(false);
  EXPECT_NE(small, large);
  EXPECT_EQ(ImageList_GetImageCount(small), ImageList_GetImageCount(large));
  EXPECT_GE(ImageList_GetImageCount(large), 7);
  EXPECT_EQ(ImageList_GetImageCount(nullptr), 0);
}

TEST_F(ShellFileInfoTest, ClassesWithoutANameAndLongExtensionsFallBackToTheExtension) {
  // A class named by its extension but without a name of its own, and one whose key is missing.
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, ".zvq", "", "zvqfile"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "zvqfile", "", ""), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, ".zvr", "", "missingclass"), ERROR_SUCCESS);
  EXPECT_EQ(ByName("x.zvq").szTypeName, "ZVQ File");
  EXPECT_EQ(ByName("x.zvr").szTypeName, "ZVR File");
  // A class registered later is seen at once, its icon too.
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "zvqfile", "", "Zelvo Queue"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, "zvqfile\\DefaultIcon", "", "C:\\Zelvo\\queue.ico"), ERROR_SUCCESS);
  SHFILEINFO const info = ByName("x.zvq");
  EXPECT_EQ(info.szTypeName, "Zelvo Queue");
  EXPECT_EQ(ImageList_GetIconLocation(Uicons::GetSystemImageListHandle(true), info.iIcon), "C:\\Zelvo\\queue.ico");
  // Windows' type-name field holds 79 characters.
  std::string const longExtension(120, 'q');
  EXPECT_EQ(ByName("x." + longExtension).szTypeName, std::string(79, 'Q'));
}

TEST_F(ShellFileInfoTest, WithoutFileAttributesTheNameMustExist) {
  ASSERT_TRUE(CreateDirectory("C:\\Shell Info"));
  HANDLE const file = CreateFile("C:\\Shell Info\\there.txt", GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  SHFILEINFO info;
  ASSERT_NE(SHGetFileInfo("C:\\Shell Info\\there.txt", 0, &info, SHGFI_TYPENAME | SHGFI_DISPLAYNAME), 0u);
  EXPECT_EQ(info.szTypeName, "Text Document");
  EXPECT_EQ(info.szDisplayName, "there.txt");
  // The folder's own attributes make it a folder, whatever the caller passes.
  ASSERT_NE(SHGetFileInfo("C:\\Shell Info", FILE_ATTRIBUTE_NORMAL, &info, SHGFI_TYPENAME), 0u);
  EXPECT_EQ(info.szTypeName, "File Folder");
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SHGetFileInfo("C:\\Shell Info\\gone.txt", 0, &info, SHGFI_TYPENAME), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The same missing name, taken by its attributes, is answered.
  EXPECT_NE(SHGetFileInfo("C:\\Shell Info\\gone.txt", FILE_ATTRIBUTE_NORMAL, &info, SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES), 0u);
  EXPECT_EQ(info.szTypeName, "Text Document");
  EXPECT_EQ(SHGetFileInfo("a.txt", 0, nullptr, SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES), 0u);
}

}  // namespace

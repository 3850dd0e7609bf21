// Message files loaded as data and FormatMessage: windmc-built tables, every escape, inserts
// bounded by the arguments, a module's code never loaded, and another computer's files through
// its administrative share.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/modules/Messages.h"
#include "tools/testsupport/TestSupport.h"

int FuzzMessages(const std::uint8_t* data, std::size_t size);

using namespace win;
using namespace win::modules;
namespace fs = std::filesystem;

namespace {

const fs::path kImages = ZELVO_TEST_IMAGES;
constexpr DWORD kData = LOAD_LIBRARY_AS_DATAFILE;
constexpr DWORD kFromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;

std::string Format(HMODULE module, DWORD id, std::vector<std::string> args, DWORD* error = nullptr) {
  std::string out;
  SetLastError(0xDEADBEEF);
  DWORD n = FormatMessage(kFromModule, module, {}, id, 0, out, 16384, args);
  if (error) *error = n ? 0 : GetLastError();
  return out;
}

class MessagesTest : public zelvo::test::MachineTest {};

TEST_F(MessagesTest, AMessageFileBuiltByTheToolsFormatsItsMessages) {
  HMODULE events = LoadLibraryEx((kImages / "TestEvents.dll").string(), nullptr, kData);
  ASSERT_NE(events, nullptr) << GetLastError();
  // The event identifier carries the severity bits, as ReportEvent records it.
  EXPECT_EQ(Format(events, 0x40000064, {"a.txt", "Ann"}), "The file a.txt was saved by Ann.\n");
  EXPECT_EQ(Format(events, 0xC0000065, {"255", "ab"}), "Code 000000ff in ab    |%\r\n\tend");
  // Inserts beyond the arguments stay as written; inserted text is never read for escapes.
  EXPECT_EQ(Format(events, 0x80000066, {"%2 %n"}), "Only %2 %n of %3 given.\n");
  EXPECT_EQ(Format(events, 1, {}), "Disk operations\n");

  DWORD error = 0;
  EXPECT_EQ(Format(events, 0x40000099, {}, &error), "");
  EXPECT_EQ(error, ERROR_MR_MID_NOT_FOUND);
  std::string out;
  std::vector<std::string> args{"a.txt", "Ann"};
  EXPECT_EQ(FormatMessage(kFromModule, events, {}, 0x40000064, 0, out, 10, args), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The system's table answers what the module lacks when both are asked.
  EXPECT_GT(FormatMessage(kFromModule | FORMAT_MESSAGE_FROM_SYSTEM, events, {}, ERROR_ACCESS_DENIED, 0, out, 512, {}),
            0u);
  EXPECT_EQ(out, FormatSystemMessage(ERROR_ACCESS_DENIED) + "\r\n");
  EXPECT_TRUE(FreeLibrary(events));
  EXPECT_EQ(Format(events, 1, {}, &error), "");
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

TEST_F(MessagesTest, EscapesAndInsertsFromAString) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> args;
    DWORD flags;
    const char* expected;
  };
  const Case cases[] = {
      {"plain inserts", "%1 and %2", {"x", "y"}, 0, "x and y"},
      {"two-digit insert", "%10!s!", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, 0, "ten"},
      {"escapes", "100%% %. %! %n%r%t", {}, 0, "100% . ! \r\n\r\t"},
      {"%0 ends the text", "kept%0dropped", {}, 0, "kept"},
      {"one beyond the arguments", "%1 %2 %9!x! %5", {"only"}, 0, "only %2 %9!x! %5"},
      {"numeric forms", "%1!d! %1!u! %1!X! %2!#x!", {"-1", "0x1F"}, 0, "-1 4294967295 FFFFFFFF 0x1f"},
      {"a number form over a word", "%1!d!", {"word"}, 0, "word"},
      {"width and precision", "[%1!5.2s!][%1!-4s!]", {"abc"}, 0, "[   ab][abc ]"},
      {"an unknown form stays", "%1!q! %1!s", {"x"}, 0, "%1!q! %1!s"},
      {"ignoring inserts", "%1 %% %n", {"x"}, FORMAT_MESSAGE_IGNORE_INSERTS, "%1 % \r\n"},
      {"a width joins the lines", "a\r\nb\nc", {}, 80, "a b c"},
      {"a trailing percent", "100%", {}, 0, "100%"},
      {"inserted escapes stay", "%1", {"%%1833 %0 %n"}, 0, "%%1833 %0 %n"},
  };
  for (const Case& c : cases) {
    std::string out;
    DWORD n = FormatMessage(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | c.flags, nullptr, c.text, 0, 0,
                            out, 16384, c.args);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(n, out.size()) << c.name;
  }
  std::string out;
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE, nullptr, "x", 0, 0, out, 10, {}), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MessagesTest, AsDataNoCodeIsLoadedAndOnlyImagesAreMessageFiles) {
  // The test's own shared object is code: as data it is refused and never loaded.
  fs::path self = fs::read_symlink("/proc/self/exe");
  SetLastError(0);
  EXPECT_EQ(LoadLibraryEx(self.string(), nullptr, kData), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(LoadCount(self.string()), 0);

  // An image with no message table loads as data, and has no messages.
  HMODULE bare = LoadLibraryEx((kImages / "Bare.dll").string(), nullptr, kData);
  ASSERT_NE(bare, nullptr) << GetLastError();
  EXPECT_EQ(GetProcAddress(bare, "DllMain"), nullptr);
  DWORD error = 0;
  Format(bare, 1, {}, &error);
  EXPECT_EQ(error, ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(bare));

  SetLastError(0);
  EXPECT_EQ(LoadLibraryEx("C:\\Windows\\System32\\none.dll", nullptr, kData), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryEx((kImages / "TestEvents.dll").string(), reinterpret_cast<HANDLE>(1), kData), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MessagesTest, AnotherComputersFilesComeThroughItsAdministrativeShare) {
  fs::path other = MakeSecondMachine("MSGHOST");
  fs::path system32 = other / "drive_c" / "Windows" / "System32";
  fs::create_directories(system32);
  fs::copy_file(kImages / "TestEvents.dll", system32 / "remote.dll");

  HMODULE remote = LoadLibraryEx("\\\\msghost\\c$\\WINDOWS\\system32\\REMOTE.DLL", nullptr, kData);
  ASSERT_NE(remote, nullptr) << GetLastError();
  EXPECT_EQ(Format(remote, 1, {}), "Disk operations\n");
  FreeLibrary(remote);

  // The files area reads the same file through the share.
  HANDLE file = CreateFile("\\\\MSGHOST\\C$\\Windows\\System32\\remote.dll", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                           0);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  char mz[2] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, mz, 2, &read));
  EXPECT_EQ(std::string(mz, 2), "MZ");
  CloseHandle(file);

  struct Case {
    const char* name;
    const char* path;
    DWORD error;
  };
  for (const Case& c : {Case{"unknown computer", "\\\\NOSUCHPC\\C$\\x.dll", ERROR_BAD_NETPATH},
                        Case{"another share", "\\\\MSGHOST\\D$\\x.dll", ERROR_BAD_NET_NAME},
                        Case{"climbing out", "\\\\MSGHOST\\C$\\..\\..\\registry\\x", ERROR_PATH_NOT_FOUND}}) {
    SetLastError(0);
    EXPECT_EQ(CreateFile(c.path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

// Every cut of each seed and a few hundred random changes of it: never a crash or a read out of
// bounds (the sanitizers of the CI build watch).
TEST(Messages, FuzzCorpusReplaysWithCutsAndMutations) {
  zelvo::test::ReplayCorpus(ZELVO_MESSAGES_CORPUS, 3, 1833, [](const std::uint8_t* d, std::size_t n) { FuzzMessages(d, n); });
}

}  // namespace

namespace {

// The default machine's message files are exactly what the tools make of the message texts
// committed beside them, and each describes its source's events.
TEST(Messages, TheShippedMessageFilesAreWhatTheToolsMakeOfTheirTexts) {
  const fs::path shipped = ZELVO_SHIPPED_MESSAGES;
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const char* file : {"netevent.dll", "services.exe", "msimsg.dll", "wer.dll"}) {
    std::vector<char> const committed = bytes(shipped / file);
    ASSERT_FALSE(committed.empty()) << file;
    EXPECT_TRUE(committed == bytes(kImages / file))
        << file << " no longer matches its .mc: copy the built file over the committed one";
  }
  HMODULE services = LoadLibraryEx((shipped / "services.exe").string(), nullptr, kData);
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(Format(services, 0x40001B7C, {"Task Scheduler", "running"}), "The service Task Scheduler is now running.\n");
  FreeLibrary(services);
}

}  // namespace

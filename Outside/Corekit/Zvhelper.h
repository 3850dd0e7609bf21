#pragma once
#include <cstdint>

#include "Platform/core/WinTypes.h"
#include <string>
#include <utility>
#include <vector>

namespace Zvhelper {

// A byte count as a short size text: "512 Bytes", "1.5 KB", "12.3 MB", "2.0 GB".
std::string FormatSize(std::uint64_t bytes);

// Starts a program (a Windows path or a bare name) with parameters and waits for it to end; True
// when it started and ended with exit code 0. `exitCode`, when given, receives the code.
bool ShellExecuteWait(const std::string& file, const std::string& parameters, int showCommand,
                      win::DWORD* exitCode = nullptr);
// Starts a program and returns its process handle (the caller closes it), or null with the last
// error set.
win::HANDLE ShellExecuteProcess(const std::string& file, const std::string& parameters, int showCommand);
// Starts a program of the machine (a Windows path) with parameters and does not wait for it. A
// start that fails is reported to the user in a message box captioned `title` that names the
// program and the reason; False then, with the last error set.
bool ShellExecuteWrapper(const std::string& file, const std::string& parameters, const std::string& title,
                         int showCommand);

// Requests that go to the user's desktop (a web page, a search, a restart prompt). The machine
// has no desktop, so each is appended to the account's own <machine>/Desktop/<user SID>.tsv as
// "kind<TAB>text", in order, where tests and the user can see them; RecordedRequests reads the
// calling account's. A request that cannot be recorded is logged and answers false with the
// last error set.
// A recorded web address (http or https) also goes to the host's browser through xdg-open when
// there is a display and ZELVO_NO_DESKTOP is not set; a search goes as SearchAddress.
bool OpenWebsite(const std::string& url);
bool OpenGoogleSearch(const std::string& text);
std::vector<std::pair<std::string, std::string>> RecordedRequests();
// The web search address of a text, the text percent-encoded (all but letters, digits and - _ . ~).
std::string SearchAddress(const std::string& text);
std::string UrlEncode(const std::string& text);
// Whether an address is an http or https address (either case) with something after the scheme.
bool IsWebAddress(const std::string& address);
bool RecordRequest(const std::string& kind, const std::string& text);

// Reads a whole file (Windows path) into `text` through the machine's file calls. A file larger
// than `maxBytes` is refused with ERROR_BAD_FORMAT without being read in; other failures give
// Windows' error of the open or the read.
win::DWORD ReadWholeFile(const std::string& fileName, std::size_t maxBytes, std::string& text);

// Schedules a file or folder (Windows path) for deletion at the next restart, as Windows keeps it:
// a pair of entries ("\??\" + path, "") appended to PendingFileRenameOperations under
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager (recorded in a running backup session).
bool DeleteFileOnReboot(const std::string& path);

}  // namespace Zvhelper

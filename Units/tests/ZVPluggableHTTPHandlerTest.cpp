// The zelvo:// protocol's core as the browser drives it: Start, Read and ParseUrl against a
// recording sink and a provider the tests set, from memory and through the URL cache.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/wininet/WinInet.h"
#include "Units/ZVPluggableHTTPHandler.h"
#include "Units/ZVPluggableHTTPHandlerQt.h"
#include "tools/testsupport/TestSupport.h"

using namespace Units;
namespace fs = std::filesystem;

namespace {

// Every report in order, as text: "data 1 0 5", "result 0 200", "progress 14 <text>".
class TRecordingSink : public IInternetProtocolSink {
 public:
  std::vector<std::string> Calls;
  HRESULT ReportProgress(ULONG status, const std::string& text) override {
    Calls.push_back("progress " + std::to_string(status) + " " + text);
    return win::S_OK;
  }
  HRESULT ReportData(DWORD bscf, ULONG progress, ULONG max) override {
    Calls.push_back("data " + std::to_string(bscf) + " " + std::to_string(progress) + " " + std::to_string(max));
    return win::S_OK;
  }
  HRESULT ReportResult(HRESULT result, DWORD error, const std::string&) override {
    Calls.push_back("result " + std::to_string(static_cast<std::uint32_t>(result)) + " " + std::to_string(error));
    return win::S_OK;
  }
};

class TFakeBindInfo : public IInternetBindInfo {
 public:
  explicit TFakeBindInfo(DWORD flags) : flags_(flags) {}
  BINDINFO Asked;
  HRESULT GetBindInfo(DWORD& bindFlags, BINDINFO& info) override {
    Asked = info;
    bindFlags = flags_;
    return win::S_OK;
  }

 private:
  DWORD flags_;
};

// A provider answering from a table of URL -> content; a URL ending in "!" raises.
struct TFakeProvider {
  std::map<std::string, std::string> Pages;
  int Calls = 0;
  std::thread::id CalledOn;
  void Install() {
    auto& h = TZVPluggableHTTPHandler::GetInstance();
    h.OnGetContent = [this](TZVPluggableHTTPHandler*, const std::string& url, bool& found, TMemoryStream& stream) {
      ++Calls;
      CalledOn = std::this_thread::get_id();
      if (!url.empty() && url.back() == '!') throw std::invalid_argument("not a number");
      auto it = Pages.find(url);
      if (it == Pages.end()) return;
      found = TZVPluggableHTTPHandler::StringToStream(it->second, &stream);
    };
  }
};

class ProtocolHandlerTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win::MainThreadDispatcher::SetMainThread();
    auto& h = TZVPluggableHTTPHandler::GetInstance();
    h.OnCheckURL = nullptr;
    h.OnGetContent = nullptr;
    h.SetUseCache(false);
    h.Extensions().clear();
    provider.Install();
  }
  std::string ReadAll(TInternalProtocolHandler& p, ULONG chunk, std::vector<HRESULT>* results = nullptr) {
    std::string out;
    std::vector<char> buf(chunk);
    for (int i = 0; i < 1000; ++i) {
      ULONG n = 77;
      HRESULT hr = p.Read(buf.data(), chunk, n);
      if (results) results->push_back(hr);
      out.append(buf.data(), n);
      if (hr != win::S_OK) break;
    }
    return out;
  }
  TFakeProvider provider;
};

constexpr std::uint32_t kNotFound = 0x800C0005;

TEST_F(ProtocolHandlerTest, AnswersFromMemory) {
  provider.Pages = {{"zelvo://data/a.htm", "<html>hello</html>"}, {"zelvo://data/empty.htm", ""}};
  struct Row {
    const char* name;
    std::string url;
    HRESULT result;
    std::vector<std::string> calls;
    std::string body;
  } rows[] = {
      {"found", "zelvo://data/a.htm", win::S_OK,
       {"data 1 0 18", "data 4 18 18", "data 8 18 18", "result 0 200"}, "<html>hello</html>"},
      {"found empty", "zelvo://data/empty.htm", win::S_OK, {"data 1 0 0", "data 4 0 0", "data 8 0 0", "result 0 200"}, ""},
      {"unknown", "zelvo://data/none.htm", INET_E_RESOURCE_NOT_FOUND, {"result " + std::to_string(kNotFound) + " 404"}, ""},
  };
  for (const Row& r : rows) {
    TInternalProtocolHandler p;
    TRecordingSink sink;
    TFakeBindInfo bind(BINDF_ASYNCHRONOUS | BINDF_NEEDFILE);  // asynchronous: memory even when a file is asked
    EXPECT_EQ(p.Start(r.url, &sink, &bind, 0, 0), r.result) << r.name;
    EXPECT_EQ(sink.Calls, r.calls) << r.name;
    EXPECT_EQ(bind.Asked.cbSize, 84u) << r.name;
    EXPECT_EQ(bind.Asked.grfBindInfoF, 0x10081u) << r.name;
    EXPECT_EQ(bind.Asked.dwCodePage, 65001u) << r.name;
    std::vector<HRESULT> reads;
    EXPECT_EQ(ReadAll(p, 4096, &reads), r.body) << r.name;
    // Data comes with S_OK, the read after it S_FALSE; nothing at all: S_FALSE at once.
    std::vector<HRESULT> expected = r.body.empty() ? std::vector<HRESULT>{win::S_FALSE}
                                                   : std::vector<HRESULT>{win::S_OK, win::S_FALSE};
    EXPECT_EQ(reads, expected) << r.name;
    EXPECT_EQ(p.Terminate(0), win::S_OK);
  }
  // Without a provider nothing is found.
  TZVPluggableHTTPHandler::GetInstance().OnGetContent = nullptr;
  TInternalProtocolHandler p;
  EXPECT_EQ(p.Start("zelvo://data/a.htm", nullptr, nullptr, 0, 0), INET_E_RESOURCE_NOT_FOUND);
}

TEST_F(ProtocolHandlerTest, ReadsInPiecesUpToTheEnd) {
  provider.Pages = {{"zelvo://data/x.js", "0123456789"}};
  TInternalProtocolHandler p;
  ASSERT_EQ(p.Start("zelvo://data/x.js", nullptr, nullptr, 0, 0), win::S_OK);
  std::vector<HRESULT> reads;
  EXPECT_EQ(ReadAll(p, 4, &reads), "0123456789");
  EXPECT_EQ(reads, (std::vector<HRESULT>{win::S_OK, win::S_OK, win::S_OK, win::S_FALSE}));
  ULONG n = 9;
  char c;
  EXPECT_EQ(p.Read(&c, 1, n), win::S_FALSE);
  EXPECT_EQ(n, 0u);
}

TEST_F(ProtocolHandlerTest, ARaisingProviderFailsTheRequestAndIsLogged) {
  std::vector<std::string> log;
  auto old = Corekit::SetLogSink([&](const std::string& line) { log.push_back(line); });
  TInternalProtocolHandler p;
  TRecordingSink sink;
  EXPECT_EQ(p.Start("zelvo://bigicons/x!", &sink, nullptr, 0, 0), INET_E_DOWNLOAD_FAILURE);
  Corekit::SetLogSink(old);
  EXPECT_EQ(sink.Calls, std::vector<std::string>{"result " + std::to_string(0x800C0008u) + " 500"});
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("zelvo://bigicons/x!"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("not a number"), std::string::npos) << log[0];
  ULONG n = 0;
  char c;
  EXPECT_EQ(p.Read(&c, 1, n), win::S_FALSE);
}

TEST_F(ProtocolHandlerTest, ThePermissionTestComesFirst) {
  provider.Pages = {{"zelvo://data/a.htm", "x"}, {"zelvo://data/b.htm", "y"}};
  std::vector<std::string> asked;
  TZVPluggableHTTPHandler::GetInstance().OnCheckURL = [&](TZVPluggableHTTPHandler*, const std::string& url,
                                                          bool& allowed) {
    asked.push_back(url);
    EXPECT_FALSE(allowed);  // false until the test says otherwise
    allowed = url.find("a.htm") != std::string::npos;
  };
  TInternalProtocolHandler p;
  TRecordingSink sink;
  EXPECT_EQ(p.Start("zelvo://data/b.htm", &sink, nullptr, 0, 0), INET_E_DEFAULT_ACTION);
  EXPECT_TRUE(sink.Calls.empty());
  EXPECT_EQ(provider.Calls, 0);
  EXPECT_EQ(p.Start("zelvo://data/a.htm", &sink, nullptr, 0, 0), win::S_OK);
  EXPECT_EQ(asked, (std::vector<std::string>{"zelvo://data/b.htm", "zelvo://data/a.htm"}));
}

// A request from a browser thread waits while the main thread runs the provider.
TEST_F(ProtocolHandlerTest, TheProviderRunsOnTheMainThread) {
  provider.Pages = {{"zelvo://data/a.htm", "main"}};
  std::atomic<bool> done{false};
  HRESULT result = win::E_FAIL;
  std::string body;
  std::thread browser([&] {
    TInternalProtocolHandler p;
    result = p.Start("zelvo://data/a.htm", nullptr, nullptr, 0, 0);
    body = ReadAll(p, 64);
    done = true;
  });
  while (!done) win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(50));
  browser.join();
  EXPECT_EQ(result, win::S_OK);
  EXPECT_EQ(body, "main");
  EXPECT_EQ(provider.CalledOn, std::this_thread::get_id());
}

TEST_F(ProtocolHandlerTest, ParseUrlGivesTheSecurityUrlAndFileUrlsOfListedExtensions) {
  auto& h = TZVPluggableHTTPHandler::GetInstance();
  h.SetBaseDir("C:\\Program Files\\Zelvo\\");
  TInternalProtocolHandler p;
  std::string result;
  DWORD length = 0;
  for (const char* url : {"zelvo://data/a.htm", "zelvo://res/../../x", "zelvo://"}) {
    EXPECT_EQ(p.ParseUrl(url, PARSE_SECURITY_URL, 0, result, 1024, length, 0), win::S_OK) << url;
    EXPECT_EQ(result, "file:///zelvo") << url;
    EXPECT_EQ(length, 13u) << url;
  }
  EXPECT_EQ(p.ParseUrl("zelvo://data/a.htm", PARSE_SECURITY_URL, 0, result, 13, length, 0), INET_E_DEFAULT_ACTION);
  // No extensions listed: never a file URL.
  EXPECT_EQ(p.ParseUrl("zelvo://data/a.htm", PARSE_CANONICALIZE, 0, result, 1024, length, 0), INET_E_DEFAULT_ACTION);
  h.Extensions() = {".htm", ".css"};
  struct Row {
    const char* url;
    DWORD size;
    const char* result;  // null: the default action
  } rows[] = {
      {"zelvo://data/Pacemoor/a%20b.HTM", 1024, "file:///C:/Program%20Files/Zelvo/data/Pacemoor/a%20b.HTM"},
      {"zelvo://data/x.css", 1024, "file:///C:/Program%20Files/Zelvo/data/x.css"},
      {"zelvo://data/x.js", 1024, nullptr},
      {"zelvo://data/x.css", 20, nullptr},
      {"zelvo://data/../../Windows/win.htm", 1024, nullptr},
      {"zelvo://data/%2e%2e/%2e%2e/Windows/win.htm", 1024, nullptr},
      {"zelvo://data/C:/Windows/win.htm", 1024, nullptr},
      {"zelvo://data/x.htm:stream.htm", 1024, nullptr},
  };
  for (const Row& r : rows) {
    result.clear();
    HRESULT hr = p.ParseUrl(r.url, PARSE_CANONICALIZE, 0, result, r.size, length, 0);
    if (r.result) {
      EXPECT_EQ(hr, win::S_OK) << r.url;
      EXPECT_EQ(result, r.result) << r.url;
      EXPECT_EQ(length, std::string(r.result).size()) << r.url;
    } else {
      EXPECT_EQ(hr, INET_E_DEFAULT_ACTION) << r.url;
    }
  }
  EXPECT_EQ(p.ParseUrl("zelvo://data/a.htm", PARSE_FRIENDLY, 0, result, 1024, length, 0), INET_E_DEFAULT_ACTION);
  EXPECT_EQ(p.CombineUrl("a", "b", 0, result, 1024, length, 0), INET_E_DEFAULT_ACTION);
  EXPECT_EQ(p.QueryInfo("a", 0, 0, nullptr, 0, length, 0), INET_E_QUERYOPTION_UNKNOWN);
}

TEST_F(ProtocolHandlerTest, KeepInsideRootRefusesWhatLeavesIt) {
  struct Row {
    const char* relative;
    const char* file;  // null: refused
  } rows[] = {
      {"data\\Pacemoor\\x.htm", "C:\\P\\data\\Pacemoor\\x.htm"},
      {"data/./a/../x.htm", "C:\\P\\data\\x.htm"},
      {"data\\..\\..\\Windows\\x", nullptr},
      {"..\\P2\\x", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"data\\..", nullptr},
      {"C:\\Windows\\x", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"data\\x.htm:secret", nullptr},
  };
  for (const Row& r : rows) {
    std::string file;
    bool ok = KeepInsideRoot("C:\\P\\", r.relative, file);
    EXPECT_EQ(ok, r.file != nullptr) << r.relative << " -> " << file;
    if (r.file) {
      EXPECT_EQ(file, r.file) << r.relative;
    }
  }
  for (const char* host : {"data", "Pacemoor", "a-b_c.d"}) EXPECT_TRUE(IsPlainFolderName(host)) << host;
  for (const char* host : {"", ".", "..", "a/b", "a\\b", "c:", "a b", "%2e%2e"}) EXPECT_FALSE(IsPlainFolderName(host)) << host;
}

// What the browser engine gets: bytes with a type from the name and content, or its error.
TEST_F(ProtocolHandlerTest, TheEngineGetsTypesAndErrors) {
  provider.Pages = {{"zelvo://data/a.htm", "<html></html>"},
                    {"zelvo://data/s.css", "body{}"},
                    {"zelvo://data/x.js", "var a;"},
                    {"zelvo://data/p.png", std::string("\x89PNG\r\n\x1a\n", 8)},
                    {"zelvo://data/noext", "<html><body>x</body></html>"}};
  struct Row {
    const char* url;
    QWebEngineUrlRequestJob::Error error;
    const char* mime;
  } rows[] = {
      {"zelvo://data/a.htm", QWebEngineUrlRequestJob::NoError, "text/html"},
      {"zelvo://data/s.css", QWebEngineUrlRequestJob::NoError, "text/css"},
      {"zelvo://data/x.js", QWebEngineUrlRequestJob::NoError, "application/javascript"},
      {"zelvo://data/p.png", QWebEngineUrlRequestJob::NoError, "image/png"},
      {"zelvo://data/noext", QWebEngineUrlRequestJob::NoError, "text/html"},
      {"zelvo://data/none.htm", QWebEngineUrlRequestJob::UrlNotFound, ""},
      {"zelvo://bigicons/x!", QWebEngineUrlRequestJob::RequestFailed, ""},
  };
  for (const Row& r : rows) {
    TZelvoAnswer a = AnswerZelvoRequest(r.url);
    EXPECT_EQ(a.Error, r.error) << r.url;
    EXPECT_EQ(a.MimeType.toStdString(), r.mime) << r.url;
    if (r.error == QWebEngineUrlRequestJob::NoError) {
      EXPECT_EQ(a.Data.toStdString(), provider.Pages[r.url]) << r.url;
    }
  }
  TZVPluggableHTTPHandler::GetInstance().OnCheckURL = [](TZVPluggableHTTPHandler*, const std::string&, bool&) {};
  EXPECT_EQ(AnswerZelvoRequest("zelvo://data/a.htm").Error, QWebEngineUrlRequestJob::RequestDenied);
}

TEST(ProtocolHandlerHelpers, FileTimesMoveByTheCalendar) {
  win::FILETIME t = win::UInt64ToFileTime(130000000000000000ull);
  EXPECT_EQ(win::FileTimeToUInt64(IncFileTime(t, 1, 0, 0, 0)), 130000000000000000ull + 864000000000ull);
  EXPECT_EQ(win::FileTimeToUInt64(IncFileTime(t, 0, 1, 30, 15)), 130000000000000000ull + 54150000000ull);
  EXPECT_EQ(win::FileTimeToUInt64(IncFileTime(t, -1, 0, 0, 0)), 130000000000000000ull - 864000000000ull);
}

using ProtocolCacheTest = ProtocolHandlerTest;

std::string FileText(const std::string& winPath) {
  auto host = win::HostPathFromWinPath(winPath);
  std::ifstream in(host.value_or(fs::path()), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ProgressText(const std::string& call, ULONG status) {
  std::string prefix = "progress " + std::to_string(status) + " ";
  return call.rfind(prefix, 0) == 0 ? call.substr(prefix.size()) : std::string();
}

TEST_F(ProtocolCacheTest, AFileIsWrittenToTheCacheAndReusedForTheSameProgram) {
  const std::string url = "zelvo://data/Pacemoor/page.htm";
  provider.Pages = {{url, "<html><body>cached</body></html>"}};
  auto& h = TZVPluggableHTTPHandler::GetInstance();
  TFakeBindInfo needFile(BINDF_NEEDFILE);
  TRecordingSink sink;
  TInternalProtocolHandler p;
  ASSERT_EQ(p.Start(url, &sink, &needFile, 0, 0), win::S_OK);
  ASSERT_EQ(sink.Calls.size(), 4u);
  std::string file = ProgressText(sink.Calls[0], BINDSTATUS_CACHEFILENAMEAVAILABLE);
  EXPECT_EQ(FileText(file), "<html><body>cached</body></html>");
  EXPECT_EQ(ProgressText(sink.Calls[1], BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE), "text/html");
  EXPECT_EQ(sink.Calls[2], "data 5 100 100");
  EXPECT_EQ(sink.Calls[3], "result 0 200");
  win::INTERNET_CACHE_ENTRY_INFOA entry;
  DWORD size = 1024;
  ASSERT_TRUE(win::RetrieveUrlCacheEntryFileA(url, entry, &size, 0));
  win::UnlockUrlCacheEntryFile(url, 0);
  EXPECT_EQ(win::FileTimeToUInt64(entry.LastModifiedTime), win::FileTimeToUInt64(h.ExecutableTime()));
  EXPECT_EQ(win::FileTimeToUInt64(entry.ExpireTime), win::FileTimeToUInt64(h.ExecutableTime()) + 864000000000ull);
  EXPECT_EQ(entry.FileExtension, "htm");

  // With the cache on, the entry of this program is used as it is: the provider is not asked.
  h.SetUseCache(true);
  provider.Calls = 0;
  TRecordingSink again;
  ASSERT_EQ(TInternalProtocolHandler().Start(url, &again, &needFile, 0, 0), win::S_OK);
  EXPECT_EQ(provider.Calls, 0);
  EXPECT_EQ(again.Calls, sink.Calls);
  EXPECT_FALSE(win::UnlockUrlCacheEntryFile(url, 0));  // the handler let its lock go

  // Not found: no file, no entry, E_FAIL.
  TRecordingSink none;
  EXPECT_EQ(TInternalProtocolHandler().Start("zelvo://data/none.htm", &none, &needFile, 0, 0), win::E_FAIL);
  EXPECT_TRUE(none.Calls.empty());
  EXPECT_FALSE(win::RetrieveUrlCacheEntryFileA("zelvo://data/none.htm", entry, &size, 0));
}

TEST_F(ProtocolCacheTest, AnEntryOfAnotherProgramBuildIsReplaced) {
  const std::string url = "zelvo://data/style.css";
  provider.Pages = {{url, "body { color: red }"}};
  auto& h = TZVPluggableHTTPHandler::GetInstance();
  // An older build's entry.
  std::string old;
  ASSERT_TRUE(win::CreateUrlCacheEntryA(url, 0, "css", old, 0));
  std::ofstream(win::HostPathFromWinPath(old).value()) << "old";
  std::uint64_t oldTime = win::FileTimeToUInt64(h.ExecutableTime()) - 10000000;
  ASSERT_TRUE(win::CommitUrlCacheEntryA(url, old, {}, win::UInt64ToFileTime(oldTime), win::NORMAL_CACHE_ENTRY, nullptr,
                                        0, "css", nullptr));
  h.SetUseCache(true);
  TFakeBindInfo needFile(BINDF_NEEDFILE);
  TRecordingSink sink;
  ASSERT_EQ(TInternalProtocolHandler().Start(url, &sink, &needFile, 0, 0), win::S_OK);
  EXPECT_EQ(provider.Calls, 1);
  std::string file = ProgressText(sink.Calls.at(0), BINDSTATUS_CACHEFILENAMEAVAILABLE);
  EXPECT_NE(file, old);
  EXPECT_FALSE(fs::exists(win::HostPathFromWinPath(old).value()));
  EXPECT_EQ(FileText(file), "body { color: red }");
  // A style sheet has no mark of its own: the proposed type.
  EXPECT_EQ(ProgressText(sink.Calls.at(1), BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE), "text/xml");
}

TEST_F(ProtocolCacheTest, FilesAreReadWholeOrNotAtAll) {
  fs::path host = MachinePath() / "drive_c" / "page.htm";
  std::ofstream(host) << "abc";
  std::string text = "stale";
  EXPECT_TRUE(TZVPluggableHTTPHandler::ReadFileToString("C:\\page.htm", text));
  EXPECT_EQ(text, "abc");
  text = "stale";
  EXPECT_FALSE(TZVPluggableHTTPHandler::ReadFileToString("C:\\missing.htm", text));
  EXPECT_EQ(text, "");
  TMemoryStream stream;
  stream.Write("0123456789", 10);
  EXPECT_TRUE(TZVPluggableHTTPHandler::LoadFileToStream("C:\\page.htm", &stream));
  EXPECT_EQ(stream.Data(), "abc");  // the size follows the text
  EXPECT_EQ(stream.Position(), 0u);
  EXPECT_FALSE(TZVPluggableHTTPHandler::LoadFileToStream("C:\\page.htm", nullptr));
  EXPECT_FALSE(TZVPluggableHTTPHandler::StringToStream("x", nullptr));
}

}  // namespace

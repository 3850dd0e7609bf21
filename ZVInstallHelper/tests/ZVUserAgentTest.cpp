// The browser's user-agent string as urlmon builds it (with its size query), the settings model,
// the parser, and the clean-up of the two foreign tokens with a string longer than the first
// buffer.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/com/Com.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/wininet/UserAgent.h"
#include "ZVInstallHelper/ZVUserAgent.h"
#include "ZVInstallHelper/tests/HelperTestSupport.h"

int FuzzUserAgent(const std::uint8_t* data, std::size_t size);

namespace {

using namespace win;
namespace fs = std::filesystem;

constexpr const char* kLists = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\User Agent\\";
constexpr const char* kLists5 = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\5.0\\User Agent\\";
const std::string kWholeString(ZVUserAgent::kForeignTokens[0]);
const std::string kEmbedded(ZVUserAgent::kForeignTokens[1]);

bool HasToken(HKEY root, const std::string& key, const std::string& token) {
  HKEY opened = nullptr;
  if (RegOpenKeyEx(root, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  std::string name;
  bool found = false;
  for (DWORD i = 0; RegEnumValue(opened, i, &name) == ERROR_SUCCESS; ++i) found = found || name == token;
  RegCloseKey(opened);
  return found;
}

void AddToken(HKEY root, const std::string& key, const std::string& token) {
  ASSERT_EQ(RegSetString(root, key, token, ""), ERROR_SUCCESS) << token;
}

using UserAgentTest = helpertest::HelperTest;

TEST(ParseUserAgent, Fields) {
  struct Case {
    const char* text;
    ZVUserAgent::TIE7UserAgentSettings parsed;  // product, compatible, platform, version
  };
  const Case cases[] = {
      {"Mozilla/4.0 (compatible; MSIE 6.0; Win32)", {"Mozilla/4.0", "compatible", "Win32", "MSIE 6.0"}},
      {"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1)", {"Mozilla/4.0", "compatible", "Windows NT 6.0", "MSIE 7.0"}},
      {"  Opera/9.80  ", {"Opera/9.80", "", "", ""}},
      {"Mozilla/4.0 (compatible)", {"Mozilla/4.0", "", "", ""}},
      {"Mozilla/4.0 (compatible; MSIE 6.0)", {"Mozilla/4.0", "compatible", "", ""}},
      {"Mozilla/4.0 (a; b; c", {"Mozilla/4.0", "a", "", "b"}},
      {"", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    const auto p = ZVUserAgent::ParseUserAgent(c.text);
    EXPECT_EQ(p.product, c.parsed.product) << c.text;
    EXPECT_EQ(p.compatible, c.parsed.compatible) << c.text;
    EXPECT_EQ(p.version, c.parsed.version) << c.text;
    EXPECT_EQ(p.platform, c.parsed.platform) << c.text;
  }
}

TEST(ParseUserAgent, FuzzCorpusReplays) {
  std::vector<std::string> seeds;
  for (const auto& entry : fs::directory_iterator(ZELVO_USER_AGENT_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), 4u);
  static constexpr std::string_view kPieces("();  \t\x80\0", 9);
  std::mt19937 rng(1105);
  for (const auto& seed : seeds)
    for (int i = 0; i < 400; ++i) {
      std::string m = seed.substr(0, rng() % (seed.size() + 1));
      for (int e = int(rng() % 4); e > 0 && !m.empty(); --e) m[rng() % m.size()] = kPieces[rng() % kPieces.size()];
      ::FuzzUserAgent(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
    }
}

TEST_F(UserAgentTest, StringFromTheRegistryWithItsSizeQuery) {
  EXPECT_EQ(BuildUserAgentString(),
            "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; WOW64; SLCC1; .NET CLR 2.0.50727; Media Center PC 5.0; "
            ".NET CLR 3.0.04506)");
  // The user's own values come before the machine's; a token the browser ignores is left out.
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, std::string(kLists5).substr(0, std::string(kLists5).size() - 1), "Version",
                         "MSIE 8.0"),
            ERROR_SUCCESS);
  AddToken(HKEY_CURRENT_USER, std::string(kLists) + "Pre Platform", "Before");
  SetIgnoredUserAgentTokens({"media center pc 5.0"});
  const std::string text = BuildUserAgentString();
  EXPECT_EQ(text,
            "Mozilla/4.0 (compatible; MSIE 8.0; Before; Windows NT 6.0; WOW64; SLCC1; .NET CLR 2.0.50727; "
            ".NET CLR 3.0.04506)");
  DWORD size = 0;
  EXPECT_EQ(ObtainUserAgentString(0, nullptr, &size), E_OUTOFMEMORY);
  EXPECT_EQ(size, text.size() + 1);
  std::vector<char> buffer(text.size());
  size = DWORD(buffer.size());
  EXPECT_EQ(ObtainUserAgentString(0, buffer.data(), &size), E_OUTOFMEMORY);
  buffer.resize(text.size() + 1);
  size = DWORD(buffer.size());
  ASSERT_EQ(ObtainUserAgentString(0, buffer.data(), &size), S_OK);
  EXPECT_EQ(std::string(buffer.data()), text);
  EXPECT_EQ(ObtainUserAgentString(0, buffer.data(), nullptr), E_INVALIDARG);
  EXPECT_EQ(ObtainUserAgentString(1, buffer.data(), &size), E_INVALIDARG);
}

TEST_F(UserAgentTest, SettingsModelLoadsValuesAndTokenLists) {
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, std::string(kLists5).substr(0, std::string(kLists5).size() - 1), "Platform",
                         "Windows NT 6.0; Custom"),
            ERROR_SUCCESS);
  AddToken(HKEY_CURRENT_USER, std::string(kLists) + "Post Platform", "UserToken");
  AddToken(HKEY_CURRENT_USER, std::string(kLists5) + "Pre Platform", "PreToken");
  ZVUserAgent::TZVUserAgent model(false, true);
  auto& user = model.User();
  EXPECT_TRUE(user.IsIE5OrLater());
  EXPECT_TRUE(user.Platform().Exists());
  EXPECT_EQ(user.Platform().Value(), "Windows NT 6.0; Custom");
  EXPECT_FALSE(user.Version().Exists());
  EXPECT_EQ(user.Version().DefaultText(), "MSIE 7.0");
  EXPECT_EQ(user.Product().DefaultText(), "Mozilla/4.0");
  EXPECT_EQ(user.PostPlatformTokens(), std::vector<std::string>{"UserToken"});
  EXPECT_EQ(user.PrePlatformTokens(), std::vector<std::string>{"PreToken"});
  EXPECT_EQ(model.Machine().PostPlatformTokens().size(), 4u);
  user.Platform().SetValue("x");
  EXPECT_TRUE(user.Platform().Changed());
  user.Load();
  EXPECT_FALSE(user.Platform().Changed());
}

TEST_F(UserAgentTest, ForeignTokensGoOnlyFromTheUsersPostPlatformWhenTheBrowserSendsThem) {
  // Tokens of the machine's own make the string far longer than the first 260-byte buffer.
  for (int i = 0; i < 12; ++i)
    AddToken(HKEY_LOCAL_MACHINE, std::string(kLists) + "Post Platform", "Machine Token Number " + std::to_string(i));
  const std::string post = std::string(kLists) + "Post Platform";
  struct Case {
    const char* name;
    HKEY root;
    std::string key;
    std::string token;
    bool ignoredByBrowser;
    bool removed;
  };
  const std::string lowerWhole = "mozilla/4.0 (compatible; msie 6.0; windows nt 5.1; sv1) ";
  const Case cases[] = {
      {"the whole string as a token", HKEY_CURRENT_USER, post, kWholeString, false, true},
      {"the embedded browser's token", HKEY_CURRENT_USER, post, kEmbedded, false, true},
      {"a token the browser leaves out", HKEY_CURRENT_USER, post, kEmbedded, true, false},
      {"a token only the machine lists", HKEY_LOCAL_MACHINE, post, kEmbedded, false, false},
      {"under Pre Platform", HKEY_CURRENT_USER, std::string(kLists) + "Pre Platform", kWholeString, false, false},
      {"under the 5.0 key", HKEY_CURRENT_USER, std::string(kLists5) + "Post Platform", kWholeString, false, false},
      {"stored in another case", HKEY_CURRENT_USER, post, lowerWhole, false, false},
  };
  for (const Case& c : cases) {
    AddToken(c.root, c.key, c.token);
    SetIgnoredUserAgentTokens(c.ignoredByBrowser ? std::vector<std::string>{c.token} : std::vector<std::string>{});
    const std::string agent = ZVUserAgent::ObtainUserAgent();
    EXPECT_GT(agent.size(), 400u) << c.name;
    EXPECT_EQ(agent, BuildUserAgentString()) << c.name;  // read whole
    EXPECT_EQ(ZVUserAgent::RemoveForeignTokens(true), c.removed ? 1 : 0) << c.name;
    EXPECT_EQ(HasToken(c.root, c.key, c.token), !c.removed) << c.name;
    ASSERT_EQ(RegDeleteTree(c.root, c.key), ERROR_SUCCESS) << c.name;
    if (c.root == HKEY_LOCAL_MACHINE)  // the machine's list is put back as it was
      for (int i = 0; i < 12; ++i)
        AddToken(HKEY_LOCAL_MACHINE, post, "Machine Token Number " + std::to_string(i));
  }
}

}  // namespace

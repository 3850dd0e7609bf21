#pragma once
// Shared pieces of the installed-applications tests: a machine whose programs run as 32-bit
// programs, Uninstall entries made by hand, and recording stand-ins for the shell's list and the
// statistics client.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "Components/ZVApps/ZVAppSources.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

namespace zvapps::test {

inline const char* const kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

class AppsMachine : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win::machine::SetProgramIs32Bit(true);  // as the suite's programs run
  }
  void TearDown() override {
    win::machine::SetProgramIs32Bit(false);
    MachineTest::TearDown();
  }
  std::filesystem::path Drive() const { return MachinePath() / "drive_c"; }
  static void WriteFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // An Uninstall entry with an uninstaller that exists, plus the given values.
  void Entry(win::HKEY root, const std::string& key, const std::map<std::string, std::string>& values,
             win::REGSAM view = 0) {
    const std::string path = kUninstall + key;
    ASSERT_EQ(win::RegSetString(root, path, "UninstallString", "\"C:\\Tools\\uninst.exe\" /S", win::REG_SZ, view), 0);
    WriteFile(Drive() / "Tools" / "uninst.exe", "MZ");
    for (const auto& [name, value] : values)
      ASSERT_EQ(win::RegSetString(root, path, name, value, win::REG_SZ, view), 0) << name;
  }
};

// One application of a scripted shell list.
struct ShellApp {
  std::string displayName;
  std::string installDate;
  std::string image;
  std::string installLocation;
  std::int64_t size = 0;
};

class ScriptedShellApp : public IShellInstalledApp {
 public:
  explicit ScriptedShellApp(ShellApp app) : app_(std::move(app)) {}
  bool GetAppInfo(TShellAppInfo& info) override {
    const win::DWORD asked = info.dwMask;
    info.dwMask = 0;
    info.pszDisplayName = app_.displayName;
    info.dwMask |= AIM_DISPLAYNAME;
    if ((asked & AIM_INSTALLDATE) && !app_.installDate.empty()) {
      info.pszInstallDate = app_.installDate;
      info.dwMask |= AIM_INSTALLDATE;
    }
    if ((asked & AIM_IMAGE) && !app_.image.empty()) {
      info.pszImage = app_.image;
      info.dwMask |= AIM_IMAGE;
    }
    if ((asked & AIM_INSTALLLOCATION) && !app_.installLocation.empty()) {
      info.pszInstallLocation = app_.installLocation;
      info.dwMask |= AIM_INSTALLLOCATION;
    }
    return true;
  }
  bool GetCachedSlowAppInfo(TShellSlowAppInfo& info) override {
    if (app_.size == 0) return false;
    info.ullSize = app_.size;
    return true;
  }
  bool GetSlowAppInfo(TShellSlowAppInfo&) override { return false; }
  bool Modify() override { return false; }
  bool Repair(bool) override { return false; }

 private:
  ShellApp app_;
};

class ScriptedShellApps : public IShellInstalledApps {
 public:
  explicit ScriptedShellApps(std::vector<ShellApp> apps) : apps_(std::move(apps)) {}
  void Reset() override { next_ = 0; }
  std::shared_ptr<IShellInstalledApp> Next() override {
    if (next_ >= apps_.size()) return nullptr;
    return std::make_shared<ScriptedShellApp>(apps_[next_++]);
  }

 private:
  std::vector<ShellApp> apps_;
  std::size_t next_ = 0;
};

// Installs a scripted shell list for the life of the object.
class ScopedShellApps {
 public:
  explicit ScopedShellApps(std::vector<ShellApp> apps) {
    previous_ = SetShellAppsFactoryForTest([apps] { return std::make_unique<ScriptedShellApps>(apps); });
  }
  ~ScopedShellApps() { SetShellAppsFactoryForTest(previous_); }

 private:
  ShellAppsFactory previous_;
};

// A statistics client that answers per identifier and records what it was asked.
class RecordingStatistics : public IStatisticsClient {
 public:
  struct Answer {
    std::uint32_t starts = 0;
    win::FILETIME lastUsed{};
    int usage = -1;
  };
  std::map<std::string, Answer> answers;
  bool usageObject = true;
  bool usageFails = false;

  std::uint32_t CreateManager(std::uint32_t param) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("create " + std::to_string(param));
    return 77;
  }
  void CloseManager(std::uint32_t handle) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("close " + std::to_string(handle));
  }
  bool GetProgramStatistics(std::uint32_t handle, std::uint32_t kind, const std::string& id,
                            ZVPS_PROGRAM_STATISTICS& record) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("get " + std::to_string(handle) + " " + std::to_string(kind) + " " + id);
    if (record.cbSize != 20) return false;
    auto it = answers.find(id);
    if (it == answers.end()) return false;
    record.StartCount = it->second.starts;
    record.LastUsed = it->second.lastUsed;
    return true;
  }
  bool HasUsageInfo() override { return usageObject; }
  int GetUsageValue(const std::string& id, int param) override {
    if (usageFails) throw std::runtime_error("usage value failed");
    auto it = answers.find(id);
    return it == answers.end() ? param * 0 : it->second.usage;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class ScopedStatistics {
 public:
  explicit ScopedStatistics(std::shared_ptr<IStatisticsClient> client) {
    previous_ = SetStatisticsClientForTest(std::move(client));
  }
  ~ScopedStatistics() { SetStatisticsClientForTest(previous_); }

 private:
  std::shared_ptr<IStatisticsClient> previous_;
};

inline Corekit::TDateTime Date(int y, int m, int d) {
  Corekit::TDateTime t = 0;
  Corekit::TryEncodeDate(y, m, d, t);
  return t;
}

}  // namespace zvapps::test

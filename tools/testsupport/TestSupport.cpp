// Test support: host processes and temporary folders.
#include "tools/testsupport/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/core/MachineFolder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace zelvo::test {

namespace {
// Tests never have a display: windows and controls draw on Qt's offscreen platform, and so does
// every child process or program a test starts, which inherits this environment.
// No test opens a browser window on the desktop of whoever runs it (Zvhelper's web requests).
const bool kHeadless = [] {
  return ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0 && ::setenv("ZELVO_NO_DESKTOP", "1", 1) == 0;
}();
}  // namespace

bool Headless() { return kHeadless; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zelvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string CurrentTestName() {
  auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

void ReplayCorpus(const std::filesystem::path& corpus, std::size_t minSeeds, unsigned randomSeed,
                  const std::function<void(const std::uint8_t*, std::size_t)>& one, int mutations) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), minSeeds) << corpus;
  std::mt19937 rng(randomSeed);
  for (const auto& seed : seeds) {
    if (seed.empty()) continue;
    for (std::size_t n = 0; n <= seed.size(); ++n) one(seed.data(), n);
    for (int i = 0; i < mutations; ++i) {
      std::vector<std::uint8_t> bytes = seed;
      for (int e = 1 + int(rng() % 4); e > 0; --e) bytes[rng() % bytes.size()] = std::uint8_t(rng());
      if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
      one(bytes.data(), bytes.size());
    }
  }
}

std::string WholeFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string HostCommandOutput(const std::string& command, int* exitCode) {
  std::string out;
  int status = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int rc = ::pclose(p);
    status = rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  if (exitCode) *exitCode = status;
  return out;
}

std::string LnkInfoField(const std::filesystem::path& file, const std::string& field) {
  int rc = -1;
  const std::string out = HostCommandOutput("lnkinfo '" + file.string() + "' 2>/dev/null", &rc);
  if (rc != 0) return {};
  const auto at = out.find("\t" + field);
  if (at == std::string::npos) return {};
  const auto colon = out.find(": ", at);
  if (colon == std::string::npos) return {};
  return out.substr(colon + 2, out.find('\n', colon) - colon - 2);
}

namespace {

// Whether every account may read `folder`: each folder on its path lets others through.
bool OthersMayRead(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return false;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

// A copy of the shipped data that every account may read, made once a process, for a child that
// drops to another account while the checkout lies in a folder only its owner may enter (as a
// clone in `mktemp -d` does). Removed when the process ends.
class SharedData {
 public:
  const fs::path& Folder() {
    std::call_once(once_, [this] {
      const fs::path data = win::machine::DataFolder();
      if (OthersMayRead(data)) {
        folder_ = data;
        return;
      }
      std::string tmpl = (fs::temp_directory_path() / "zelvo-data-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) return;
      copy_ = tmpl;
      std::error_code ec;
      fs::copy(data, copy_ / "data", fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      for (auto it = fs::recursive_directory_iterator(copy_, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (!it->is_symlink()) ::chmod(it->path().c_str(), it->is_directory() ? 0755 : 0644);
      ::chmod(copy_.c_str(), 0755);
      if (!ec) folder_ = copy_ / "data";
    });
    return folder_;
  }
  ~SharedData() {
    std::error_code ec;
    if (!copy_.empty()) fs::remove_all(copy_, ec);
  }

 private:
  std::once_flag once_;
  fs::path folder_, copy_;
};
SharedData g_sharedData;

}  // namespace

std::string ChildRole() {
  const char* r = std::getenv("ZELVO_CHILD_ROLE");
  return r ? r : "";
}

int SpawnSelf(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A child of root may become another account: it reads the shipped data where that account can.
  if (::geteuid() == 0 && !env.count("ZELVO_DATA"))
    if (const fs::path& data = g_sharedData.Folder(); !data.empty()) merged["ZELVO_DATA"] = data.string();
  for (auto const& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (auto const& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv = {exe.data()};
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

int RunSelfAsChild(const std::string& testName, const std::string& role,
                   const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> withRole = env;
  withRole.emplace("ZELVO_CHILD_ROLE", role);
  int const pid = SpawnSelf({"--gtest_filter=" + testName}, withRole);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace zelvo::test

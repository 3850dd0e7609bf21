// Test support: fresh machines copied from a template (host file system).
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace zelvo::test {

namespace {

// Bump when the hive files' layout or what machine creation makes changes, so old templates
// are not used.
constexpr const char* kTemplateFormat = "hive-2-outside-private-images-regsvr32-default-shortcuts-schedule-emulated";

// A name for the default machine's content: templates built from other data are not reused.
std::string DataHash() {
  fs::path data = win::machine::DataFolder() / "machine";
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    files.push_back(it->path());
  std::sort(files.begin(), files.end());
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  };
  mix(kTemplateFormat);
  for (auto const& f : files) {
    mix(fs::relative(f, data).string());
    if (fs::is_regular_file(f)) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      mix(ss.str());
    }
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

constexpr const char* kScheduleSettings = "SOFTWARE\\Zelvo\\Machine\\Services\\Schedule";

fs::path TemplateRoot() {
  if (const char* d = std::getenv("ZELVO_TEST_TEMPLATE_DIR"); d && *d) return d;
#ifdef ZELVO_TEST_TEMPLATE_DEFAULT
  return ZELVO_TEST_TEMPLATE_DEFAULT;
#endif
  return fs::temp_directory_path() / ("zelvo-machine-template-" + std::to_string(::getuid()));
}

// Points the process at `folder` as its machine.
void UseMachine(const fs::path& folder) {
  ::setenv("ZELVO_MACHINE", folder.c_str(), 1);
  // A test machine is thrown away: its commits need not wait for the disk.
  ::setenv("ZELVO_REGISTRY_SYNC", "off", 1);
  win::machine::ResetCaches();
}

}  // namespace

void CopyMachineFolder(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw std::runtime_error("cannot read " + from.string());
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + to.string());
    for (auto const& e : fs::directory_iterator(from)) CopyMachineFolder(e.path(), to / e.path().filename());
  } else if (S_ISREG(st.st_mode)) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  } else {
    return;  // sockets and the like of a running machine are not copied
  }
  ::chmod(to.c_str(), st.st_mode & 07777);
  if (::geteuid() == 0) [[maybe_unused]] int rc = ::lchown(to.c_str(), st.st_uid, st.st_gid);
}

fs::path MachineTemplate(MachineOptions options) {
  bool vista = options.version == win::machine::WindowsVersion::Vista;
  fs::path root = TemplateRoot();
  fs::path target = root / (DataHash() + (vista ? "-vista-" : "-xp-") + (options.is64Bit ? "64" : "32"));
  if (fs::is_directory(target / "registry")) return target;

  const char* prev = std::getenv("ZELVO_MACHINE");
  std::string previous = prev ? prev : "";
  fs::create_directories(root);
  std::random_device rd;
  fs::path build = root / (".build-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  UseMachine(build);
  win::DWORD e = win::machine::Ensure();
  if (!e && (!vista || !options.is64Bit))
    e = win::machine::SetWindowsVersion(options.version, vista ? 2 : 3, options.is64Bit);
  // Nothing runs by itself on a test's machine: its Task Scheduler is the emulated one, which
  // records runs, unless a test of the service's own program takes that setting away.
  if (!e)
    e = static_cast<win::DWORD>(win::RegSetDword(win::HKEY_LOCAL_MACHINE, kScheduleSettings, "Emulated", 1,
                                                 win::KEY_WOW64_64KEY));
  if (prev) ::setenv("ZELVO_MACHINE", previous.c_str(), 1);
  else ::unsetenv("ZELVO_MACHINE");
  win::machine::ResetCaches();
  if (e) {
    fs::remove_all(build);
    throw std::runtime_error("cannot build the machine template: error " + std::to_string(e));
  }
  // The first process to finish wins; the others drop their copy.
  if (::rename(build.c_str(), target.c_str()) != 0) fs::remove_all(build);
  return target;
}

FreshMachine::FreshMachine(MachineOptions options) {
  fs::path tmpl = MachineTemplate(options);
  ::chmod(dir_.path().c_str(), 0755);
  path_ = dir_.path() / "machine";
  CopyMachineFolder(tmpl, path_);
  if (const char* prev = std::getenv("ZELVO_MACHINE")) {
    hadPrevious_ = true;
    previous_ = prev;
  }
  UseMachine(path_);
}

FreshMachine::~FreshMachine() {
  if (hadPrevious_) ::setenv("ZELVO_MACHINE", previous_.c_str(), 1);
  else ::unsetenv("ZELVO_MACHINE");
  win::machine::ResetCaches();
}

std::filesystem::path MachineTest::MachinePath() const {
  return machine_ ? machine_->path() : win::machine::Folder();
}

fs::path MachineTest::MakeSecondMachine(const std::string& name, const std::string& domain) {
  fs::path folder = MachinePath().parent_path() / ("net-" + name);
  if (!machine_) return folder;  // a child: its parent made it
  CopyMachineFolder(MachineTemplate(options_), folder);
  if (win::DWORD e = win::machine::AddNetworkComputer(name, folder, domain))
    throw std::runtime_error("cannot name the second machine: error " + std::to_string(e));
  if (win::DWORD e = win::machine::SetNetworkComputerIdentity(name, folder))
    throw std::runtime_error("cannot set up the second machine: error " + std::to_string(e));
  return folder;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* previous = std::getenv(name_.c_str())) {
    hadPrevious_ = true;
    previous_ = previous;
  }
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (hadPrevious_) ::setenv(name_.c_str(), previous_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void MachineTest::TearDown() {
  machine_.reset();
  data_.reset();
}

void MachineTest::SetUp() {
  // Kept as it is now: the variable's own value goes back after the test.
  const char* data = std::getenv("ZELVO_DATA");
  data_ = std::make_unique<ScopedEnv>("ZELVO_DATA", data);
  if (!ChildRole().empty() && std::getenv("ZELVO_MACHINE")) {
    win::machine::ResetCaches();
    return;
  }
  machine_ = std::make_unique<FreshMachine>(options_);
}

}  // namespace zelvo::test

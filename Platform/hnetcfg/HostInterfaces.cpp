// Host code: the host's network interfaces, from getifaddrs and /sys/class/net. Read only;
// nothing here changes the host's network.
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "Platform/hnetcfg/HNetCfg.h"

namespace win::hnetcfg {

namespace {

namespace fs = std::filesystem;

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The driver behind the interface, else the kind of virtual link it is.
std::string DeviceOf(const fs::path& dir, DWORD linkType, bool bridge) {
  std::error_code ec;
  const fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
  if (!ec && !driver.filename().empty()) return driver.filename().string();
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);)
    if (line.rfind("DEVTYPE=", 0) == 0 && line.size() > 8) return line.substr(8);
  if (bridge) return "bridge";
  if (linkType == 772) return "loopback";
  return "virtual";
}

std::atomic<InterfaceSource> g_source{nullptr};

std::vector<HostInterface> ReadHostInterfaces();

}  // namespace

void SetInterfaceSource(InterfaceSource source) { g_source = source; }

std::vector<HostInterface> HostInterfaces() {
  if (InterfaceSource source = g_source) return source();
  return ReadHostInterfaces();
}

namespace {

std::vector<HostInterface> ReadHostInterfaces() {
  std::map<std::string, bool> names;  // name -> IFF_UP
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      bool& up = names[a->ifa_name];
      up = up || (a->ifa_flags & IFF_UP) != 0;
    }
    freeifaddrs(list);
  }
  std::vector<std::pair<unsigned, HostInterface>> found;
  for (const auto& [name, up] : names) {
    const fs::path dir = fs::path("/sys/class/net") / name;
    HostInterface i;
    i.name = name;
    i.up = up;
    i.operstate = FirstLine(dir / "operstate");
    i.linkType = static_cast<DWORD>(std::strtoul(FirstLine(dir / "type").c_str(), nullptr, 10));
    std::error_code ec;
    i.bridge = fs::exists(dir / "bridge", ec);
    i.device = DeviceOf(dir, i.linkType, i.bridge);
    found.emplace_back(if_nametoindex(name.c_str()), std::move(i));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HostInterface> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace

}  // namespace win::hnetcfg

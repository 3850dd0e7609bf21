#pragma once
// An engine of the tests' own behind the backend interfaces: each step takes as long as its
// script says, reports progress, can fail with a chosen error, and can be held at a gate.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Services/ZVDefrag/Server/engine/Backend.h"
#include "Services/ZVDefrag/Server/engine/Volume.h"

namespace zvdefrag::test {

struct StepScript {
  int millis = 0;             // how long the step runs
  int progressEvery = 0;      // report progress this often (ms), 0: never
  std::uint32_t error = 0;    // fail with this error
  bool untilAborted = false;  // run until aborted
  bool gated = false;         // wait at the gate, ignoring abort (a stuck command)
};

struct Script {
  std::uint64_t clusters = 40;
  StepScript open, analyse, optimize, reset;
  // Released by the test; a gated step waits here.
  std::mutex gateLock;
  std::condition_variable gateCv;
  bool gateOpen = false;
  void OpenGate() {
    std::lock_guard lock(gateLock);
    gateOpen = true;
    gateCv.notify_all();
  }
  // What ran, in order: "reset", "open", "analyse", "optimize:<id>".
  std::mutex logLock;
  std::vector<std::string> log;
  std::vector<std::string> Log() {
    std::lock_guard lock(logLock);
    return log;
  }
  std::atomic<int> destroyed{0};
};

class CTestBackend final : public CBackend {
 public:
  explicit CTestBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~CTestBackend() override { ++script_->destroyed; }

  bool Open() override;
  bool Analyse() override;
  void Reset() override;
  VolumeBitmap GetVolumeBitmap() override { return nullptr; }
  bool ExecuteAlgorithm(std::uint32_t id) override;

  std::uint32_t GetFileSystemType() override { return 2; }
  std::uint64_t GetBytesPerCluster() override { return 4096; }
  std::uint64_t GetTotalBytes() override { return m_ClusterCount * 4096; }
  std::uint64_t GetFreeBytes() override { return 0; }
  std::uint64_t GetUsedBytes() override { return m_ClusterCount * 4096; }
  std::string GetVolumeName() override { return "test"; }

  // Model access for tests.
  SFileRecord* AddRecord(const std::string& name, std::uint32_t attributes = 0);
  void SetClusterCount(std::uint64_t clusters) { m_ClusterCount = clusters; }

 private:
  bool Step(const char* name, const StepScript& s);
  std::shared_ptr<Script> script_;
};

// Installs the test engine as the volumes' engine for the life of the object; each volume name
// gets its own script (made on first use).
class TestEngines {
 public:
  TestEngines();
  ~TestEngines();
  std::shared_ptr<Script> For(const std::string& volumeName);

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Script>> scripts_;
};

}  // namespace zvdefrag::test

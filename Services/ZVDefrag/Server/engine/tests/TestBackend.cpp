// The tests' engine.
#include "Services/ZVDefrag/Server/engine/tests/TestBackend.h"

#include <chrono>
#include <thread>

#include "Platform/core/WinError.h"

namespace zvdefrag::test {

bool CTestBackend::Step(const char* name, const StepScript& s) {
  {
    std::lock_guard lock(script_->logLock);
    script_->log.push_back(name);
  }
  if (s.gated) {
    std::unique_lock lock(script_->gateLock);
    script_->gateCv.wait(lock, [this] { return script_->gateOpen; });
  }
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  auto lastProgress = start;
  SetProgressRange(s.millis > 0 ? static_cast<std::uint64_t>(s.millis) : 1);
  SetProgressPos(0);
  for (;;) {
    auto now = clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (IsAborted()) {
      SetLastErrorValue(win::ERROR_OPERATION_ABORTED);
      return false;
    }
    if (!s.untilAborted && elapsed >= s.millis) break;
    if (s.progressEvery > 0 && now - lastProgress >= std::chrono::milliseconds(s.progressEvery)) {
      lastProgress = now;
      SetProgressPos(static_cast<std::uint64_t>(elapsed));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (s.error) {
    SetLastErrorValue(s.error);
    return false;
  }
  return true;
}

bool CTestBackend::Open() {
  ClearModel();
  if (!Step("open", script_->open)) return false;
  m_ClusterCount = script_->clusters;
  return true;
}

bool CTestBackend::Analyse() { return Step("analyse", script_->analyse); }

bool CTestBackend::ExecuteAlgorithm(std::uint32_t id) {
  std::string name = "optimize:" + std::to_string(id);
  if (!Step(name.c_str(), script_->optimize)) return false;
  // A move touches clusters: the volume's clients hear of them.
  m_ModifiedExtents.Insert(1, 2, nullptr);
  return true;
}

void CTestBackend::Reset() {
  Step("reset", script_->reset);
  CBackend::Reset();
}

SFileRecord* CTestBackend::AddRecord(const std::string& name, std::uint32_t attributes) {
  auto r = std::make_unique<SFileRecord>();
  r->Name = name;
  r->Attributes = attributes;
  m_FileRecords.push_back(std::move(r));
  return m_FileRecords.back().get();
}

TestEngines::TestEngines() {
  SetBackendFactory([this](const std::string& name) -> std::shared_ptr<IBackendService> {
    return CBackend::Create<CTestBackend>(For(name));
  });
}

TestEngines::~TestEngines() { SetBackendFactory(nullptr); }

std::shared_ptr<Script> TestEngines::For(const std::string& volumeName) {
  std::lock_guard lock(lock_);
  auto& s = scripts_[volumeName];
  if (!s) s = std::make_shared<Script>();
  return s;
}

}  // namespace zvdefrag::test

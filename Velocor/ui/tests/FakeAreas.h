#pragma once
// Fake scan areas for the main window's tests: each finds the possibilities it is given, on the
// scanner's own thread, optionally waiting at a gate first.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Velocor/engine/ZVTuningPossibility.h"
#include "Velocor/engine/ZVTuningPossibilityScanner.h"

namespace zelvo::test {

struct FakeFind {
  std::string Category;
  std::string Title;
  std::uint8_t Kind = kKindQuickOptimization;
  bool Hidden = false, Ignored = false, Optimal = false, Modified = false;
  std::string Html = "<h1>page</h1>";
};

class FakePossibility : public IZVTuningPossibility {
 public:
  explicit FakePossibility(FakeFind find) : s(std::move(find)) {}
  std::string GetCategory() override { return s.Category; }
  std::string GetTitle() override { return s.Title; }
  std::uint8_t GetKind() override { return s.Kind; }
  std::uint8_t GetListIcon(int&, HICON&) override { return 0; }
  std::uint8_t GetHeaderIcon(std::string&, int&) override { return 0; }
  std::string GetHTML() override { return s.Html; }
  bool HandleMessage(const std::string& m) override {
    Messages.push_back(m);
    return false;
  }
  bool IsHidden() override { return s.Hidden; }
  void SetHidden(bool v) override { s.Hidden = v; }
  bool IsIgnored() override { return s.Ignored; }
  void SetIgnored(bool v, TDateTime) override { s.Ignored = v; }
  bool IsWindowsDefault() override { return false; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return s.Optimal; }
  void SelectRecommended() override {}
  bool IsModified() override { return s.Modified; }
  bool IsOptimal() override { return s.Optimal; }
  bool IsCommitHidden() override { return s.Kind != kKindQuickOptimization; }
  bool Apply() override { return true; }
  FakeFind s;
  std::vector<std::string> Messages;
};

// An area that finds the given possibilities; with a gate, it first waits until the gate opens.
class FakeArea : public TZVTuningPossibilityAreaScanBase {
 public:
  FakeArea(std::string name, std::vector<FakeFind> finds)
      : TZVTuningPossibilityAreaScanBase(std::move(name)), finds_(std::move(finds)) {}
  std::shared_future<void> Gate;
  std::promise<void> Entered;
  std::function<void()> AfterGate;

 protected:
  bool DoScan() override {
    if (Gate.valid()) {
      Entered.set_value();
      Gate.wait();
      if (AfterGate) AfterGate();
    }
    for (const auto& find : finds_) AddPossibility(std::make_shared<FakePossibility>(find));
    return true;
  }

 private:
  std::vector<FakeFind> finds_;
};

std::shared_ptr<FakeArea> Area(std::string name, std::vector<FakeFind> finds) {
  return std::make_shared<FakeArea>(std::move(name), std::move(finds));
}

}  // namespace zelvo::test

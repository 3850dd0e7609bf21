#pragma once
// A window's named actions: what the pages (overview documents, the tab bar's buttons and
// executeAction) may run. An action is found by its name ignoring case; it runs only while it
// is enabled. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/Strings.h"

struct TZVAction {
  std::string Name;
  std::string Caption;
  std::string Hint;
  // Asked at every use (the action's update); unset means true.
  std::function<bool()> Enabled;
  std::function<bool()> Visible;
  std::function<void()> Execute;

  bool IsEnabled() const { return !Enabled || Enabled(); }
  bool IsVisible() const { return !Visible || Visible(); }
};

class TZVActionList {
 public:
  // Adds an action; the reference stays valid as long as the list lives.
  TZVAction& Add(TZVAction action) {
    items_.push_back(std::make_unique<TZVAction>(std::move(action)));
    return *items_.back();
  }
  int Count() const { return static_cast<int>(items_.size()); }
  const TZVAction& operator[](int index) const { return *items_[static_cast<std::size_t>(index)]; }
  // The action of that name, compared ignoring case; null for none (and for an empty name).
  const TZVAction* Find(const std::string& name) const {
    if (name.empty()) return nullptr;
    for (const auto& a : items_)
      if (win::NamesEqual(a->Name, name)) return a.get();
    return nullptr;
  }
  // Runs the named action when it exists and is enabled; true when it ran.
  bool Execute(const std::string& name) const {
    const TZVAction* action = Find(name);
    if (!action || !action->IsEnabled() || !action->Execute) return false;
    action->Execute();
    return true;
  }

 private:
  std::vector<std::unique_ptr<TZVAction>> items_;
};

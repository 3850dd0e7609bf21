#include "Velocor/engine/ZVTuningPossibilityRegister.h"

#include <memory>

#include "Velocor/engine/ZVTuningPossibilityAutostart.h"
#include "Velocor/engine/ZVTuningPossibilityBrowser.h"
#include "Velocor/engine/ZVTuningPossibilityINetSettings.h"
#include "Velocor/engine/ZVTuningPossibilityMemory.h"
#include "Velocor/engine/ZVTuningPossibilityPerformance.h"
#include "Velocor/engine/ZVTuningPossibilitySearchIndex.h"
#include "Velocor/engine/ZVTuningPossibilityServices.h"
#include "Velocor/engine/ZVTuningPossibilitySystemSettings.h"
#include "Velocor/engine/ZVTuningPossibilityTcpSettings.h"
#include "Velocor/engine/ZVTuningPossibilityUnusedPrograms.h"
#include "Velocor/engine/ZVTuningPossibilityUpgrade.h"
#include "Velocor/engine/ZVTuningPossibilityVisualEffects.h"

namespace ZVTuningPossibilityRegister {

// The order is fixed: autostart, systemsettings, searchindex, upgrade, tcpsetting, inetsettings,
// unusedprograms, services, visualeffects, performance, browser, ramzeno. Each area takes its
// place in that order when it is built. An area's name starts the store name of each of its
// possibilities, a persistent key of the Hidden and Ignore stores, so a name never changes.
void RegisterAreas(TZVTuningPossibilityScanner& Scanner) {
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityAutostartArea>("autostart"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilitySystemSettingsArea>("systemsettings"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilitySearchIndexArea>("searchindex"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityUpgradeArea>("upgrade"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityTcpSettingsArea>("tcpsetting"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityINetSettingsArea>("inetsettings"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityUnusedProgramsArea>("unusedprograms"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityServicesArea>("services"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityVisualEffectsArea>("visualeffects"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityPerformanceArea>("performance"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityBrowserArea>("browser"));
  Scanner.AddArea(std::make_shared<TZVTuningPossibilityMemoryArea>("ramzeno"));
}

}  // namespace ZVTuningPossibilityRegister

#pragma once
// The program statistics client's flat functions, bound by name from ZVPSAPI.DLL when the
// package starts, behind wrappers that make a missing library (or a missing entry point)
// harmless: each answers its "nothing" value (handle 0, False, empty text, today's date).
//
// The library is loaded by its full path from the program folder only, never by a bare name
// through a search order a user could put another file in.
#include <cstdint>
#include <string>

#include "Outside/ZVPSAPI/ZVPSAPIDecl.h"

namespace zvapps {

using ::ZVPS_PROGRAM_STATISTICS;

inline constexpr const char* kZVPSAPIFileName = "ZVPSAPI.DLL";

// Package start and end. Start binds every entry point it finds in ZVPSAPI.DLL of the program
// folder (ZVComHelper's ProgramFolder), once; a second start changes nothing until the end; end
// releases the library. A wrapper called before any start starts the package.
void ZVPSAPIStart();
void ZVPSAPIEnd();
// Whether the library is loaded (for callers that report it).
bool ZVPSAPILoaded();

std::uint32_t ZVPSCreateProgramStatisticsManager(std::uint32_t param);
void ZVPSCloseProgramStatisticsManager(std::uint32_t handle);
// Callers pass a record whose size is 20, and kind 7.
bool ZVPSGetProgramStatistics(std::uint32_t handle, std::uint32_t kind, const std::string& productId,
                              ZVPS_PROGRAM_STATISTICS& record);
// Local date-time; today's date when the library cannot answer.
double ZVPSGetPrefetchDate();

// The library's enumerator of unused programs.
class TUnusedPrograms {
 public:
  TUnusedPrograms(std::uint32_t param1, std::uint32_t param2);
  ~TUnusedPrograms();
  TUnusedPrograms(const TUnusedPrograms&) = delete;
  TUnusedPrograms& operator=(const TUnusedPrograms&) = delete;

  void Reset();
  bool Next();
  // The current entry's text, empty on any failure.
  std::string GetCurrent();
  bool Failed() const { return failed_; }
  std::uint32_t Handle() const { return handle_; }

 private:
  std::uint32_t handle_ = 0;
  bool failed_ = false;
};

}  // namespace zvapps

// A self-registering module for regsvr32's tests: its entry leaves a mark in the folder
// $ZELVO_REG_MARKS names (what it was asked and at which bitness) and answers the HRESULT
// $ZELVO_REG_RESULT gives. It has no DllUnregisterServer.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" __attribute__((visibility("default"))) std::int32_t DllRegisterServer() {
  const char* marks = std::getenv("ZELVO_REG_MARKS");
  const char* wow = std::getenv("ZELVO_RECORDER_32BIT");
  if (marks) std::ofstream(std::string(marks) + "/registered") << (wow ? "32" : "64");
  const char* result = std::getenv("ZELVO_REG_RESULT");
  return result ? static_cast<std::int32_t>(std::strtoul(result, nullptr, 0)) : 0;
}

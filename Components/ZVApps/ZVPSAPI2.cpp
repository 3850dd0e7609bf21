#include "Components/ZVApps/ZVPSAPI2.h"

#include <cstdio>

#include "Platform/core/Strings.h"

namespace zvapps {

namespace {

std::string HResultText(win::HRESULT hr) {
  char text[64];
  std::snprintf(text, sizeof text, "OLE error %08X", static_cast<unsigned>(hr));
  return text;
}

// A text the library handed out, taken over and freed.
std::string TakeText(char16_t* text) {
  if (!text) return {};
  std::size_t n = 0;
  while (text[n]) ++n;
  std::string utf8 = win::Utf16ToUtf8(std::u16string_view(text, n));
  win::CoTaskMemFree(text);
  return utf8;
}

}  // namespace

EOleSysError::EOleSysError(win::HRESULT hr) : std::runtime_error(HResultText(hr)), code_(hr) {}

void OleCheck(win::HRESULT hr) {
  if (win::FAILED(hr)) throw EOleSysError(hr);
}

std::string IZelvoProgramList::GetItem(std::int32_t index) const {
  char16_t* text = nullptr;
  OleCheck(Checked()->GetItem(index, &text));
  return TakeText(text);
}

std::int32_t IZelvoProgramList::GetCount() const {
  std::int32_t count = 0;
  OleCheck(Checked()->GetCount(&count));
  return count;
}

IZelvoProgramList IZelvoPrograms::GetUnusedPrograms(std::int32_t dayLimit) const {
  IZelvoProgramListStdCall* list = nullptr;
  OleCheck(Checked()->GetUnusedPrograms(dayLimit, &list));
  return IZelvoProgramList(win::ComPtr<IZelvoProgramListStdCall>::Attach(list));
}

std::int32_t IZelvoProgramUsageInfo::GetUsageValue(const std::string& productId, std::int32_t param) const {
  const std::u16string id = win::Utf8ToUtf16(productId);
  std::int32_t value = 0;
  OleCheck(Checked()->GetUsageValue(id.c_str(), param, &value));
  return value;
}

IZelvoPrograms IZelvoProgramStatistics::GetPrograms() const {
  IZelvoProgramsStdCall* programs = nullptr;
  OleCheck(Checked()->GetPrograms(&programs));
  return IZelvoPrograms(win::ComPtr<IZelvoProgramsStdCall>::Attach(programs));
}

double IZelvoProgramStatistics::GetFirstDate() const {
  double date = 0;
  OleCheck(Checked()->GetFirstDate(&date));
  return date;
}

std::int32_t IZelvoProgramStatistics::CountUsageDays(double from, double to) const {
  std::int32_t days = 0;
  OleCheck(Checked()->CountUsageDays(from, to, &days));
  return days;
}

std::uint32_t IZelvoProgramStatistics::GetManagerHandle() const {
  std::uint32_t handle = 0;
  OleCheck(Checked()->GetManagerHandle(&handle));
  return handle;
}

}  // namespace zvapps

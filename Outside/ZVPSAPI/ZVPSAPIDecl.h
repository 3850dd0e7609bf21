#pragma once
// What ZVPSAPI.DLL and its callers share, byte for byte: the 20-byte statistics record, the
// identifiers of its type library, class and interfaces, and the interfaces in slot order
// (IUnknown's three first). Texts are UTF-16 and zero-terminated; a text handed out is
// allocated with CoTaskMemAlloc and freed by the caller with CoTaskMemFree. Date-times are
// days since 1899-12-30 local time. Handles are 32 bits.
#include <cstddef>
#include <cstdint>

#include "Platform/com/Com.h"
#include "Platform/core/Time.h"

struct ZVPS_PROGRAM_STATISTICS {
  std::uint32_t cbSize;      // the caller sets 20
  std::uint32_t StartCount;  // starts summed over every recorded day
  win::FILETIME LastUsed;    // local midnight of the last day with a start, UTC; 0 when none
  std::uint32_t Reserved;    // the library puts how many days the program was started on
};
static_assert(sizeof(ZVPS_PROGRAM_STATISTICS) == 20);
static_assert(offsetof(ZVPS_PROGRAM_STATISTICS, StartCount) == 4);
static_assert(offsetof(ZVPS_PROGRAM_STATISTICS, LastUsed) == 8);
static_assert(offsetof(ZVPS_PROGRAM_STATISTICS, Reserved) == 16);

// The one statistics kind: starts and last start of a product.
inline constexpr std::uint32_t ZVPS_KIND_START_STATISTICS = 7;
// The version of the flat calls a caller speaks; the only one is 1.
inline constexpr std::uint32_t ZVPS_VERSION = 1;

// {6F65C484-F9F0-441C-904B-91C2FB4FAF85}
inline constexpr win::GUID LIBID_ZVPSAPILib = {0x6F65C484, 0xF9F0, 0x441C, {0x90, 0x4B, 0x91, 0xC2, 0xFB, 0x4F, 0xAF, 0x85}};
// {00335A6F-0779-4CF4-98C6-705E72F9FD73}
inline constexpr win::GUID CLASS_ZelvoProgramStatistics = {0x00335A6F, 0x0779, 0x4CF4, {0x98, 0xC6, 0x70, 0x5E, 0x72, 0xF9, 0xFD, 0x73}};
// {04F3383C-86F4-490D-B38E-89BF4363FFFC}
inline constexpr win::GUID IID_IZelvoProgramStatistics = {0x04F3383C, 0x86F4, 0x490D, {0xB3, 0x8E, 0x89, 0xBF, 0x43, 0x63, 0xFF, 0xFC}};
// {A7F5FD35-FD3A-48AB-B87D-C565BD58CDE9}
inline constexpr win::GUID IID_IZelvoPrograms = {0xA7F5FD35, 0xFD3A, 0x48AB, {0xB8, 0x7D, 0xC5, 0x65, 0xBD, 0x58, 0xCD, 0xE9}};
// {FAE607B5-6F8F-4467-85A1-D196C2C63DD7}
inline constexpr win::GUID IID_IZelvoProgramList = {0xFAE607B5, 0x6F8F, 0x4467, {0x85, 0xA1, 0xD1, 0x96, 0xC2, 0xC6, 0x3D, 0xD7}};
// {B6627344-6963-40EA-88E0-554F2A20324F}
inline constexpr win::GUID IID_IZelvoProgramInfo = {0xB6627344, 0x6963, 0x40EA, {0x88, 0xE0, 0x55, 0x4F, 0x2A, 0x20, 0x32, 0x4F}};
// {290174FC-E97A-4D79-8F15-55476BD2500B}
inline constexpr win::GUID IID_IZelvoProgramSlowInfo = {0x290174FC, 0xE97A, 0x4D79, {0x8F, 0x15, 0x55, 0x47, 0x6B, 0xD2, 0x50, 0x0B}};
// {2AB89C7A-6C3E-4FE0-B1D6-84E5ADDCF238}
inline constexpr win::GUID IID_IZelvoProgramUsageInfo = {0x2AB89C7A, 0x6C3E, 0x4FE0, {0xB1, 0xD6, 0x84, 0xE5, 0xAD, 0xDC, 0xF2, 0x38}};
// {948CC1A0-E378-4A41-892F-C195FD64657D}
inline constexpr win::GUID IID_IZelvoPrefetchInfo = {0x948CC1A0, 0xE378, 0x4A41, {0x89, 0x2F, 0xC1, 0x95, 0xFD, 0x64, 0x65, 0x7D}};

// The interfaces with plain HRESULT results; every value comes back through the last argument.
class IZelvoProgramsStdCall;
class IZelvoProgramListStdCall;
class IZelvoProgramInfoStdCall;
class IZelvoProgramSlowInfoStdCall;
class IZelvoProgramUsageInfoStdCall;
class IZelvoPrefetchInfoStdCall;

class IZelvoProgramStatisticsStdCall : public win::IUnknown {
 public:
  virtual win::HRESULT GetPrograms(IZelvoProgramsStdCall** programs) = 0;
  virtual win::HRESULT GetUsageInfo(IZelvoProgramUsageInfoStdCall** usage) = 0;
  virtual win::HRESULT GetFirstDate(double* date) = 0;
  virtual win::HRESULT GetPrefetchInfo(IZelvoPrefetchInfoStdCall** prefetch) = 0;
  virtual win::HRESULT CountUsageDays(double from, double to, std::int32_t* days) = 0;
  virtual win::HRESULT GetManagerHandle(std::uint32_t* handle) = 0;
  virtual win::HRESULT GetLastDate(double* date) = 0;

 protected:
  ~IZelvoProgramStatisticsStdCall() = default;
};

class IZelvoProgramsStdCall : public win::IUnknown {
 public:
  virtual win::HRESULT GetAllPrograms(IZelvoProgramListStdCall** list) = 0;
  virtual win::HRESULT GetUnusedPrograms(std::int32_t dayLimit, IZelvoProgramListStdCall** list) = 0;
  virtual win::HRESULT GetProgramInfo(const char16_t* productId, IZelvoProgramInfoStdCall** info) = 0;
  virtual win::HRESULT GetProgramSlowInfo(const char16_t* productId, IZelvoProgramSlowInfoStdCall** info) = 0;

 protected:
  ~IZelvoProgramsStdCall() = default;
};

class IZelvoProgramListStdCall : public win::IUnknown {
 public:
  virtual win::HRESULT GetItem(std::int32_t index, char16_t** productId) = 0;
  virtual win::HRESULT GetCount(std::int32_t* count) = 0;
  virtual win::HRESULT IndexOf(const char16_t* productId, std::int32_t* index) = 0;  // -1 when absent
  virtual win::HRESULT Contains(const char16_t* productId, std::int32_t* contained) = 0;
  virtual win::HRESULT Reset() = 0;
  virtual win::HRESULT MoveNext(std::int32_t* moved) = 0;
  virtual win::HRESULT GetCurrent(char16_t** productId) = 0;

 protected:
  ~IZelvoProgramListStdCall() = default;
};

class IZelvoProgramInfoStdCall : public win::IUnknown {
 public:
  virtual win::HRESULT GetProductID(char16_t** productId) = 0;
  virtual win::HRESULT GetDisplayName(char16_t** name) = 0;
  virtual win::HRESULT GetStartCount(std::int32_t* count) = 0;
  virtual win::HRESULT GetLastUsed(double* date) = 0;
  virtual win::HRESULT GetFirstUsed(double* date) = 0;
  virtual win::HRESULT GetRunningTime(std::int64_t* seconds) = 0;
  virtual win::HRESULT GetUsageDays(std::int32_t* days) = 0;
  virtual win::HRESULT GetUsageValue(std::int32_t param, std::int32_t* value) = 0;
  virtual win::HRESULT GetStartMenuEntries(std::int32_t* entries) = 0;
  virtual win::HRESULT IsSecurityProduct(std::int32_t* security) = 0;
  virtual win::HRESULT GetSlowInfo(IZelvoProgramSlowInfoStdCall** info) = 0;

 protected:
  ~IZelvoProgramInfoStdCall() = default;
};

class IZelvoProgramSlowInfoStdCall : public win::IUnknown {
 public:
  virtual win::HRESULT GetStartCount(std::int32_t* count) = 0;
  virtual win::HRESULT GetLastUsed(double* date) = 0;
  virtual win::HRESULT GetRunningTime(std::int64_t* seconds) = 0;

 protected:
  ~IZelvoProgramSlowInfoStdCall() = default;
};

class IZelvoProgramUsageInfoStdCall : public win::IUnknown {
 public:
  // Param: how many of the last usage days count (the suite passes 20).
  virtual win::HRESULT GetUsageValue(const char16_t* productId, std::int32_t param, std::int32_t* value) = 0;
  virtual win::HRESULT GetStartCount(const char16_t* productId, std::int32_t* count) = 0;
  virtual win::HRESULT GetLastUsed(const char16_t* productId, double* date) = 0;

 protected:
  ~IZelvoProgramUsageInfoStdCall() = default;
};

class IZelvoPrefetchInfoStdCall : public win::IUnknown {
 public:
  virtual win::HRESULT GetPrefetchDate(double* date) = 0;

 protected:
  ~IZelvoPrefetchInfoStdCall() = default;
};

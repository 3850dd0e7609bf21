#pragma once
// Stand-in for the outside package ZVKernel: finding a running process by its program's name.
#include <memory>
#include <string>

#include "Platform/core/WinTypes.h"

namespace Madkernel {

class IProcess {
 public:
  virtual ~IProcess() = default;
  virtual win::DWORD ID() const = 0;
  virtual std::string ExeFile() const = 0;  // full Windows path of the program
};

// The first running process whose program file name (without folder) equals `exeName`, compared
// without case; none when no such process runs or the list cannot be read.
std::shared_ptr<IProcess> Process(const std::string& exeName);

}  // namespace Madkernel



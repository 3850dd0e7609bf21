#include "Components/winlayer/PackageInit.h"

#include "Components/winlayer/AdvApi32.h"
#include "Components/winlayer/NTSecurity.h"
#include "Components/winlayer/NetAdapter.h"
#include "Components/winlayer/NetApi32.h"
#include "Components/winlayer/NtSSPI.h"
#include "Components/winlayer/Windows2000.h"
#include "Components/winlayer/wtsapi32.h"

namespace winlayer {

// Link order of the units that do work at initialization.
void InitializePackage() {
  Windows2000Unit().Initialize();
  NTSecurityUnit().Initialize();
  NetApi32Unit().Initialize();
  AdvApi32Unit().Initialize();
  WtsApi32Unit().Initialize();
  WtsKernel32Unit().Initialize();
  net::MprUnit().Initialize();
  NtSSPIUnit().Initialize();
}

void FinalizePackage() {
  NtSSPIUnit().Finalize();
  net::MprUnit().Finalize();
  WtsKernel32Unit().Finalize();
  WtsApi32Unit().Finalize();
  AdvApi32Unit().Finalize();
  NetApi32Unit().Finalize();
  NTSecurityUnit().Finalize();
  Windows2000Unit().Finalize();
}

}  // namespace winlayer

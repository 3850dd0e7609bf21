// Machine creation, settings, views, links and who may write.
#include <gtest/gtest.h>

#include "Platform/registry/MachineInfo.h"
#include "tools/testsupport/TestSupport.h"

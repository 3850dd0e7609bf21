// .reg text: round trips and refusals.
#include <gtest/gtest.h>

#include "Platform/registry/RegFile.h"
#include "tools/testsupport/TestSupport.h"

// The overview and progress documents, the resource strings and the pages built from them.
#include <gtest/gtest.h>

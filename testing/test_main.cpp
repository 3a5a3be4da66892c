#include <gtest/gtest.h>

#include "testing/child_process.h"

int main(int argc, char** argv) {
  // A test binary re-executed as a child runs only the child entry it was asked for.
  if (int rc = kestrova::testing::RunChildIfRequested(argc, argv); rc >= 0) return rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

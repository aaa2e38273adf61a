// The main of every test program: the tests, then the loop and the pool brought to rest before
// the program's statics (a test's fixtures kept for the whole run, a logger) are destroyed under
// work the loop still had queued.
#include <gtest/gtest.h>

#include "core/loop.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  kavro::loop::Stop();
  return rc;
}

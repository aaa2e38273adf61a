// Where the build put the executables under test: KAVRO_TEST_BIN_DIR, set by the build for
// every test, or the working directory.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace kavro::testutil {

inline std::string TestBinary(std::string_view name) {
  const char* dir = std::getenv("KAVRO_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + std::string(name);
}

}  // namespace kavro::testutil

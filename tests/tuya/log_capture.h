// The process-wide log sent to a temporary file while alive, for tests that read what the
// agent logged.
#pragma once

#include <cstdio>
#include <string>

#include "logger/logger.h"

namespace kavro::tuyatest {

class LogCapture {
 public:
  LogCapture() : prev_(logger::Default()) {
    f_ = std::tmpfile();
    logger::SetDefault(logger::Logger::Text(fileno(f_), logger::Level::Debug));
  }
  ~LogCapture() {
    logger::SetDefault(prev_);
    std::fclose(f_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::fflush(f_);
    std::string out;
    char buf[4096];
    std::rewind(f_);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return out;
  }

 private:
  logger::Logger prev_;
  FILE* f_;
};

}  // namespace kavro::tuyatest

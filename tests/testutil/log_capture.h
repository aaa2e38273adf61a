// Logs a test reads back. LogFile: a logger writing to a temporary file (unlinked at once). Its
// descriptor stays open for the rest of the process, because a task of the code under test may
// still log through it after the test's end. LogCapture: a LogFile that is the process-wide
// logger while it lives. Both write every record: a test of the code that logs counts its
// records, and the logger's own tests check how it holds back bursts.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/text.h"
#include "logger/logger.h"

namespace kavro::testutil {

class LogFile {
 public:
  LogFile() {
    char tmpl[] = "/tmp/kavro-test-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    logger::Bounds every_record;
    every_record.burst_lines = SIZE_MAX;
    log_ = logger::Logger::Text(fd_, logger::Level::Debug, every_record);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const logger::Logger* get() const { return &log_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  // Lines holding every one of needles.
  size_t Count(std::initializer_list<std::string> needles) const {
    size_t n = 0;
    for (const auto& line : text::Split(Text(), '\n')) {
      bool all = !line.empty();
      for (const auto& w : needles) all = all && line.find(w) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

 private:
  int fd_ = -1;
  logger::Logger log_ = logger::Default();
};

class LogCapture : public LogFile {
 public:
  LogCapture() : prev_(logger::Default()) { logger::SetDefault(*get()); }
  ~LogCapture() { logger::SetDefault(prev_); }

 private:
  logger::Logger prev_;
};

}  // namespace kavro::testutil

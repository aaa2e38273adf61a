// Reading nmap's XML report with expat. nmap writes its report to a terminal shared with its
// warnings, so the bytes are first made into a well-formed fragment (see Sanitizer) and parsed
// inside a root element of our own; that makes text outside the report harmless.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::scanner::nmapxml {

struct Address {
  std::string addr, addrtype, vendor;
};
struct Port {
  int64_t portid = 0;
  std::string state;
};
struct Host {
  std::string status;  // the "state" of its "status"
  std::vector<Address> addresses;
  std::vector<std::string> hostnames;
  std::vector<Port> ports;
  bool valid = true;  // false when an attribute did not decode (a non-numeric "portid")
};
struct TaskProgress {
  std::string task, percent, remaining;  // attribute texts as written
};

// Turns terminal output into XML that expat accepts as element content: declarations,
// document type, processing instructions, comments and CDATA are dropped (newlines kept so
// line numbers stay true), a '<' or '&' that cannot start markup is escaped, and control
// characters outside tags are removed. Markup that is malformed inside a tag is left for the
// parser to reject.
class Sanitizer {
 public:
  void Feed(std::string_view in, std::string& out);

 private:
  enum class St { Text, Lt, Tag, Amp, Bang, DropPi, DropComment, DropCdata, DropDecl };
  void step(char c, std::string& out);
  void declByte(unsigned char c);
  St st_ = St::Text;
  char quote_ = 0;
  std::string pend_;  // "&..." or "<!..." while it is classified; a dozen bytes at most
  char prev1_ = 0, prev2_ = 0;
  int depth_ = 0;
};

// Incremental reader. In stream mode every "taskprogress" and every "host" element anywhere
// is reported; in document mode the first element must be "nmaprun", only its "host" children
// are reported, and reading stops after it ends.
class Reader {
 public:
  enum class Mode { Stream, Document };
  struct Handlers {
    std::function<void(const TaskProgress&)> progress;
    std::function<void(const Host&)> host;
  };
  Reader(Mode mode, Handlers handlers, bool collect_ports);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Feeds raw bytes; false once reading has stopped (syntax error, or the document ended).
  bool Feed(std::string_view raw);

  // Document mode outcome: empty when the root element was read whole, else the error text
  // ("EOF", "XML syntax error on line N: ...", "expected element type <nmaprun> but have <x>").
  std::string DocumentError() const;
  // The syntax error that stopped reading, if any.
  const std::string& SyntaxError() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::scanner::nmapxml

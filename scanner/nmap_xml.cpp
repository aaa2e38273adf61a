#include "scanner/nmap_xml.h"

#include <expat.h>

#include <cstring>

#include "core/text.h"

namespace kavro::scanner::nmapxml {

namespace {

// Our own root; the report and whatever surrounds it become its content.
constexpr std::string_view kRootOpen = "<kavro-nmap-stream>";
constexpr size_t kMaxDepth = 256;
// Per host, beyond any real report; keeps one hostile element from growing without bound.
constexpr size_t kMaxHostItems = 1024;
constexpr size_t kMaxPorts = 65536;

bool isNameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80; }
bool isControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }
bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool validXMLChar(uint64_t v) {
  return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
         (v >= 0x10000 && v <= 0x10FFFF);
}

// ref is "&...;".
bool validReference(std::string_view ref) {
  std::string_view body = ref.substr(1, ref.size() - 2);
  if (body == "lt" || body == "gt" || body == "amp" || body == "quot" || body == "apos") return true;
  if (body.size() < 2 || body[0] != '#') return false;
  bool hex = body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  return validXMLChar(v);
}

}  // namespace

void Sanitizer::declByte(unsigned char c) {
  if (c == '[') ++depth_;
  else if (c == ']') --depth_;
  else if (c == '>' && depth_ <= 0) st_ = St::Text;
}

void Sanitizer::Feed(std::string_view in, std::string& out) {
  for (char c : in) step(c, out);
}

void Sanitizer::step(char ch, std::string& out) {
  auto c = static_cast<unsigned char>(ch);
  switch (st_) {
    case St::Text:
      if (c == '<') st_ = St::Lt;
      else if (c == '&') {
        pend_ = "&";
        st_ = St::Amp;
      } else if (!isControl(c)) out += ch;
      return;

    case St::Lt:
      if (isNameStart(c) || c == '/') {
        out += '<';
        out += ch;
        quote_ = 0;
        st_ = St::Tag;
      } else if (c == '?') {
        prev1_ = 0;
        st_ = St::DropPi;
      } else if (c == '!') {
        pend_ = "<!";
        st_ = St::Bang;
      } else {
        out += "&lt;";
        st_ = St::Text;
        step(ch, out);
      }
      return;

    case St::Tag:
      if (isControl(c)) return;
      out += ch;
      if (quote_) {
        if (ch == quote_) quote_ = 0;
      } else if (c == '"' || c == '\'') {
        quote_ = ch;
      } else if (c == '>') {
        st_ = St::Text;
      }
      return;

    case St::Amp:
      if (c == ';') {
        pend_ += ch;
        if (validReference(pend_)) out += pend_;
        else out += "&amp;" + pend_.substr(1);
        st_ = St::Text;
      } else if ((isAlnum(c) || c == '#') && pend_.size() < 12) {
        pend_ += ch;
      } else {
        out += "&amp;" + pend_.substr(1);
        st_ = St::Text;
        step(ch, out);
      }
      return;

    case St::Bang: {
      static constexpr std::string_view kComment = "<!--", kCdata = "<![CDATA[";
      if (c == '\n') out += '\n';
      pend_ += ch;
      prev1_ = prev2_ = 0;
      if (pend_ == kComment) {
        st_ = St::DropComment;
      } else if (pend_ == kCdata) {
        st_ = St::DropCdata;
      } else if (!text::HasPrefix(kComment, pend_) && !text::HasPrefix(kCdata, pend_)) {
        depth_ = 0;
        st_ = St::DropDecl;
        declByte(c);
      }
      return;
    }

    case St::DropPi:
      if (c == '\n') out += '\n';
      if (c == '>' && prev1_ == '?') st_ = St::Text;
      prev1_ = ch;
      return;

    case St::DropComment:
    case St::DropCdata: {
      if (c == '\n') out += '\n';
      char want = st_ == St::DropComment ? '-' : ']';
      if (c == '>' && prev1_ == want && prev2_ == want) st_ = St::Text;
      prev2_ = prev1_;
      prev1_ = ch;
      return;
    }

    case St::DropDecl:
      if (c == '\n') out += '\n';
      declByte(c);
      return;
  }
}

// ---- Reader -------------------------------------------------------------------------------

struct Reader::Impl {
  Mode mode;
  Handlers handlers;
  bool collect_ports;
  XML_Parser parser = nullptr;
  Sanitizer sanitizer;
  std::string buf;
  bool stopped = false;
  std::string syntax_error;
  std::string doc_error;
  bool root_seen = false, root_closed = false;

  std::vector<std::string> stack;  // element names, our own root excluded
  bool in_host = false;
  size_t host_depth = 0;  // stack size with the host on top
  Host host;

  static const char* attr(const XML_Char** atts, const char* name) {
    for (size_t i = 0; atts[i]; i += 2)
      if (std::strcmp(atts[i], name) == 0) return atts[i + 1];
    return "";
  }

  void stop() {
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }

  void start(const char* name, const XML_Char** atts) {
    if (stopped) return;
    if (stack.size() >= kMaxDepth) {
      syntax_error = "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
                     ": elements nested too deeply";
      stop();
      return;
    }
    std::string_view n(name);
    if (mode == Mode::Document && stack.empty()) {
      if (root_seen) {  // a second top-level element after the report: ignored, as is the rest
        stop();
        return;
      }
      root_seen = true;
      if (n != "nmaprun") {
        doc_error = "expected element type <nmaprun> but have <" + std::string(n) + ">";
        stop();
        return;
      }
    }
    stack.emplace_back(n);
    size_t depth = stack.size();

    if (in_host) {
      size_t rel = depth - host_depth;
      const std::string& parent = stack[depth - 2];
      if (rel == 1 && n == "status") {
        host.status = attr(atts, "state");
      } else if (rel == 1 && n == "address") {
        if (host.addresses.size() < kMaxHostItems)
          host.addresses.push_back({attr(atts, "addr"), attr(atts, "addrtype"), attr(atts, "vendor")});
      } else if (rel == 2 && n == "hostname" && parent == "hostnames") {
        if (host.hostnames.size() < kMaxHostItems) host.hostnames.emplace_back(attr(atts, "name"));
      } else if (rel == 2 && n == "port" && parent == "ports" && collect_ports) {
        Port p;
        std::string_view id = text::TrimSpace(attr(atts, "portid"));
        if (!id.empty()) {
          auto v = text::ParseInt(id);
          if (v) p.portid = *v;
          else host.valid = false;
        }
        if (host.ports.size() < kMaxPorts) host.ports.push_back(std::move(p));
      } else if (rel == 3 && n == "state" && parent == "port" && stack[depth - 3] == "ports" && collect_ports) {
        if (!host.ports.empty() && host.ports.size() < kMaxPorts) host.ports.back().state = attr(atts, "state");
      }
      return;
    }

    if (n == "host" && (mode == Mode::Stream || depth == 2)) {
      in_host = true;
      host_depth = depth;
      host = Host{};
    } else if (n == "taskprogress" && mode == Mode::Stream) {
      if (handlers.progress) handlers.progress({attr(atts, "task"), attr(atts, "percent"), attr(atts, "remaining")});
    }
  }

  void end() {
    if (stopped || stack.empty()) return;
    if (in_host && stack.size() == host_depth) {
      in_host = false;
      if (handlers.host) handlers.host(host);
      host = Host{};
    }
    stack.pop_back();
    if (mode == Mode::Document && stack.empty() && root_seen) {
      root_closed = true;
      stop();
    }
  }

  static void onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Impl*>(ud);
    if (self->root_depth_skip) {  // our own wrapper element
      self->root_depth_skip = false;
      return;
    }
    self->start(name, atts);
  }
  static void onEnd(void* ud, const XML_Char*) { static_cast<Impl*>(ud)->end(); }

  bool root_depth_skip = true;
};

Reader::Reader(Mode mode, Handlers handlers, bool collect_ports) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->handlers = std::move(handlers);
  impl_->collect_ports = collect_ports;
  impl_->parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(impl_->parser, impl_.get());
  XML_SetElementHandler(impl_->parser, &Impl::onStart, &Impl::onEnd);
#ifdef KAVRO_EXPAT_HAS_REPARSE_DEFERRAL
  // Newer expat holds back a token until more input arrives; a live report must yield each
  // element as soon as its bytes are here, and the stream's last element never gets "more".
  XML_SetReparseDeferralEnabled(impl_->parser, XML_FALSE);
#endif
  if (XML_Parse(impl_->parser, kRootOpen.data(), static_cast<int>(kRootOpen.size()), XML_FALSE) != XML_STATUS_OK)
    impl_->stopped = true;
}

Reader::~Reader() {
  if (impl_->parser) XML_ParserFree(impl_->parser);
}

bool Reader::Feed(std::string_view raw) {
  Impl& m = *impl_;
  if (m.stopped) return false;
  m.buf.clear();
  m.sanitizer.Feed(raw, m.buf);
  if (m.buf.empty()) return true;
  if (XML_Parse(m.parser, m.buf.data(), static_cast<int>(m.buf.size()), XML_FALSE) != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(m.parser);
    if (code != XML_ERROR_ABORTED && m.syntax_error.empty()) {
      m.syntax_error = "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(m.parser)) + ": " +
                       XML_ErrorString(code);
    }
    m.stopped = true;
  }
  return !m.stopped;
}

std::string Reader::DocumentError() const {
  const Impl& m = *impl_;
  if (m.root_closed) return "";
  if (!m.doc_error.empty()) return m.doc_error;
  if (!m.syntax_error.empty()) return m.syntax_error;
  if (!m.root_seen) return "EOF";
  return "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(m.parser)) + ": unexpected EOF";
}

const std::string& Reader::SyntaxError() const { return impl_->syntax_error; }

}  // namespace kavro::scanner::nmapxml

#include "cmd/kproxy_state.h"

#include <cmath>
#include <limits>
#include <ostream>

#include "core/text.h"

namespace kavro::cmd {

namespace {

// A value as plain text: a string as it is, anything else as its JSON.
std::string plain(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  json::EncodeOptions opts;
  opts.escape_html = false;
  return json::Encode(v, opts);
}

}  // namespace

KproxyCLIState::Verdict KproxyCLIState::Render(const json::Json& data, std::ostream& out) {
  const json::Json* seq = json::Get(data, "sequence");
  const json::Json* session = json::Get(data, "session");
  bool has_session = session && session->is_object();
  if (seq && seq->is_number()) {
    // A number past what the counter holds counts as its largest value.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    double n = std::trunc(seq->get<double>());
    int64_t v = n >= kLimit    ? std::numeric_limits<int64_t>::max()
                : n <= -kLimit ? std::numeric_limits<int64_t>::min()
                               : static_cast<int64_t>(n);
    if (v > rendered_) {
      rendered_ = v;
      if (json_) {
        out << json::Encode(data) << "\n";
      } else {
        if (has_session) {
          auto state = json::GetString(*session, "state").value_or("");
          const json::Json* d = json::Get(*session, "detail");
          std::string detail = d ? plain(*d) : "Sem detalhes";
          if (state != state_ || detail != detail_) {
            out << "[" << state << "] " << detail << "\n";
            state_ = state;
            detail_ = detail;
          }
          auto url = json::GetString(*session, "public_url");
          if (url && !url->empty() && (!url_ || *url_ != *url)) {
            out << "Proxy URL: " << *url << "\n";
            url_ = *url;
          }
        } else if (!(state_ == "idle" && detail_ == "Sem detalhes")) {
          out << "[idle] Sem detalhes\n";
          state_ = "idle";
          detail_ = "Sem detalhes";
          url_.reset();
        }
        std::vector<std::string> logs;
        if (const json::Json* l = json::Get(data, "logs"); l && l->is_array()) {
          for (const auto& e : *l) {
            std::string line(text::TrimSpace(plain(e)));
            if (!line.empty()) logs.push_back(std::move(line));
          }
        }
        if (logs.size() < log_lines_) log_lines_ = 0;
        for (size_t i = log_lines_; i < logs.size(); ++i) out << "  " << logs[i] << "\n";
        log_lines_ = logs.size();
      }
      out.flush();
    }
  }
  if (!has_session) return {true, live_ ? 0 : 1};
  auto state = json::GetString(*session, "state").value_or("");
  if (state == "ready" || state == "starting" || state == "degraded") {
    live_ = true;
    return {false, 0};
  }
  if (state == "failed") return {true, 1};
  if (state == "stopped") return {true, live_ ? 0 : 1};
  return {false, 0};
}

KproxyStreamReader::Outcome KproxyStreamReader::Feed(std::string_view chunk, KproxyCLIState& state,
                                                     std::ostream& out) {
  line_.append(chunk);
  size_t start = 0, nl;
  while ((nl = line_.find('\n', start)) != std::string::npos) {
    std::string_view line(line_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl + 1;
    if (line.size() > kMaxLine) return {.too_long = true};
    if (!text::HasPrefix(line, "data: ")) continue;
    auto decoded = json::Parse(line.substr(6));
    if (!decoded || !decoded->is_object()) continue;
    const json::Json* d = json::Get(*decoded, "data");
    if (!d || !d->is_object()) continue;
    auto v = state.Render(*d, out);
    if (v.over) {
      line_.clear();
      return {.over = true, .status = v.status};
    }
  }
  line_.erase(0, start);
  // What is left can still end as a line at the bound only with its "\r" last.
  if (line_.size() > kMaxLine && !(line_.size() == kMaxLine + 1 && line_.back() == '\r')) return {.too_long = true};
  return {};
}

}  // namespace kavro::cmd

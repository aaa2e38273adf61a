#include "http/handler.h"

#include "core/text.h"

namespace kavro::http {

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(text::ToLower(name));
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace kavro::http

// The API's reply shapes on the handler surface of the HTTP layer: JSON replies, the error
// shape, plain-text errors, and the lenient decoding of JSON request bodies.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "http/handler.h"

namespace kavro::api {

using http::BodyReader;
using http::Handler;
using http::Request;
using http::ResponseStream;
using http::ResponseWriter;

// Content-Type application/json, the status, the JSON encoding (<, > and & escaped) and "\n".
void sendJSON(ResponseWriter& w, int status, const json::OrderedJson& value);
// {"error": {"code": code, "message": message}} through sendJSON.
void sendError(ResponseWriter& w, int status, std::string_view code, std::string_view message);
// Plain-text error: text/plain; charset=utf-8, X-Content-Type-Options: nosniff, no
// Content-Length, body + "\n".
void sendPlainError(ResponseWriter& w, int status, std::string_view body);
// 405 "Method not allowed".
void sendMethodNotAllowed(ResponseWriter& w);

// Decodes a JSON request body into an object leniently, as every endpoint does: an empty body
// or anything other than one JSON object is an error. Field type checks are the caller's
// (see the typed readers below).
Result<json::Json> DecodeBody(const Request& r);

// Typed field readers for request records: a missing key or null leaves def; a value of the
// wrong JSON type is an error ("field NAME: expected TYPE").
Result<std::string> BodyString(const json::Json& body, std::string_view key, std::string def = "");
Result<int64_t> BodyInt(const json::Json& body, std::string_view key, int64_t def = 0);
Result<bool> BodyBool(const json::Json& body, std::string_view key, bool def = false);

}  // namespace kavro::api

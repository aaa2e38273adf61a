#include "failover/state.h"

#include "core/json.h"

namespace kavro::failover {

namespace {

std::string quoted(const std::string& s) { return json::Encode(json::Json(s)); }

template <class T>
Error member(const json::Json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  bool ok = false;
  if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else {
    ok = it->is_number_integer() && !(it->is_number_unsigned() && it->template get<uint64_t>() > INT64_MAX);
  }
  if (!ok) return Error::New(std::string("member \"") + key + "\" has the wrong type");
  *out = it->template get<T>();
  return {};
}

}  // namespace

std::string encodeState(const persistentState& s) {
  std::string out = "{\"last_reboot_ts\":" + std::to_string(s.LastRebootTS) +
                    ",\"conn_restored\":" + (s.ConnRestored ? "true" : "false");
  if (!s.Interfaces.empty()) {
    out += ",\"interfaces\":{";
    bool first = true;
    for (const auto& [name, st] : s.Interfaces) {
      if (!first) out += ",";
      first = false;
      out += quoted(name) + ":{\"online\":" + (st.Online ? "true" : "false") + ",\"since\":" + std::to_string(st.Since);
      if (st.Removed) {
        out += ",\"gateway\":" + quoted(st.Removed->Gateway) + ",\"device\":" + quoted(st.Removed->Device) +
               ",\"metric\":" + std::to_string(st.Removed->Metric);
      }
      out += "}";
    }
    out += "}";
  }
  out += "}";
  return out;
}

Result<persistentState> decodeState(std::string_view data) {
  auto parsed = json::Parse(data, kMaxStateFile);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error::New("not a json object");
  persistentState s;
  if (Error e = member(*parsed, "last_reboot_ts", &s.LastRebootTS)) return e;
  if (Error e = member(*parsed, "conn_restored", &s.ConnRestored)) return e;
  auto it = parsed->find("interfaces");
  if (it == parsed->end() || it->is_null()) return s;
  if (!it->is_object()) return Error::New("member \"interfaces\" has the wrong type");
  for (const auto& [name, v] : it->items()) {
    if (v.is_null()) {
      s.Interfaces[name] = {};
      continue;
    }
    if (!v.is_object()) return Error::New("interface \"" + name + "\" is not a json object");
    persistentIfaceState st;
    RemovedRoute r;
    for (Error e : {member(v, "online", &st.Online), member(v, "since", &st.Since), member(v, "gateway", &r.Gateway),
                    member(v, "device", &r.Device), member(v, "metric", &r.Metric)}) {
      if (e) return e;
    }
    if (!r.Gateway.empty() && !r.Device.empty()) st.Removed = r;
    s.Interfaces[name] = std::move(st);
  }
  return s;
}

}  // namespace kavro::failover

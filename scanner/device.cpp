#include "scanner/scanner.h"

namespace kavro::scanner {

json::OrderedJson Device::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["ip"] = IP;
  j["mac"] = MAC;
  if (!Hostname.empty()) j["hostname"] = Hostname;
  if (!Vendor.empty()) j["vendor"] = Vendor;
  if (!OpenPorts.empty()) j["open_ports"] = OpenPorts;
  if (IsReachable) j["is_reachable"] = *IsReachable;
  if (PingAvgMS) j["ping_avg_ms"] = *PingAvgMS;
  return j;
}

json::OrderedJson PingResult::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["success"] = Success;
  if (AvgMS) j["avg_ms"] = *AvgMS;
  return j;
}

json::OrderedJson PortCheckResult::ToJSON() const {
  auto list = [](const std::vector<int64_t>& v) { return v.empty() ? json::OrderedJson(nullptr) : json::OrderedJson(v); };
  json::OrderedJson j = json::OrderedJson::object();
  j["open"] = list(Open);
  j["filtered"] = list(Filtered);
  j["closed"] = list(Closed);
  return j;
}

}  // namespace kavro::scanner

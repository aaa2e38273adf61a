#include "failover/interfaces.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "failover/config.h"
#include "failover/system.h"
#include "systools/systools.h"

namespace kavro::failover {

void GetDefaultRoutes(const Ctx& ctx, const System& sys, RoutesFn done) {
  sys.ipJSON(ctx, {"route", "show", "default"}, [done = std::move(done)](Result<std::string> out) {
    if (!out) return done(Error::Wrap("ip route show default", out.error()));
    auto parsed = systools::ParseRoutesJSON(*out);
    if (!parsed) return done(Error::Wrap("parse default routes", parsed.error()));
    std::vector<Route> routes;
    for (auto& r : *parsed) routes.push_back(Route{r.gateway, r.dev, r.metric, r.prefsrc, r.protocol});
    done(std::move(routes));
  });
}

void loadSourceIPs(const Ctx& ctx, const System& sys, SourceIPsFn done) {
  sys.ipAddrJSONOutput(ctx, {"show"}, [done = std::move(done)](Result<std::string> out) {
    if (!out) return done(Error::Wrap("ip addr show", out.error()));
    auto links = systools::ParseIpAddrJSON(*out);
    if (!links) return done(Error::Wrap("parse ip addr output", links.error()));
    std::map<std::string, std::string> ips;
    for (const auto& l : *links) {
      for (const auto& a : l.addr_info) {
        if (a.family != "inet" || text::TrimSpace(a.local).empty()) continue;
        ips[l.ifname] = a.local;
        break;
      }
    }
    done(std::move(ips));
  });
}

Result<std::map<std::string, std::string>> parseL3Devices(std::string_view dump) {
  auto ifaces = systools::ParseInterfaceDump(dump);
  if (!ifaces) return Error::Wrap("parse ubus network dump", ifaces.error());
  std::map<std::string, std::string> devices;
  for (const auto& i : *ifaces) {
    std::string l3(text::TrimSpace(i.l3_device));
    if (!i.interface.empty() && !l3.empty()) devices.emplace(i.interface, l3);
  }
  return devices;
}

bool isLowBandwidthProto(std::string_view proto) {
  std::string p = text::ToLower(text::TrimSpace(proto));
  return p == "ncm" || p == "qmi" || p == "mbim" || p == "wwan";
}

namespace {

// What discovery reads from the router before it matches anything.
struct Readings {
  std::string network;  // uci -q show network
  std::vector<Route> routes;
  std::map<std::string, std::string> srcIPs;
  std::map<std::string, std::string> l3;  // empty when ubus did not answer
};

std::vector<WANInterface> matchWANInterfaces(const Readings& in, const Config& cfg,
                                             const std::map<std::string, RemovedRoute>& removed) {
  auto sections = systools::ParseUciShow(in.network);
  const auto& l3 = in.l3;
  const auto* routes = &in.routes;
  const auto* srcIPs = &in.srcIPs;

  std::set<std::string> lowBW;
  for (const auto& lb : cfg.LowBandwidth) {
    std::string name(text::TrimSpace(lb.Interface));
    if (!name.empty()) lowBW.insert(std::move(name));
  }

  std::vector<WANInterface> wans;
  for (const auto& s : sections) {
    if (s.type != "interface") continue;
    auto metricOpt = s.options.find("metric");
    if (metricOpt == s.options.end()) continue;
    auto metric = parseDecimal(metricOpt->second);
    if (!metric) continue;
    std::string name(text::TrimSpace(s.name));
    if (name.empty() || name == "loopback" || name == "lan") continue;

    WANInterface w;
    w.Name = name;
    w.Metric = *metric;
    bool fromUbus = false;
    if (auto d = l3.find(name); d != l3.end()) {
      w.Device = d->second;
      fromUbus = true;
    } else {
      w.Device = firstNonEmpty({s.Option("device"), s.Option("ifname")});
    }
    w.Proto = std::string(text::TrimSpace(s.Option("proto")));
    w.Gateway = std::string(text::TrimSpace(s.Option("gateway")));
    w.DNSServers = dedupeStrings(s.Values("dns"));
    w.LowBandwidth = isLowBandwidthProto(w.Proto) || lowBW.count(name) > 0;
    if (auto ip = srcIPs->find(w.Device); ip != srcIPs->end()) w.SrcIP = ip->second;

    for (const auto& r : *routes) {
      bool devices = w.Device.empty() || r.Device.empty() || w.Device == r.Device;
      bool metrics = r.Metric == 0 || r.Metric == w.Metric;
      bool gateways = w.Gateway.empty() || w.Gateway == r.Gateway;
      if (!devices || !metrics || !gateways) continue;
      w.RoutePresent = true;
      if (w.Gateway.empty()) w.Gateway = r.Gateway;
      if (w.Device.empty()) w.Device = r.Device;
      if (w.SrcIP.empty()) w.SrcIP = r.SrcIP;
      break;
    }

    if (!w.RoutePresent) {
      if (auto m = removed.find(name); m != removed.end()) {
        const RemovedRoute& rr = m->second;
        // A device netifd names now wins over the remembered one; a UCI port does not.
        bool deviceAgrees = !fromUbus || w.Device.empty() || w.Device == rr.Device;
        bool gatewayAgrees = w.Gateway.empty() || w.Gateway == rr.Gateway;
        if (deviceAgrees && gatewayAgrees && !rr.Gateway.empty() && !rr.Device.empty()) {
          w.Gateway = rr.Gateway;
          if (w.Device != rr.Device) {
            w.Device = rr.Device;
            w.SrcIP.clear();
            if (auto ip = srcIPs->find(w.Device); ip != srcIPs->end()) w.SrcIP = ip->second;
          }
        }
      }
    }

    if (w.Device.empty() || w.Gateway.empty()) continue;
    wans.push_back(std::move(w));
  }
  std::stable_sort(wans.begin(), wans.end(), [](const WANInterface& a, const WANInterface& b) {
    if (a.Metric != b.Metric) return a.Metric < b.Metric;
    return a.Name < b.Name;
  });
  return wans;
}

}  // namespace

void DiscoverWANInterfaces(const Ctx& ctx, const Config& cfg, const System& sys,
                           const std::map<std::string, RemovedRoute>& removed, WANsFn done) {
  // The readings run one after the other (each in the callback of the one before), so the
  // table, configuration and remembered routes are copied for the later steps.
  auto in = std::make_shared<Readings>();
  auto finish = [in, cfg, removed, done = std::move(done)](Error e) {
    if (e) return done(std::move(e));
    done(matchWANInterfaces(*in, cfg, removed));
  };
  // netifd knows the device that carries an interface's traffic (the PPP or modem network
  // device, not the port or control node that UCI names); without ubus, UCI decides.
  auto readL3 = [ctx, &sys, in, finish]() {
    if (!sys.ubusDump) return finish({});
    sys.ubusDump(ctx, [in, finish](Result<std::string> dump) {
      if (dump.ok()) {
        if (auto devices = parseL3Devices(*dump); devices.ok()) in->l3 = std::move(*devices);
      }
      finish({});
    });
  };
  auto readAddrs = [ctx, &sys, in, finish, readL3]() {
    loadSourceIPs(ctx, sys, [in, finish, readL3](Result<std::map<std::string, std::string>> ips) {
      if (!ips) return finish(ips.error());
      in->srcIPs = std::move(*ips);
      readL3();
    });
  };
  auto readRoutes = [ctx, &sys, in, finish, readAddrs]() {
    GetDefaultRoutes(ctx, sys, [in, finish, readAddrs](Result<std::vector<Route>> routes) {
      if (!routes) return finish(routes.error());
      in->routes = std::move(*routes);
      readAddrs();
    });
  };
  sys.uciShow(ctx, "network", [in, finish, readRoutes](Result<std::string> network) {
    if (!network) return finish(Error::Wrap("uci show network", network.error()));
    in->network = std::move(*network);
    readRoutes();
  });
}

namespace {

bool sameRoute(const Route& r, const std::string& gateway, const std::string& device, int64_t metric) {
  return r.Gateway == gateway && r.Device == device && r.Metric == metric;
}

std::vector<std::string> defaultRouteArgs(const char* verb, const std::string& gateway, const std::string& device,
                                          int64_t metric) {
  return {"route", verb, "default", "via", gateway, "dev", device, "metric", std::to_string(metric)};
}

}  // namespace

void AddDefaultRoute(const Ctx& ctx, const System& sys, const std::string& gateway, const std::string& device,
                     int64_t metric, std::function<void(Error)> done) {
  GetDefaultRoutes(ctx, sys,
                   [ctx, &sys, gateway, device, metric, done = std::move(done)](Result<std::vector<Route>> routes) {
                     if (!routes) return done(routes.error());
                     for (const auto& r : *routes)
                       if (sameRoute(r, gateway, device, metric)) return done({});
                     sys.runIP(ctx, defaultRouteArgs("add", gateway, device, metric), done);
                   });
}

void RemoveDefaultRoute(const Ctx& ctx, const System& sys, const std::string& gateway, const std::string& device,
                        int64_t metric, RemovedFn done) {
  GetDefaultRoutes(ctx, sys,
                   [ctx, &sys, gateway, device, metric, done = std::move(done)](Result<std::vector<Route>> routes) {
                     if (!routes) return done(routes.error(), false);
                     for (const auto& r : *routes) {
                       if (!sameRoute(r, gateway, device, metric)) continue;
                       return sys.runIP(ctx, defaultRouteArgs("del", gateway, device, metric),
                                        [done](Error e) { done(e, !e); });
                     }
                     done({}, false);
                   });
}

}  // namespace kavro::failover

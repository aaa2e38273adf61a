// The report readers: the streaming host discovery reader and the port check's document reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/scanner.h"

namespace kavro::scanner {
namespace {

struct Collected {
  std::vector<ProgressUpdate> progress;
  std::vector<Device> hosts;
};

// Feeds text in chunks of chunk bytes (1 splits every token across reads).
Collected parse(const std::string& text, size_t chunk = 4096, size_t max_bytes = kMaxReportBytes) {
  Collected c;
  size_t off = 0;
  ByteReader rd = [&](char* buf, size_t n) -> long {
    size_t k = std::min({n, chunk, text.size() - off});
    std::copy_n(text.data() + off, k, buf);
    off += k;
    return static_cast<long>(k);
  };
  Error err = ParseNmapXMLStream(
      rd, [&](const ProgressUpdate& u) { c.progress.push_back(u); }, [&](const Device& d) { c.hosts.push_back(d); },
      max_bytes);
  EXPECT_FALSE(err);
  return c;
}

const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE nmaprun>\n"
    "<?xml-stylesheet href=\"file:///usr/share/nmap/nmap.xsl\" type=\"text/xsl\"?>\n"
    "<!-- Nmap 7.93 scan initiated as: nmap -sn -&#45;stats-every 2s -oX - -&#45; 10.0.0.0/24 -->\n"
    "<nmaprun scanner=\"nmap\" args=\"nmap -sn\" version=\"7.93\">\n";

std::string host(const std::string& inner, const std::string& state = "up") {
  return "<host><status state=\"" + state + "\" reason=\"arp-response\"/>\n" + inner + "</host>\n";
}
std::string addr(const std::string& a, const std::string& type, const std::string& vendor = "") {
  return "<address addr=\"" + a + "\" addrtype=\"" + type + "\"" + (vendor.empty() ? "" : " vendor=\"" + vendor + "\"") +
         "/>\n";
}

TEST(ParseNmapXMLStream, ProgressMessages) {
  struct Case {
    std::string element;
    double pct;
    std::string message;
  } cases[] = {
      {R"(<taskprogress task="Ping Scan" time="1" percent="42.5" remaining="3" etc="9"/>)", 42.5,
       "Ping Scan: About 42.50% done (3 remaining)"},
      {R"(<taskprogress task="Ping Scan" percent="42.5" remaining="0"/>)", 42.5, "Ping Scan: About 42.50% done"},
      {R"(<taskprogress task="ARP Ping Scan" percent="7"/>)", 7, "ARP Ping Scan: About 7.00% done"},
      {R"(<taskprogress task="X" percent="abc" remaining="x1"/>)", 0, "X: About 0.00% done"},
      {R"(<taskprogress task="X" percent="nan" remaining="2"/>)", 0, "X: About 0.00% done (2 remaining)"},
      {R"(<taskprogress task="Parallel DNS &amp; more" percent="99.999"/>)", 99.999,
       "Parallel DNS & more: About 100.00% done"},
  };
  for (const auto& c : cases) {
    auto got = parse(std::string(kHeader) + c.element + "\n</nmaprun>\n");
    ASSERT_EQ(got.progress.size(), 1u) << c.element;
    EXPECT_DOUBLE_EQ(got.progress[0].ProgressPct, c.pct) << c.element;
    EXPECT_EQ(got.progress[0].Message, c.message);
  }
}

TEST(ParseNmapXMLStream, HostRules) {
  struct Case {
    std::string name;
    std::string host;
    std::vector<Device> want;
  } cases[] = {
      {"ipv4 with mac and vendor",
       host(addr("10.0.0.2", "ipv4") + addr("aa:bb:cc:00:11:22", "mac", "Acme") +
            "<hostnames><hostname name=\"nas.lan\" type=\"PTR\"/><hostname name=\"nas\"/></hostnames>\n"),
       {{"10.0.0.2", "AA:BB:CC:00:11:22", "nas.lan", "Acme", {}, {}, {}}}},
      {"down host", host(addr("10.0.0.3", "ipv4"), "down"), {}},
      {"state other than exactly up", host(addr("10.0.0.3", "ipv4"), "Up"), {}},
      {"mac only", host(addr("AA:BB:CC:00:11:22", "mac")), {}},
      {"first ip wins, later mac replaces", host(addr("10.0.0.4", "ipv4") + addr("fe80::1", "ipv6") +
                                                 addr("10.0.0.5", "ipv4") + addr("11:11:11:11:11:11", "mac", "A") +
                                                 addr("22:22:22:22:22:22", "mac")),
       {{"10.0.0.4", "22:22:22:22:22:22", "", "", {}, {}, {}}}},
      {"ipv6 only", host(addr("fd00::5", "ipv6")), {{"fd00::5", "", "", "", {}, {}, {}}}},
      {"no status", "<host>" + addr("10.0.0.6", "ipv4") + "</host>", {}},
  };
  for (const auto& c : cases) {
    auto got = parse(std::string(kHeader) + c.host + "</nmaprun>\n");
    EXPECT_EQ(got.hosts, c.want) << c.name;
  }
}

// Everything a terminal mixes into the report: warnings before, inside and after it, carriage
// returns at line ends, stray '<' and '&', control characters, a second report declaration.
TEST(ParseNmapXMLStream, ToleratesTerminalNoise) {
  std::string report =
      "Starting Nmap 7.93 ( https://nmap.org ) & friends < here\r\n"
      "\x1b[0m\x07WARNING: Unable to find appropriate interface for system route to 10.0.0.1\r\n" +
      std::string(kHeader) +
      "<verbose level=\"0\"/>\r\n"
      "mass_dns: warning: Unable to determine any DNS servers. Reverse DNS is disabled.\r\n"
      "<taskprogress task=\"ARP Ping Scan\" percent=\"50.00\" remaining=\"1\"/>\r\n" +
      host(addr("10.0.0.2", "ipv4") + "Warning: 10.0.0.2 giving up on port because retransmission cap hit (10) <3 & 4\r\n" +
           addr("aa:bb:cc:dd:ee:ff", "mac")) +
      "RTTVAR has grown to over 2.3 seconds, decreasing to 2.0 &bogus; &#0; &#x41;\r\n" +
      host(addr("10.0.0.3", "ipv4")) +
      "</nmaprun>\r\nNmap done: 256 IP addresses\r\n<?xml version=\"1.0\"?>\r\n" + host(addr("10.0.0.4", "ipv4"));
  for (size_t chunk : {size_t(1), size_t(7), size_t(4096)}) {
    auto got = parse(report, chunk);
    ASSERT_EQ(got.progress.size(), 1u) << chunk;
    EXPECT_EQ(got.progress[0].Message, "ARP Ping Scan: About 50.00% done (1 remaining)");
    std::vector<Device> want = {{"10.0.0.2", "AA:BB:CC:DD:EE:FF", "", "", {}, {}, {}},
                                {"10.0.0.3", "", "", "", {}, {}, {}},
                                {"10.0.0.4", "", "", "", {}, {}, {}}};
    EXPECT_EQ(got.hosts, want) << "chunk " << chunk;
  }
}

TEST(ParseNmapXMLStream, EndsAtTruncationErrorsAndBound) {
  std::string two = std::string(kHeader) + host(addr("10.0.0.2", "ipv4")) + host(addr("10.0.0.3", "ipv4"));
  // Truncated inside the second host: the first stands.
  auto truncated = parse(two.substr(0, two.size() - 12));
  ASSERT_EQ(truncated.hosts.size(), 1u);
  EXPECT_EQ(truncated.hosts[0].IP, "10.0.0.2");

  // A malformed tag ends reading: nothing after it is reported.
  auto broken = parse(std::string(kHeader) + host(addr("10.0.0.2", "ipv4")) + "<host <status/>\n" +
                      host(addr("10.0.0.3", "ipv4")));
  ASSERT_EQ(broken.hosts.size(), 1u);
  EXPECT_EQ(broken.hosts[0].IP, "10.0.0.2");

  // The bound: bytes past it are never parsed.
  size_t first_end = std::string(kHeader).size() + host(addr("10.0.0.2", "ipv4")).size();
  auto bounded = parse(two, 4096, first_end);
  ASSERT_EQ(bounded.hosts.size(), 1u);

  // Nesting beyond any report stops reading instead of growing without bound.
  std::string deep = std::string(kHeader);
  for (int i = 0; i < 2000; ++i) deep += "<x>";
  deep += host(addr("10.0.0.9", "ipv4"));
  EXPECT_TRUE(parse(deep).hosts.empty());

  // A read error ends reading without failing.
  ByteReader failing = [](char*, size_t) -> long { return -1; };
  EXPECT_FALSE(ParseNmapXMLStream(failing, nullptr, nullptr));
}

TEST(ParsePortCheckXML, SortsPortsByState) {
  std::string doc = std::string(kHeader) +
                    "<host><status state=\"up\"/>" + addr("10.0.0.2", "ipv4") +
                    "<ports><extraports state=\"closed\" count=\"96\"/>"
                    "<port protocol=\"tcp\" portid=\"22\"><state state=\"open\"/><service name=\"ssh\"/></port>"
                    "<port protocol=\"tcp\" portid=\"25\"><state state=\"filtered\"/></port>"
                    "<port protocol=\"tcp\" portid=\"80\"><state state=\"open\"/></port>"
                    "<port protocol=\"tcp\" portid=\"113\"><state state=\"closed\"/></port>"
                    "<port protocol=\"tcp\" portid=\"161\"><state state=\"open|filtered\"/></port>"
                    "</ports></host>\n"
                    "<host><status state=\"up\"/><ports><port portid=\" 443 \"><state state=\"open\"/></port></ports></host>\n"
                    "<runstats/></nmaprun>\ntrailing text";
  auto r = ParsePortCheckXML(doc);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Open, (std::vector<int64_t>{22, 80, 443}));
  EXPECT_EQ(r->Filtered, (std::vector<int64_t>{25}));
  EXPECT_EQ(r->Closed, (std::vector<int64_t>{113}));
  EXPECT_EQ(json::Encode(r->ToJSON()), R"({"open":[22,80,443],"filtered":[25],"closed":[113]})");

  auto only22 = ParsePortCheckXML(std::string(kHeader) +
                                  "<host><status state=\"up\"/><ports><port portid=\"22\"><state state=\"open\"/></port>"
                                  "</ports></host></nmaprun>");
  ASSERT_TRUE(only22);
  EXPECT_EQ(json::Encode(only22->ToJSON()), R"({"open":[22],"filtered":null,"closed":null})");
}

TEST(ParsePortCheckXML, Errors) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"", "failed to unmarshal nmap xml: EOF"},
      {"Starting Nmap\n", "failed to unmarshal nmap xml: EOF"},
      {std::string(kHeader) + "<host><status state=\"up\"/>",
       "failed to unmarshal nmap xml: XML syntax error on line 6: unexpected EOF"},
      {"<other/>", "failed to unmarshal nmap xml: expected element type <nmaprun> but have <other>"},
      {"<nmaprun><host><ports><port portid=\"x22\"><state state=\"open\"/></port></ports></host></nmaprun>",
       "failed to unmarshal nmap xml: invalid portid"},
      {"<nmaprun>\n<host></hosts></nmaprun>", "failed to unmarshal nmap xml: XML syntax error on line 2: mismatched tag"},
  };
  for (const auto& c : cases) {
    auto r = ParsePortCheckXML(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text(), c.want);
  }
  std::string huge(kMaxPortCheckBytes + 1, ' ');
  EXPECT_FALSE(ParsePortCheckXML(huge));
}

TEST(DeviceJSON, MembersInOrderWithOmissions) {
  Device bare{"10.0.0.2", "", "", "", {}, {}, {}};
  EXPECT_EQ(json::Encode(bare.ToJSON()), R"({"ip":"10.0.0.2","mac":""})");
  Device full{"10.0.0.2", "AA:BB", "h<1>", "V&Co", {22, 80}, false, 0.5};
  EXPECT_EQ(json::Encode(full.ToJSON()),
            R"({"ip":"10.0.0.2","mac":"AA:BB","hostname":"h\u003c1\u003e","vendor":"V\u0026Co","open_ports":[22,80],)"
            R"("is_reachable":false,"ping_avg_ms":0.5})");
}

}  // namespace
}  // namespace kavro::scanner

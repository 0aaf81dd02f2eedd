// The development stand-in for the proxy core: reads the core configuration, serves its
// SOCKS5 and HTTP listeners and routes each connection by its rules. It cannot speak the
// encrypted server protocol, so "proxy" traffic goes out directly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace xray_standin {

// The first line on standard output, as the real core begins with its version.
inline constexpr const char* BANNER = "Xray 0.0.0 (development stand-in) linux";
// The exit status of a core that cannot start, the real core's.
inline constexpr int START_FAILED = 23;

// An IPv4 address is kept in its four leading bytes.
struct Address {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};
};

struct Cidr {
  Address base;
  int prefix = 0;
};

enum class DomainMatch { substring, suffix, full, regex };

struct DomainPattern {
  DomainMatch kind = DomainMatch::substring;
  std::string value;               // lower case
  std::shared_ptr<std::regex> re;  // for DomainMatch::regex
};

struct Rule {
  bool has_domain = false;
  bool has_ip = false;
  bool has_protocol = false;
  std::vector<DomainPattern> domains;
  std::vector<Cidr> ips;
  std::size_t outbound = 0;  // index into Config::outbounds
};

struct Listener {
  std::string listen;
  int port = 0;
  std::string protocol;  // "socks" or "http"
};

struct Outbound {
  std::string protocol;  // "vless", "freedom" or "blackhole"
  std::string tag;
};

struct Config {
  std::string domain_strategy = "AsIs";  // "AsIs", "IPIfNonMatch" or "IPOnDemand"
  std::vector<Rule> rules;
  std::vector<Listener> inbounds;
  std::vector<Outbound> outbounds;
};

// Where a client wants to go: a domain name or an IP address, and a port.
struct Destination {
  std::string domain;  // lower case, empty for an IP destination
  Address ip;
  std::uint16_t port = 0;
};

// document.cpp -------------------------------------------------------------------------

// Reads and checks the configuration; rule data files are looked up in the configuration
// file's directory first, then in exe_dir. Throws std::runtime_error with the reason.
Config load_config(const std::string& path, const std::string& exe_dir);

// Parses rule data ("NAME: ENTRY, ENTRY" lines) into lower-case name -> entries.
// Throws std::runtime_error naming the line of a malformed one.
std::vector<std::pair<std::string, std::vector<std::string>>> parse_rule_data(
    const std::string& text, const std::string& file_name);

// route.cpp ----------------------------------------------------------------------------

bool parse_address(const std::string& text, Address& out);
// "a.b.c.d/n", "x::y/n" or a bare address (full prefix). False when malformed.
bool parse_cidr(const std::string& text, Cidr& out);
bool cidr_contains(const Cidr& cidr, const Address& addr);
// "domain:", "full:", "regexp:", "keyword:" or bare (substring). Throws on a bad regexp.
DomainPattern parse_domain_pattern(const std::string& text);
bool domain_matches(const DomainPattern& pattern, const std::string& domain);

// Makes a destination of a host text: an IP literal or a domain name (lower-cased, one
// trailing dot dropped). False for an empty or unusable name.
bool make_destination(const std::string& host, std::uint16_t port, Destination& out);

// Picks the outbound for a destination by the rules in order, the first outbound when none
// matches. Addresses a domain was resolved to on the way are left in resolved, so that the
// connection can use them.
std::size_t route(const Config& config, const Destination& dest, std::vector<Address>& resolved);

// Resolves a domain name; empty when it does not resolve.
std::vector<Address> resolve(const std::string& domain);

// serve.cpp ----------------------------------------------------------------------------

// Binds every listener (throws std::runtime_error when one cannot be bound) and starts one
// accepting thread per listener. Returns at once.
void start_listeners(const Config& config);

}  // namespace xray_standin

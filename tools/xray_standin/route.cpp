// Addresses, rule matching and the choice of outbound for a connection.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "tools/xray_standin/standin.h"

namespace xray_standin {

namespace {

// Lower-cases byte by byte. Rule values and host names both go through here, so domain_matches can
// compare them without caring about case.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An IPv4-mapped IPv6 address is the IPv4 address for matching purposes.
Address unmap(const Address& a) {
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family != AF_INET6 || std::memcmp(a.bytes.data(), prefix, 12) != 0) return a;
  Address v4;
  v4.family = AF_INET;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

// The kinds of condition are joined by AND, the entries within one kind by OR. A rule with no
// condition at all matches every connection.
bool rule_matches(const Rule& rule, const std::string& domain, const std::vector<Address>& ips) {
  // The stand-in does not look into the traffic, so it never knows a connection's protocol
  // (bittorrent and the like): a protocol condition never holds.
  if (rule.has_protocol) return false;
  if (rule.has_domain) {
    if (domain.empty()) return false;
    if (std::none_of(rule.domains.begin(), rule.domains.end(),
                     [&](const DomainPattern& p) { return domain_matches(p, domain); }))
      return false;
  }
  if (rule.has_ip) {
    // With no addresses this is false, so an IP condition cannot hold for a name that has not been
    // resolved.
    const bool any = std::any_of(ips.begin(), ips.end(), [&](const Address& a) {
      return std::any_of(rule.ips.begin(), rule.ips.end(),
                         [&](const Cidr& c) { return cidr_contains(c, a); });
    });
    if (!any) return false;
  }
  return true;
}

// The order of the rules in the configuration decides: the first match wins. The pointer refers
// into config.rules and is good only while config lives unchanged.
const Rule* first_match(const Config& config, const std::string& domain,
                        const std::vector<Address>& ips) {
  for (const auto& rule : config.rules)
    if (rule_matches(rule, domain, ips)) return &rule;
  return nullptr;
}

}  // namespace

// Accepts literals only and never resolves names. out is written only on success, so a caller's
// value survives a failure.
bool parse_address(const std::string& text, Address& out) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
  } else {
    return false;
  }
  out = a;
  return true;
}

bool parse_cidr(const std::string& text, Cidr& out) {
  const auto slash = text.find('/');
  Cidr c;
  // Without a slash, substr(0, npos) is the whole text, so a bare address takes the same path and
  // then gets the full prefix, 32 or 128.
  if (!parse_address(text.substr(0, slash), c.base)) return false;
  const int max = c.base.family == AF_INET ? 32 : 128;
  if (slash == std::string::npos) {
    c.prefix = max;
  } else {
    const std::string bits = text.substr(slash + 1);
    // At most three digits keeps std::stoi from overflowing; a value such as 999 gets through here
    // and is refused by the comparison with max.
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](unsigned char ch) { return std::isdigit(ch); }))
      return false;
    c.prefix = std::stoi(bits);
    if (c.prefix > max) return false;
  }
  out = c;
  return true;
}

bool cidr_contains(const Cidr& cidr, const Address& addr) {
  const Address a = unmap(addr);
  if (a.family != cidr.base.family) return false;
  const int full = cidr.prefix / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, cidr.base.bytes.begin())) return false;
  const int rest = cidr.prefix % 8;
  // Returning here also keeps bytes[full] in range: a /128 has full = 16, one past the last byte
  // of an IPv6 address.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (cidr.base.bytes[full] & mask);
}

DomainPattern parse_domain_pattern(const std::string& text) {
  DomainPattern p;
  // Changes p only when the prefix fits, so the calls can be chained and the first that fits sets
  // both kind and value.
  auto take = [&](const char* prefix, DomainMatch kind) {
    const std::size_t n = std::strlen(prefix);
    if (text.compare(0, n, prefix) != 0) return false;
    p.kind = kind;
    p.value = text.substr(n);
    return true;
  };
  if (take("regexp:", DomainMatch::regex)) {
    try {
      // The expression is not lower-cased, since that would change its meaning (\D would become
      // \d); the icase flag does the job instead.
      p.re = std::make_shared<std::regex>(p.value, std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error&) {
      throw std::runtime_error("\"" + text + "\" is not a valid regular expression");
    }
    return p;
  }
  if (!take("domain:", DomainMatch::suffix) && !take("full:", DomainMatch::full) &&
      !take("keyword:", DomainMatch::substring)) {
    // Without this check such an entry would be taken as a plain substring and quietly fail to
    // match.
    if (text.rfind("ext:", 0) == 0 || text.rfind("geosite:", 0) == 0)
      throw std::runtime_error("\"" + text + "\" cannot be used here");
    p.kind = DomainMatch::substring;
    p.value = text;
  }
  p.value = lower(p.value);
  if (p.kind == DomainMatch::suffix && !p.value.empty() && p.value[0] == '.') p.value.erase(0, 1);
  // An empty substring would be found in every domain and make the rule match all names.
  if (p.value.empty()) throw std::runtime_error("\"" + text + "\" is an empty domain entry");
  return p;
}

bool domain_matches(const DomainPattern& p, const std::string& domain) {
  switch (p.kind) {
    case DomainMatch::full: return domain == p.value;
    case DomainMatch::suffix:
      return domain == p.value ||
             (domain.size() > p.value.size() &&
              domain.compare(domain.size() - p.value.size(), p.value.size(), p.value) == 0 &&
              domain[domain.size() - p.value.size() - 1] == '.');
    case DomainMatch::substring: return domain.find(p.value) != std::string::npos;
    case DomainMatch::regex: return std::regex_search(domain, *p.re);
  }
  return false;
}

// Sets either ip or domain: an empty domain is how route and open_connection recognise a literal
// address. Names are normalised, so "Example.COM." becomes "example.com".
bool make_destination(const std::string& host, std::uint16_t port, Destination& out) {
  Destination d;
  d.port = port;
  if (parse_address(host, d.ip)) {
    out = d;
    return true;
  }
  std::string name = lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\') return false;
  d.domain = name;
  out = d;
  return true;
}

std::vector<Address> resolve(const std::string& domain) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<Address> out;
  if (getaddrinfo(domain.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Address a;
    if (ai->ai_family == AF_INET) {
      a.family = AF_INET;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.family = AF_INET6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Duplicates would use up the limited number of connection attempts. The resolver's order is
    // kept.
    if (std::none_of(out.begin(), out.end(),
                     [&](const Address& b) { return b.family == a.family && b.bytes == a.bytes; }))
      out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// Returns an index into config.outbounds. Addresses looked up on the way are left in resolved, so
// that open_connection need not resolve the name again.
std::size_t route(const Config& config, const Destination& dest, std::vector<Address>& resolved) {
  std::vector<Address> ips;
  if (dest.domain.empty()) {
    ips.push_back(dest.ip);
  } else if (config.domain_strategy == "IPOnDemand") {
    resolved = resolve(dest.domain);
    ips = resolved;
  }
  if (const Rule* r = first_match(config, dest.domain, ips)) return r->outbound;
  // No rule took the domain as a name: try the rules again on the addresses it has.
  if (!dest.domain.empty() && config.domain_strategy == "IPIfNonMatch") {
    resolved = resolve(dest.domain);
    if (!resolved.empty())
      if (const Rule* r = first_match(config, dest.domain, resolved)) return r->outbound;
  }
  // The first outbound is the default, so the configuration must hold at least one.
  return 0;
}

}  // namespace xray_standin

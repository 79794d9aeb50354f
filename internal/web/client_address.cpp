/*
 * Brings list entries, the connection's peer and forwarded hops into one 16-byte form, so that
 * they can be compared bit by bit. A list is first parsed into networks; clientAddress then starts
 * at the peer and moves left through X-Forwarded-For while the address in hand lies in one of
 * them. It stops at the first address outside them, at text that is no address, or when the hops
 * run out.
 */
#include "web/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

namespace postwach::web {
namespace {

// The 16-byte form of an IPv4 or IPv6 address, IPv4 mapped into IPv6.
std::optional<std::array<std::uint8_t, 16>> parseAddress(std::string_view text,
                                                         bool* v4 = nullptr) {
  // INET6_ADDRSTRLEN counts the closing zero, so valid text is shorter. The copy gives inet_pton
  // the zero-terminated string it needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, s.c_str(), bytes.data() + 12) == 1) {
    bytes[10] = bytes[11] = 0xff;
    if (v4) *v4 = true;
    return bytes;
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) {
    if (v4) *v4 = false;
    return bytes;
  }
  return std::nullopt;
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::string format(const std::array<std::uint8_t, 16>& bytes) {
  char out[INET6_ADDRSTRLEN];
  if (isV4Mapped(bytes)) {
    inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  return out;
}

bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int prefix) {
  int whole = prefix / 8;
  for (int i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  // Returning here also keeps a prefix of 128 from reading a[16], past the end.
  if (prefix % 8 == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - prefix % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

core::Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies trusted;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // A trailing or doubled comma is no error, but an unreadable item fails the whole list.
    if (item.empty()) continue;
    std::string_view address = item.substr(0, item.find('/'));
    bool v4 = false;
    auto bytes = parseAddress(address, &v4);
    if (!bytes) return core::fail("keine IP-Adresse: \"" + std::string(item) + "\"");
    Network network{.bytes = *bytes, .prefix = 128};
    if (address.size() < item.size()) {
      std::string_view bits = item.substr(address.size() + 1);
      int prefix = -1;
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      int most = v4 ? 32 : 128;
      if (ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > most) {
        return core::fail("ungültige Präfixlänge: \"" + std::string(item) + "\"");
      }
      network.prefix = v4 ? prefix + 96 : prefix;
    }
    trusted.networks_.push_back(network);
  }
  return trusted;
}

bool TrustedProxies::contains(std::string_view address) const {
  auto bytes = parseAddress(address);
  if (!bytes) return false;
  for (const Network& n : networks_) {
    if (samePrefix(*bytes, n.bytes, n.prefix)) return true;
  }
  return false;
}

std::string clientAddress(const Request& req, const TrustedProxies& trusted) {
  std::string client = req.peerAddress;
  if (trusted.empty() || !trusted.contains(client)) return client;
  // Every X-Forwarded-For field, joined in order, read from the right.
  std::vector<std::string_view> hops;
  for (const auto& [name, value] : req.headers.fields()) {
    if (name.size() != 15 || !std::equal(name.begin(), name.end(), "x-forwarded-for",
                                         [](char a, char b) { return (a | 0x20) == b; })) {
      continue;
    }
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      hops.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto bytes = parseAddress(*hop);
    if (!bytes) break;  // not an address: the last proxy's word is all there is
    client = format(*bytes);
    // If every hop is trusted, the loop runs out and the left-most one is the answer.
    if (!trusted.contains(client)) break;
  }
  return client;
}

}  // namespace postwach::web

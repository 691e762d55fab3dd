// URLs by the WHATWG URL Standard: the basic parser (special and other
// schemes, file URLs, IPv4 in all its forms, IPv6, domains through UTS #46)
// and the serialiser. The accessors answer what a browser's URL object does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::url {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;  // lower-case, without ':'
  std::string username;
  std::string password;
  // The serialised host (IPv6 with its brackets); nullopt is the null host.
  std::optional<std::string> host;
  HostKind host_kind = HostKind::Empty;
  std::optional<std::uint16_t> port;  // never the scheme's default port
  bool opaque_path = false;
  // Segments; with an opaque path its one element is the whole path.
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The whole URL, as `href`.
  std::string href() const;
  std::string protocol() const;  // "https:"
  std::string hostname() const;  // "" for the null host
  std::string host_and_port() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?…"
  std::string hash() const;    // "" or "#…"
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
  std::string origin() const;
};

// nullopt when the text is not a URL (alone, or relative to `base`).
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The host parser on its own (`not_special` for an opaque host): the
// serialised host, or nullopt for a failure.
std::optional<std::string> parse_host(std::string_view input, bool not_special, HostKind* kind = nullptr);

}  // namespace desktop::url

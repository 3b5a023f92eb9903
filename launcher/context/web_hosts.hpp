#pragma once
// The host names the launcher's pages may reach, as launcher/context/web_hosts.json
// sets them when the program is built. The interface's build reads the same
// file, so the content-security policy, the HTTP bridge's scope and the
// page's own request routing name the same domains.

#include <string_view>

namespace orvalinde_launcher {

struct WebHosts {
  std::string_view web_domain;         // the maker's web domain (site and web API)
  std::string_view web_host;           // the website's host
  std::string_view api_origin;         // scheme and host of the web API
  std::string_view content_domain;     // patch and content hosts are its subdomains
  std::string_view ingest_host;        // error-reporting ingest host
  std::string_view update_manifest_url;
  std::string_view update_public_key;  // base64 of a Minisign public key file
  std::string_view discord;
  std::string_view youtube;
  std::string_view youtube_privacy_embed;
  std::string_view youtube_short_link;
  std::string_view streamable;
  std::string_view paypal;
  std::string_view paymentwall;
};

// The values compiled into this build.
const WebHosts& web_hosts();

}  // namespace orvalinde_launcher

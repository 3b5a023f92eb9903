/*
 * Builds a content-security policy as an ordered list of directives and renders it as header text.
 * base_policy gives the starting list for a set of hosts, add_sources extends it by directive
 * name, and text joins the result. Lookups scan the list in order, so the first directive with a
 * name is the one that counts.
 */
#include "launcher/context/content_security_policy.hpp"

#include <algorithm>

namespace orvalinde_launcher {

const PolicyDirective* ContentSecurityPolicy::find(std::string_view name) const {
  const auto it = std::ranges::find(directives_, name, &PolicyDirective::name);
  // The pointer goes into directives_, so an add_sources call that appends a directive can leave
  // it dangling.
  return it == directives_.end() ? nullptr : &*it;
}

void ContentSecurityPolicy::add_sources(std::string_view name, const std::vector<std::string>& sources) {
  auto it = std::ranges::find(directives_, name, &PolicyDirective::name);
  if (it == directives_.end()) {
    directives_.push_back({std::string(name), {}});
    // push_back may have moved the elements, so the old iterator cannot be used again.
    it = std::prev(directives_.end());
  }
  // Duplicates are kept, and an empty list still leaves a newly added directive behind, with no
  // sources.
  it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

std::string ContentSecurityPolicy::text() const {
  std::string out;
  for (const auto& directive : directives_) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

ContentSecurityPolicy base_policy(const WebHosts& hosts) {
  const auto https = [](std::string_view host) { return "https://" + std::string(host); };
  // A "*." source covers subdomains but not the domain itself, which is why most domains below are
  // listed in both forms.
  const auto every = [](std::string_view domain) { return "https://*." + std::string(domain); };

  std::vector<std::string> frames{"'self'", "http://localhost:*", "http://127.0.0.1:*"};
  for (const auto domain : {hosts.web_domain, hosts.youtube}) {
    frames.push_back(https(domain));
    frames.push_back(every(domain));
  }
  frames.push_back(https("www." + std::string(hosts.youtube_privacy_embed)));
  frames.push_back(every(hosts.youtube_privacy_embed));
  frames.push_back(https(hosts.youtube_short_link));
  for (const auto domain : {hosts.streamable, hosts.paypal, hosts.paymentwall, hosts.discord}) {
    frames.push_back(https(domain));
    frames.push_back(every(domain));
  }

  // script-src starts without any inline allowance; the inline scripts of a page depend on the
  // hashes and nonces added when it is served.
  return ContentSecurityPolicy({
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src",
       {"'self'", "ipc:", "http://ipc.localhost", "http://localhost:*", "ws://localhost:*", "http://127.0.0.1:*",
        "ws://127.0.0.1:*", https(hosts.web_domain), every(hosts.web_domain), every(hosts.content_domain),
        https(hosts.discord), https(hosts.ingest_host)}},
      {"img-src", {"'self'", "asset:", "http://asset.localhost", "data:", "blob:", "https:"}},
      {"font-src", {"'self'", "asset:", "http://asset.localhost", "data:"}},
      {"media-src", {"'self'", "asset:", "http://asset.localhost", "data:", "blob:", "https:"}},
      {"frame-src", frames},
      {"child-src", frames},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
  });
}

}  // namespace orvalinde_launcher

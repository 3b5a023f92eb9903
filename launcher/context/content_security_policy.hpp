#pragma once
// The content-security policy of the launcher's pages: directives in a fixed
// order, each with its sources in order. Kept as a list rather than text so
// that serving a page can add its script hashes and style nonces to the
// right directive.

#include <string>
#include <string_view>
#include <vector>

#include "launcher/context/web_hosts.hpp"

namespace orvalinde_launcher {

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

class ContentSecurityPolicy {
 public:
  ContentSecurityPolicy() = default;
  explicit ContentSecurityPolicy(std::vector<PolicyDirective> directives) : directives_(std::move(directives)) {}

  const std::vector<PolicyDirective>& directives() const { return directives_; }
  // Null when the policy has no such directive.
  const PolicyDirective* find(std::string_view name) const;
  // Appends sources to an existing directive; a missing directive is added last.
  void add_sources(std::string_view name, const std::vector<std::string>& sources);

  // "name source source; name source ..." in directive order.
  std::string text() const;

 private:
  std::vector<PolicyDirective> directives_;
};

// The pages' base policy for the given hosts.
ContentSecurityPolicy base_policy(const WebHosts& hosts);

}  // namespace orvalinde_launcher

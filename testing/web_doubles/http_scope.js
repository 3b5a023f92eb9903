// The launcher's HTTP bridge scope as the launcher stand-in enforces it: the
// same allow list as launcher/context/page_permissions.cpp, checked on the
// WHATWG URL parser's components. The shared case table
// (http_scope_cases.json) keeps both checks in step.
import { readFileSync } from "node:fs";

export const webHosts = JSON.parse(
  readFileSync(new URL("../../launcher/context/web_hosts.json", import.meta.url), "utf8"),
);

// host: lower case, a leading "*." for any subdomain; port: "" default only, "*" any.
const patterns = [
  { protocol: "http:", host: "localhost", port: "" },
  { protocol: "http:", host: "localhost", port: "*" },
  { protocol: "http:", host: "127.0.0.1", port: "" },
  { protocol: "http:", host: "127.0.0.1", port: "*" },
  { protocol: "https:", host: webHosts.maker.web_domain, port: "" },
  { protocol: "https:", host: `*.${webHosts.maker.web_domain}`, port: "" },
  { protocol: "https:", host: `*.${webHosts.maker.content_domain}`, port: "" },
  { protocol: "https:", host: webHosts.third_party.discord, port: "" },
];

function hostMatches(pattern, host) {
  if (!pattern.startsWith("*.")) return host === pattern;
  const suffix = pattern.slice(1);
  return host.length > suffix.length && host.endsWith(suffix);
}

export function scopeAllows(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  // The parser lower-cases hosts and drops a written default port.
  return patterns.some(
    (p) => p.protocol === url.protocol && hostMatches(p.host, url.hostname) && (p.port === "*" || url.port === ""),
  );
}

export function scopeRefusal(address) {
  return `url not allowed on the configured scope: ${address}`;
}

// The interface's own web requests (the agent on loopback, the maker's web
// API and content hosts, Discord's widget) go through the launcher's HTTP
// bridge, which makes them outside the page's cross-origin rules and within
// the launcher's scope. Everything else stays with the page's own fetch.
import type { OrvalindeShell } from "./shell";

export interface RoutedHosts {
  apiHost: string; // host of the web API origin
  webHost: string;
  webDomain: string;
  contentDomain: string;
  discord: string;
}

export function routesThroughBridge(url: URL, hosts: RoutedHosts): boolean {
  if (url.protocol !== "http:" && url.protocol !== "https:") return false;
  const host = url.hostname.toLowerCase();
  const exact = ["localhost", "127.0.0.1", hosts.apiHost, hosts.webHost, hosts.webDomain, hosts.discord];
  if (exact.some((name) => name.toLowerCase() === host)) return true;
  return [hosts.webDomain, hosts.contentDomain].some((domain) => host.endsWith(`.${domain.toLowerCase()}`));
}

type Fetch = typeof fetch;

export function routedFetch(
  shell: OrvalindeShell,
  pageFetch: Fetch | undefined,
  hosts: RoutedHosts,
  baseUrl: string,
): Fetch {
  return (input, init) => {
    let url: URL | null = null;
    try {
      const text = input instanceof Request ? input.url : String(input);
      url = new URL(text, baseUrl);
    } catch {
      url = null;
    }
    if (url && shell.fetch && routesThroughBridge(url, hosts)) {
      return shell.fetch(input instanceof Request ? input : url.href, init);
    }
    if (!pageFetch) return Promise.reject(new TypeError("fetch is unavailable"));
    return pageFetch(input, init);
  };
}

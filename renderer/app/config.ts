// Build settings of the interface: the maker's addresses come from the same
// host table the launcher's policy is built from.
import webHosts from "@web-hosts";
import type { RoutedHosts } from "./shell/request-routing";

const maker = webHosts.maker;

export const WEB_API_BASE = `${maker.api_origin}/api`;
export const WEBSITE_URL = `https://${maker.web_host}/`;
export const SUPPORT_URL = `https://${maker.web_host}/support`;
export const ACCOUNT_URL = `https://${maker.web_host}/account`;
export const TERMS_URL = `https://${maker.web_host}/terms`;
export const PRIVACY_URL = `https://${maker.web_host}/privacy`;
// Where players write for help; a build may name its own.
export const SUPPORT_EMAIL: string = import.meta.env.VITE_ORV_SUPPORT_EMAIL ?? `support@${maker.web_domain}`;
// The maker website's PayPal payment page (web-mode return and the card button).
export const PAYPAL_PAGE_URL = `https://${maker.web_host}/en/shop/payment/paypal`;
// The payment widget's host: the provider's API host.
export const PAYMENTWALL_WIDGET_ORIGIN = `https://api.${webHosts.third_party.paymentwall}`;
export const DISCORD_INVITE_URL = `https://${webHosts.third_party.discord}/invite/orvalinde`;

export const ROUTED_HOSTS: RoutedHosts = {
  apiHost: new URL(maker.api_origin).hostname,
  webHost: maker.web_host,
  webDomain: maker.web_domain,
  contentDomain: maker.content_domain,
  discord: webHosts.third_party.discord,
};

// The error-reporting service's public client key (it only names where
// reports go); a build may set its own.
const reportingKey: string = import.meta.env.VITE_ORV_REPORTING_KEY ?? "5f0c2a9e41d84b7fa36e1c0d9b8a7e21";
export const ERROR_REPORTING_DSN = `https://${reportingKey}@${maker.ingest_host}/1`;

// The community server whose public widget the dashboard shows; a build may
// name its own.
const discordServerId: string = import.meta.env.VITE_ORV_DISCORD_SERVER_ID ?? "1102030405060708090";
export const DISCORD_WIDGET_URL = `https://${webHosts.third_party.discord}/api/guilds/${discordServerId}/widget.json`;

// The payment pages' rules: which gateways are offered, the order summary,
// the Cryptomus choice, the crypto invoices' statuses and countdown, and the
// payment widget's address.
export const GATEWAYS = ["coinbase", "crypto", "cryptomus", "paymentwall", "paymentwall_verify", "paypal", "tbank"] as const;
export type Gateway = (typeof GATEWAYS)[number];

// Gateways only for players who have played.
export const PLAYTIME_GATEWAYS: readonly Gateway[] = ["paypal", "paymentwall", "paymentwall_verify"];

// An offer under another key that stands for a gateway.
const ALIASES: Record<string, Gateway> = { paypal_other: "paypal" };

export interface PriceOption {
  original_price: number;
  mutated_price: number;
  mutated_price_bonus: number;
}

export interface GatewayOffer {
  price_list?: PriceOption[];
  public_key?: string;
}

export type GatewayMap = Record<string, GatewayOffer | null | undefined>;

export interface BonusItem {
  name: string;
  icon?: string;
  big_image?: string;
  minimum_price?: number;
  price_ranges?: { min_price: number }[];
}

export interface PaymentMetadata {
  currency?: string;
  gateway?: GatewayMap;
  bonus_item?: BonusItem | null;
}

export const PAYMENT_METADATA_KEY = "v3/billing/payment/metadata";

export function resolveGatewayKey(map: GatewayMap | undefined, id: Gateway): string | null {
  if (!map) return null;
  if (map[id] !== undefined && map[id] !== null) return id;
  for (const [alias, target] of Object.entries(ALIASES)) {
    if (target === id && map[alias] !== undefined && map[alias] !== null) return alias;
  }
  return null;
}

export function availableGateways(map: GatewayMap | undefined, excluded: readonly Gateway[] = []): Gateway[] {
  if (!map) return [];
  return GATEWAYS.filter((id) => !excluded.includes(id) && resolveGatewayKey(map, id) !== null);
}

export function preferredGateway(map: GatewayMap | undefined, preferred: Gateway, excluded: readonly Gateway[] = []): Gateway {
  if (!map) return preferred;
  const offered = availableGateways(map, excluded);
  return offered.includes(preferred) ? preferred : (offered[0] ?? preferred);
}

export function hasPlayed(user: { [field: string]: unknown } | null | undefined): boolean {
  return Number(user?.totaltime ?? 0) > 0;
}

// The gateways a player may not use: TBank outside Russian, the playtime
// ones before any playtime.
export function excludedGateways(language: string, played: boolean): Gateway[] {
  return [...(language === "ru" ? [] : (["tbank"] as Gateway[])), ...(played ? [] : PLAYTIME_GATEWAYS)];
}

export function priceList(metadata: PaymentMetadata | undefined, key: string): PriceOption[] {
  const list = metadata?.gateway?.[key]?.price_list;
  return Array.isArray(list) ? list : [];
}

export function selectedOption(list: readonly PriceOption[], selected: string): PriceOption | undefined {
  return list.find((option) => String(option.original_price) === selected);
}

export interface Summary {
  total: number;
  balance: number;
  after: number;
  price: number;
  bonus: number;
}

export function summarize(option: PriceOption, qp: unknown): Summary {
  const total = option.mutated_price + option.mutated_price_bonus;
  const balance = Number(qp ?? 0) || 0;
  return { total, balance, after: balance + total, price: option.original_price, bonus: option.mutated_price_bonus };
}

export function bonusMinimum(item: BonusItem): number {
  return item.minimum_price ?? item.price_ranges?.[0]?.min_price ?? 0;
}

// The limited-event banner's text key, or null without an event.
export function limitedEventKey(event: number): string | null {
  if (event < 2) return null;
  return event <= 4 ? `payment.limited_event.type.${event}` : "payment.limited_event.type.default";
}

export type CryptomusOffer = Record<string, string[]>;

// The currency and network actually sent: the chosen ones when the offer
// lists them, else the first ones; null when there is nothing to send.
export function normalizeCryptomus(
  offer: CryptomusOffer | undefined,
  chosen: { currency: string; network: string },
): { currency: string; network: string } | null {
  if (!offer) return null;
  const keys = Object.keys(offer);
  const currency = (offer[chosen.currency]?.length ?? 0) > 0 ? chosen.currency : keys[0];
  if (currency === undefined) return null;
  const networks = offer[currency] ?? [];
  const network = networks.includes(chosen.network) ? chosen.network : networks[0];
  if (network === undefined) return null;
  return { currency, network };
}

export interface CryptoMethod {
  id: string | number;
  label: string;
  network_warning?: string;
}

export interface CryptoInvoice {
  id: string | number;
  label: string;
  status: string;
  crypto: string;
  crypto_amount?: string | number | null;
  fiat_amount: string | number;
  fiat_currency: string;
  payment_address?: string | null;
  expires_at?: string | null;
  qr_code?: string | null;
}

export const finalStatus = (status: string) => ["PAID", "OVERPAID", "EXPIRED"].includes(status);
export const paidStatus = (status: string) => status === "PAID" || status === "OVERPAID";

export function statusStyle(status: string): string {
  if (paidStatus(status)) return "bg-emerald-500/20 text-emerald-300";
  if (status === "PARTIAL" || status === "UNCONFIRMED") return "bg-amber-500/20 text-amber-300";
  if (status === "EXPIRED") return "bg-red-500/20 text-red-300";
  return "bg-sky-500/20 text-sky-300";
}

// Remaining time as "1d 1h 1m 1s", from the first part above zero.
export function countdown(seconds: number): string {
  const left = Math.max(0, Math.floor(seconds));
  const parts: [number, string][] = [
    [Math.floor(left / 86400), "d"],
    [Math.floor((left % 86400) / 3600), "h"],
    [Math.floor((left % 3600) / 60), "m"],
    [left % 60, "s"],
  ];
  const first = parts.findIndex(([value]) => value > 0);
  return parts
    .slice(first === -1 ? 3 : first)
    .map(([value, unit]) => `${value}${unit}`)
    .join(" ");
}

// Expiry times are UTC, with or without a zone.
export function expiryDate(expiresAt: string): Date {
  return new Date(/[zZ]|[+-]\d\d:?\d\d$/.test(expiresAt) ? expiresAt : `${expiresAt}Z`);
}

export function secondsUntil(expiresAt: string, now: number): number {
  const at = expiryDate(expiresAt).getTime();
  return Number.isFinite(at) ? Math.max(0, (at - now) / 1000) : 0;
}

export function paymentwallAddress(
  origin: string,
  publicKey: string,
  user: { [field: string]: unknown },
): string {
  const joined = Date.parse(String(user.joindate ?? ""));
  const params = new URLSearchParams({
    key: publicKey,
    uid: String(user.id ?? ""),
    widget: "pw_1",
    email: String(user.email ?? ""),
    "history[registration_date]": Number.isFinite(joined) ? String(Math.floor(joined / 1000)) : "",
  });
  return `${origin}/api/ps/?${params.toString()}`;
}

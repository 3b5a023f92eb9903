import { describe, expect, it } from "vitest";
import {
  availableGateways,
  countdown,
  excludedGateways,
  limitedEventKey,
  normalizeCryptomus,
  paymentwallAddress,
  preferredGateway,
  resolveGatewayKey,
  secondsUntil,
  summarize,
  type Gateway,
  type GatewayMap,
} from "./gateways";

const offer = { price_list: [] };

describe("gateway availability", () => {
  const all: GatewayMap = { tbank: offer, paypal: offer, coinbase: offer, crypto: null, paymentwall: offer };
  it.each<[GatewayMap | undefined, Gateway[], Gateway[]]>([
    [all, [], ["coinbase", "paymentwall", "paypal", "tbank"]],
    [all, ["tbank", "paypal"], ["coinbase", "paymentwall"]],
    [{ paypal_other: offer }, [], ["paypal"]],
    [{ paypal_other: null }, [], []],
    [undefined, [], []],
  ])("available in %j without %j", (map, excluded, list) => expect(availableGateways(map, excluded)).toEqual(list));

  it.each<[GatewayMap | undefined, Gateway, Gateway[], Gateway]>([
    [undefined, "paypal", [], "paypal"],
    [{ paypal_other: offer, coinbase: offer }, "paypal", [], "paypal"],
    [{ paypal: offer, coinbase: offer }, "paypal", ["paypal"], "coinbase"],
    [{ crypto: offer, tbank: offer }, "coinbase", ["tbank"], "crypto"],
    [{ tbank: offer }, "coinbase", ["tbank"], "coinbase"],
  ])("preferred in %j for %s without %j", (map, preferred, excluded, chosen) =>
    expect(preferredGateway(map, preferred, excluded)).toBe(chosen),
  );

  it("takes PayPal's prices from paypal_other only when paypal itself is absent", () => {
    expect(resolveGatewayKey({ paypal_other: offer }, "paypal")).toBe("paypal_other");
    expect(resolveGatewayKey({ paypal: offer, paypal_other: offer }, "paypal")).toBe("paypal");
    expect(resolveGatewayKey({ paypal_other: offer }, "coinbase")).toBeNull();
  });

  it.each<[string, boolean, Gateway[]]>([
    ["en", true, ["tbank"]],
    ["ru", true, []],
    ["en", false, ["tbank", "paypal", "paymentwall", "paymentwall_verify"]],
  ])("excluded in %s with playtime %s", (language, played, excluded) =>
    expect(excludedGateways(language, played)).toEqual(excluded),
  );
});

describe("order summary", () => {
  it("adds the bonus and the balance", () => {
    expect(summarize({ original_price: 15, mutated_price: 1500, mutated_price_bonus: 300 }, 100)).toEqual({
      total: 1800,
      balance: 100,
      after: 1900,
      price: 15,
      bonus: 300,
    });
    expect(summarize({ original_price: 5, mutated_price: 500, mutated_price_bonus: 0 }, undefined).after).toBe(500);
  });

  it.each<[number, string | null]>([
    [0, null],
    [1, null],
    [2, "payment.limited_event.type.2"],
    [4, "payment.limited_event.type.4"],
    [7, "payment.limited_event.type.default"],
  ])("limited event %i reads %j", (event, key) => expect(limitedEventKey(event)).toBe(key));
});

describe("crypto invoices", () => {
  it.each<[number, string]>([
    [90061, "1d 1h 1m 1s"],
    [3600, "1h 0m 0s"],
    [59, "59s"],
    [0, "0s"],
    [-30, "0s"],
  ])("%i seconds read %s", (seconds, text) => expect(countdown(seconds)).toBe(text));

  it("reads expiry times as UTC and never goes below zero", () => {
    const now = Date.parse("2026-12-17T10:00:00Z");
    expect(secondsUntil("2026-12-17 10:01:00", now)).toBe(60);
    expect(secondsUntil("2026-12-17T09:00:00Z", now)).toBe(0);
  });
});

describe("Cryptomus choice", () => {
  const offer = { USDT: ["TRC20", "ERC20"], BTC: ["BTC"] };
  it.each<[Record<string, string[]> | undefined, { currency: string; network: string }, unknown]>([
    [offer, { currency: "", network: "" }, { currency: "USDT", network: "TRC20" }],
    [offer, { currency: "USDT", network: "ERC20" }, { currency: "USDT", network: "ERC20" }],
    [offer, { currency: "BTC", network: "TRC20" }, { currency: "BTC", network: "BTC" }],
    [offer, { currency: "DOGE", network: "x" }, { currency: "USDT", network: "TRC20" }],
    [{ LTC: [], BTC: ["BTC"] }, { currency: "", network: "" }, null],
    [{ LTC: [], BTC: ["BTC"] }, { currency: "BTC", network: "" }, { currency: "BTC", network: "BTC" }],
    [{}, { currency: "", network: "" }, null],
    [undefined, { currency: "", network: "" }, null],
  ])("offer %j with %j sends %j", (given, chosen, sent) => expect(normalizeCryptomus(given, chosen)).toEqual(sent));
});

describe("payment widget", () => {
  it("carries the key, the player and the registration date in Unix seconds", () => {
    const address = new URL(
      paymentwallAddress("https://api.pw.test", "pk_1", { id: 42, email: "a@b.test", joindate: "2020-01-02T00:00:00Z" }),
    );
    expect(address.pathname).toBe("/api/ps/");
    expect(Object.fromEntries(address.searchParams)).toEqual({
      key: "pk_1",
      uid: "42",
      widget: "pw_1",
      email: "a@b.test",
      "history[registration_date]": "1577923200",
    });
  });
});

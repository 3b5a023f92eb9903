// The payment pages in chromium: PayPal through the launcher's loopback
// checkout (stand-in events), the gateway choice by playtime and language,
// a hand-over to Coinbase, a crypto invoice followed to its end, and the
// payment widget's frame at its echo page.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startPaymentWidgetEcho, type PaymentWidgetEcho } from "../../../testing/web_doubles/index.js";
import { screenshot } from "./support";
import { pathOf, poll, startWebsite, visit, type Visit, type Website } from "./website";

let site: Website;
let echo: PaymentWidgetEcho;
let current: Visit | undefined;

const prices = [
  { original_price: 5, mutated_price: 500, mutated_price_bonus: 0 },
  { original_price: 15, mutated_price: 1500, mutated_price_bonus: 300 },
];
const player = (totaltime: number) => ({
  id: 42,
  username: "player-one",
  email: "player@orvalinde.example",
  joindate: "2020-01-02T00:00:00Z",
  totaltime,
  qp: 100,
  permissions: [],
  roles: [],
});

beforeAll(async () => {
  echo = await startPaymentWidgetEcho();
  site = await startWebsite([echo.resolverRule]);
  site.webApi.state.paymentMetadata = {
    currency: "USD",
    gateway: {
      coinbase: { price_list: prices },
      crypto: { price_list: prices },
      paypal: { price_list: prices },
      paymentwall: { price_list: [], public_key: "pk_test_1" },
      tbank: { price_list: prices },
    },
  };
  site.webApi.state.shopMetadata = { limited_event: 3 };
});

afterEach(async () => {
  await current?.context.close();
  current = undefined;
});

afterAll(async () => {
  await Promise.all([site?.stop(), echo?.stop()]);
});

const posts = (path: string) => site.webApi.requestsTo(`/api/${path}`, "POST").map((r) => r.json);

describe("PayPal in the launcher", () => {
  it("creates the order for the attempt, captures on approval, and keeps a failed capture for a retry", async () => {
    site.webApi.state.user = player(3600);
    let attempts = 0;
    const answers = {
      paypal_prepare_checkout: () => {
        attempts += 1;
        return {
          attemptId: `attempt-${attempts}`,
          returnUrl: `http://127.0.0.1:9/return/${attempts}`,
          cancelUrl: `http://127.0.0.1:9/cancel/${attempts}`,
        };
      },
    };
    current = await visit(site, "/shop/payment", { answers });
    const { page, stand } = current;
    await poll(() => pathOf(page)).toBe("/shop/payment/paypal");
    await poll(() => page.getByTestId("summary-total").textContent()).toBe("1800 QP");
    expect(await page.getByTestId("summary-balance").textContent()).toBe("1001900");
    expect(await page.getByTestId("limited-event").textContent()).toContain("Tripled QP");
    expect(await page.getByTestId("gateway-links").textContent()).not.toContain("TBank");
    await screenshot(page, "payment-paypal");

    const pay = page.getByRole("button", { name: "Pay $15 with PayPal" });
    const dialog = page.getByTestId("payment-dialog");
    const aborted = () => stand.callsOf("paypal_abort_checkout").map((c) => c.args?.attemptId);
    const round = async (order: string, captures: (string | number)[]) => {
      site.webApi.state.paypalOrder = { id: order, link: `https://www.paypal.com/checkoutnow?token=${order}` };
      site.webApi.state.captureAnswers = captures;
      await pay.click();
      await poll(() => dialog.getAttribute("data-state-name")).toBe("next-window");
      return `attempt-${attempts}`;
    };

    // Approved: the order of this attempt is captured.
    let attempt = await round("ORDER-1", ["COMPLETED"]);
    expect(posts("v3/billing/paypal")).toEqual([
      { type: 1, price: 15, return_url: "http://127.0.0.1:9/return/1", cancel_url: "http://127.0.0.1:9/cancel/1" },
    ]);
    expect(stand.callsOf("open_external").map((c) => c.args?.targetUrl)).toEqual([
      "https://www.paypal.com/checkoutnow?token=ORDER-1",
    ]);
    expect(await dialog.getByRole("button", { name: "Close" }).count()).toBe(0);
    await stand.emit("paypal:checkout", { kind: "approved", attemptId: "attempt-other", orderId: "ORDER-1" });
    await stand.emit("paypal:checkout", { kind: "approved", attemptId: attempt, orderId: "ORDER-1" });
    await poll(() => dialog.textContent()).toContain("Your payment has been completed successfully!");
    expect(posts("v3/billing/paypal/capture")).toEqual([{ order_id: "ORDER-1" }]);
    await poll(aborted).toEqual(["attempt-1"]);
    await dialog.getByRole("button", { name: "Continue" }).click();

    // A failed capture keeps the order; the retry captures the same one.
    attempt = await round("ORDER-2", [502, "COMPLETED"]);
    await stand.emit("paypal:checkout", { kind: "approved", attemptId: attempt, orderId: "ORDER-2" });
    await poll(() => dialog.getAttribute("data-state-name")).toBe("failed");
    expect(await page.getByTestId("toast").textContent()).toContain("Payment not confirmed (order ORDER-2)");
    await screenshot(page, "payment-paypal-capture-failed");
    await dialog.getByRole("button", { name: "Try again" }).click();
    await poll(() => dialog.textContent()).toContain("Your payment has been completed successfully!");
    expect(posts("v3/billing/paypal/capture").slice(1)).toEqual([{ order_id: "ORDER-2" }, { order_id: "ORDER-2" }]);
    await dialog.getByRole("button", { name: "Continue" }).click();

    // Declined and pending answers end the checkout with their notices.
    for (const [status, text] of [
      ["DECLINED", "Your payment has been declined by PayPal."],
      ["PENDING", "Your payment is pending. Once PayPal clears it, we will credit you with the QP."],
    ]) {
      attempt = await round(`ORDER-${status}`, [status]);
      await stand.emit("paypal:checkout", { kind: "approved", attemptId: attempt, orderId: `ORDER-${status}` });
      await poll(() => page.getByTestId("toast").textContent()).toContain(text);
      await poll(() => dialog.count()).toBe(0);
    }

    // Approval of another order drops the checkout without a capture.
    const captures = posts("v3/billing/paypal/capture").length;
    attempt = await round("ORDER-5", ["COMPLETED"]);
    await stand.emit("paypal:checkout", { kind: "approved", attemptId: attempt, orderId: "ORDER-ELSE" });
    await poll(() => dialog.count()).toBe(0);
    expect(posts("v3/billing/paypal/capture")).toHaveLength(captures);
    await poll(aborted).toContain(attempt);

    // Leaving the page gives a pending checkout up.
    attempt = await round("ORDER-6", ["COMPLETED"]);
    expect(aborted()).not.toContain(attempt);
    await page.evaluate(() => {
      history.pushState(null, "", "/support");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await poll(aborted).toContain(attempt);
  });
});

describe("gateway choice and hand-overs", () => {
  it("sends a player without playtime to Coinbase, keeps PayPal and TBank away, and hands over to Coinbase", async () => {
    site.webApi.state.user = player(0);
    current = await visit(site, "/shop/payment/paypal");
    const { page, stand } = current;
    await poll(() => pathOf(page)).toBe("/shop/payment/coinbase");
    await page.evaluate(() => {
      history.pushState(null, "", "/shop/payment/tbank");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await poll(() => pathOf(page)).toBe("/shop/payment/coinbase");
    await page.getByRole("button", { name: "Pay $15 with Coinbase" }).click();
    await poll(() => stand.callsOf("open_external").map((c) => c.args?.targetUrl)).toEqual([
      "https://commerce.coinbase.com/charges/C1",
    ]);
    expect(posts("v3/billing/coinbase").at(-1)).toEqual({ price: 15 });
    await poll(() => page.getByTestId("payment-dialog").textContent()).toContain(
      "Continue in the next window to complete your payment.",
    );
  });

  it("lists TBank in Russian", async () => {
    site.webApi.state.user = player(0);
    current = await visit(site, "/shop/payment/tbank", { settings: { launcherLanguage: "ru" } });
    await current.page.getByTestId("tbank-page").waitFor();
    expect(await current.page.getByTestId("gateway-links").textContent()).toContain("TBank");
  });

  it("follows a crypto invoice every 5 s until it is paid, then stops", async () => {
    site.webApi.state.user = player(0);
    site.webApi.state.cryptoMethods = [{ id: "btc", label: "Bitcoin (BTC)", network_warning: "Send BTC only." }];
    site.webApi.state.invoiceStatuses = { "inv-1": ["UNPAID", "UNPAID", "PAID"] };
    current = await visit(site, "/shop/payment/crypto", { clock: true });
    const { page } = current;
    await page.getByRole("button", { name: "Create Crypto Invoice" }).click();
    // The click returns once it is dispatched; the order's request follows.
    await poll(() => posts("v3/billing/crypto").at(-1)).toEqual({ crypto: "btc", price: 15 });
    const message = page.getByTestId("invoice-message");
    await poll(() => message.textContent()).toBe("Waiting for payment.");
    const reads = () => site.webApi.requestsTo("/api/v3/billing/crypto/inv-1", "GET").length;
    await poll(reads).toBe(1);
    await page.clock.runFor(5_000);
    await poll(reads).toBe(2);
    await poll(() => message.textContent()).toBe("Payment complete. QP will appear shortly.");
    await screenshot(page, "payment-crypto-paid");
    await page.clock.runFor(15_000);
    // The list goes on reloading; the paid invoice does not.
    await poll(() => site.webApi.requestsTo("/api/v3/billing/crypto", "GET").length).toBeGreaterThan(2);
    expect(reads()).toBe(2);
  });

  it("embeds the payment widget 600 pixels high with the player's details in its address", async () => {
    site.webApi.state.user = player(3600);
    current = await visit(site, "/shop/payment/paymentwall", { ignoreHTTPSErrors: true });
    const { page } = current;
    const frame = page.locator('iframe[title="Paymentwall"]');
    await frame.waitFor();
    expect(await frame.evaluate((element) => element.getBoundingClientRect().height)).toBe(600);
    const query = await page.frameLocator('iframe[title="Paymentwall"]').locator("#query").textContent();
    expect(JSON.parse(query ?? "{}")).toEqual({
      key: "pk_test_1",
      uid: "42",
      widget: "pw_1",
      email: "player@orvalinde.example",
      "history[registration_date]": "1577923200",
    });
  });
});

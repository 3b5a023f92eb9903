// The maker's web API on 127.0.0.1 over HTTPS: the user record and the
// registry token for accepted access tokens, with switches for the failures
// the interface must survive, and the website pages' documents kept in
// `state`. Every request's method, path, query, headers and body are
// recorded; `script` answers a "METHOD /api/..." route in place of the
// double (error bodies, sequences).
import { createServer } from "node:https";
import { makeCertificates } from "./tls.js";
import { webHosts } from "./http_scope.js";

export const apiHost = new URL(webHosts.maker.api_origin).hostname;

// `options.accepts(token)`, when given, also accepts the access tokens it
// approves (a sign-in double's fresh tokens, which no test knows ahead);
// `options.onAnswered(record)` hears of each request once it was answered
// (the record then has `answered`, the status or "aborted", and `ms`).
export async function startWebApiDouble(options = {}) {
  const tls = makeCertificates([apiHost]);
  const accepted = new Set();
  const seen401 = new Set();
  const requests = [];
  const state = {
    user: { username: "player-one", email: "player@orvalinde.example", permissions: [], roles: [] },
    // null | "401-once" | "403" | "500" | "503" | "413" | "silent"
    userFault: null,
    retryAfter: null,
    announcements: [],
    discord: { launcher: true, show_online_numbers: true },
    // Text answered to POST v3/auth/game/token; null refuses it with 500.
    gameToken: "game-token-1",
    articles: [],
    // Article list pages hold this many articles.
    articlesPerPage: 10,
    // The changelog's data: an object of groups, or a list of such objects.
    changelog: {},
    changelogLastPage: 1,
    realms: [],
    characters: { active_characters: [], deleted_characters: [] },
    shopMetadata: {},
    // When true, POST v3/user/clear-account-data-cache answers 500.
    accountCacheFault: false,
    paymentMetadata: { currency: "USD", gateway: {} },
    paypalOrder: { id: "ORDER-1", link: "https://www.paypal.com/checkoutnow?token=ORDER-1" },
    // Each capture takes the next entry: a status text, or a number for a
    // failed answer with that HTTP status; the last entry stays.
    captureAnswers: ["COMPLETED"],
    coinbaseUrl: "https://commerce.coinbase.com/charges/C1",
    tbankUrl: "https://securepay.tinkoff.ru/new/T1",
    cryptomus: {},
    cryptomusUrl: "https://pay.cryptomus.com/pay/M1",
    cryptoMethods: [],
    cryptoInvoices: [],
    // Invoice id → statuses its GETs answer in turn; the last one stays.
    invoiceStatuses: {},
    bugReports: [],
    bugComments: [],
    bugStats: { reported_7d: 0, resolved_7d: 0, reported: 0, resolved: 0 },
  };
  const script = new Map();

  const server = createServer({ key: tls.key, cert: tls.cert }, (request, response) => {
    const url = new URL(request.url, "https://x");
    const path = url.pathname;
    const query = url.searchParams;
    const record = { method: request.method, path, query: url.search.slice(1), headers: { ...request.headers } };
    requests.push(record);
    // The answer's status once sent, or "aborted" when the connection went first.
    const arrived = Date.now();
    const answered = (status) => {
      record.answered = status;
      record.ms = Date.now() - arrived;
      options.onAnswered?.(record);
    };
    response.on("finish", () => answered(response.statusCode));
    response.on("close", () => record.answered === undefined && answered("aborted"));
    const reply = (status, body, headers = {}) => {
      response.writeHead(status, { "content-type": "application/json", ...headers });
      response.end(body === undefined ? "" : JSON.stringify(body));
    };
    const match = /^bearer +(.*)$/i.exec(request.headers.authorization ?? "");
    const token = match ? match[1] : null;
    const signedIn = token !== null && (accepted.has(token) || options.accepts?.(token) === true);
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    const answer = async () => {
      record.body = Buffer.concat(chunks).toString("utf8");
      let json;
      try {
        json = record.body ? JSON.parse(record.body) : undefined;
      } catch {
        json = undefined;
      }
      record.json = json;
      const scripted = script.get(`${request.method} ${path}`);
      if (scripted) {
        const answer = await scripted({ method: request.method, path, query, json, signedIn });
        if (answer) return reply(answer.status ?? 200, answer.body, answer.headers);
      }
      const website = websiteRoute(state, request.method, path, query, json) ?? billingRoute(state, request.method, path, json) ?? bugTrackerRoute(state, request.method, path, query, json);
      if (website?.text !== undefined) {
        response.writeHead(website.status ?? 200, { "content-type": "text/plain" });
        return response.end(website.text);
      }
      if (website) return reply(website.status ?? 200, website.body);
      if (path === "/api/v3/user") {
        const fault = state.userFault;
        if (fault === "silent") return request.socket.destroy();
        // The account is refused once it is known.
        if (fault === "403" && signedIn) return reply(403, { message: "This account may not use the launcher." });
        if (fault === "500") return reply(500, { message: "down" });
        if (fault === "413") return reply(413, { message: "too large" });
        if (fault === "503")
          return reply(503, { message: "busy" }, state.retryAfter ? { "retry-after": state.retryAfter } : {});
        if (fault === "401-once" && token && !seen401.has(token)) {
          seen401.add(token);
          return reply(401, { message: "Unauthenticated." });
        }
        return signedIn ? reply(200, state.user) : reply(401, { message: "Unauthenticated." });
      }
      if (path === "/api/v3/registry/auth/token") {
        return signedIn
          ? reply(200, { registry_token: `registry-for-${token}` })
          : reply(401, { message: "Unauthenticated." });
      }
      if (path === "/api/v3/content/launcher/announcements") return reply(200, { data: state.announcements });
      if (path === "/api/v3/discord/metadata") return reply(200, state.discord);
      if (path === "/api/v3/auth/game/token" && request.method === "POST") {
        if (!signedIn) return reply(401, { message: "Unauthenticated." });
        if (state.gameToken === null) return reply(500, { message: "down" });
        response.writeHead(200, { "content-type": "text/plain" });
        return response.end(state.gameToken);
      }
      if (path === "/api/v3/user/clear-account-data-cache" && request.method === "POST") {
        if (!signedIn) return reply(401, { message: "Unauthenticated." });
        return state.accountCacheFault ? reply(500, { message: "down" }) : reply(200, { success: true });
      }
      reply(404, { message: "no such route" });
    };
    // A fault in a route answers 500 rather than leaving the page waiting.
    request.on("end", () =>
      answer().catch((error) => {
        console.error("[web-api double]", request.method, path, error);
        if (!response.headersSent) reply(500, { message: String(error?.message ?? error) });
        else response.end();
      }),
    );
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    host: apiHost,
    port,
    ca: tls.ca,
    state,
    script,
    requests,
    accept: (token) => accepted.add(token),
    reject: (token) => accepted.delete(token),
    requestsTo: (path, method) => requests.filter((r) => r.path === path && (!method || r.method === method)),
    async stop() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

function paged(list, page, perPage) {
  const last = Math.max(1, Math.ceil(list.length / perPage));
  const current = Math.min(Math.max(1, page), last);
  const data = list.slice((current - 1) * perPage, current * perPage);
  return { data, current_page: current, last_page: last, per_page: perPage, total: list.length };
}

// The documents of the news, realm and shop pages.
function websiteRoute(state, method, path, query, _json) {
  if (method !== "GET") return null;
  const page = Number(query.get("page") ?? 1) || 1;
  if (path === "/api/v3/article") {
    const text = (query.get("search_text") ?? "").toLowerCase();
    const found = state.articles.filter((a) => !text || String(a.title).toLowerCase().includes(text));
    return { body: paged(found, page, state.articlesPerPage) };
  }
  const show = /^\/api\/v3\/article\/show\/(\d+)$/.exec(path);
  if (show) {
    const article = state.articles.find((a) => String(a.id) === show[1]);
    return article ? { body: article } : { status: 404, body: { message: "Article not found." } };
  }
  if (path === "/api/v3/article/changelog")
    return {
      body: { data: state.changelog, current_page: page, last_page: state.changelogLastPage, per_page: 10, total: 1 },
    };
  if (path === "/api/v3/realms") return { body: state.realms };
  if (path === "/api/v3/characters") return { body: state.characters };
  if (path === "/api/v3/shop/metadata") return { body: state.shopMetadata };
  return null;
}

// Takes the next answer of a sequence, keeping the last one.
function next(list) {
  return list.length > 1 ? list.shift() : list[0];
}

// The payment pages' routes.
function billingRoute(state, method, path, json) {
  const route = `${method} ${path.replace(/^\/api\//, "")}`;
  switch (route) {
    case "GET v3/billing/payment/metadata":
      return { body: state.paymentMetadata };
    case "POST v3/billing/paypal":
      return { body: state.paypalOrder };
    case "POST v3/billing/paypal/capture": {
      const answer = next(state.captureAnswers);
      return typeof answer === "number" ? { status: answer, body: { message: "Capture failed." } } : { body: { status: answer } };
    }
    case "POST v3/billing/coinbase":
      return { body: { hosted_url: state.coinbaseUrl } };
    case "POST v3/billing/tbank":
      return { body: { redirect_to: state.tbankUrl } };
    case "GET v3/billing/cryptomus":
      return { body: state.cryptomus };
    case "POST v3/billing/cryptomus":
      return { text: `  ${state.cryptomusUrl}\n` };
    case "GET v3/billing/crypto/methods":
      return { body: state.cryptoMethods };
    case "GET v3/billing/crypto":
      return { body: state.cryptoInvoices.map((invoice) => withStatus(state, invoice, false)) };
    case "POST v3/billing/crypto": {
      const invoice = {
        id: `inv-${state.cryptoInvoices.length + 1}`,
        label: `Invoice ${state.cryptoInvoices.length + 1}`,
        status: "UNPAID",
        crypto: String(json?.crypto ?? ""),
        crypto_amount: "0.0042",
        fiat_amount: json?.price,
        fiat_currency: "USD",
        payment_address: "bc1qexampleaddress",
        expires_at: new Date(Date.now() + 3_600_000).toISOString(),
      };
      state.cryptoInvoices.push(invoice);
      return { body: withStatus(state, invoice, true) };
    }
    default: {
      const one = /^GET v3\/billing\/crypto\/([^/]+)$/.exec(route);
      if (!one) return null;
      const invoice = state.cryptoInvoices.find((i) => String(i.id) === one[1]);
      return invoice ? { body: withStatus(state, invoice, true) } : { status: 404, body: { message: "No such invoice." } };
    }
  }
}

function withStatus(state, invoice, advance) {
  const sequence = state.invoiceStatuses[invoice.id];
  if (!sequence) return invoice;
  invoice.status = advance ? next(sequence) : sequence[0];
  return { ...invoice };
}

const html = (text) => `<p>${String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)}</p>`;

// The bug tracker's routes over state.bugReports and state.bugComments, and
// the display-name change.
function bugTrackerRoute(state, method, path, query, json) {
  const route = `${method} ${path.replace(/^\/api\//, "")}`;
  const page = Number(query.get("page") ?? 1) || 1;
  const reports = state.bugReports;
  const find = (id) => reports.find((r) => String(r.id) === String(id));
  if (route === "PATCH v3/user/profile/display-name") {
    const name = String(json?.display_name ?? "").trim();
    if (!name) return { status: 422, body: { message: "Invalid.", errors: { display_name: ["The display name field is required."] } } };
    state.user = { ...state.user, user_profile: { ...(state.user.user_profile ?? {}), display_name: name } };
    return { body: { display_name: name } };
  }
  if (route === "GET v3/bug-tracker") return { body: paged(reports, page, 10) };
  if (route === "GET v3/bug-tracker/stats") return { body: state.bugStats };
  if (route === "POST v3/bug-tracker") {
    const id = reports.reduce((max, r) => Math.max(max, r.id), 0) + 1;
    const now = new Date().toISOString();
    reports.unshift({
      id,
      ...json,
      description_markdown: html(json?.description ?? ""),
      status: 0,
      status_optional: -1,
      score: 0,
      vote_state: 0,
      staff_comments_count: 0,
      user_id: state.user.id,
      character_name: "Ayla",
      created_at: now,
      updated_at: now,
      subscribed: true,
      status_history: [],
    });
    return { body: { id } };
  }
  if (route === "PUT v3/bug-tracker/score") {
    const report = find(json?.id);
    if (!report) return { status: 404, body: { message: "No such report." } };
    report.score += Number(json.value) - report.vote_state;
    report.vote_state = Number(json.value);
    return { body: {} };
  }
  if (route === "PUT v3/bug-tracker/status") {
    const report = find(json?.id);
    if (!report) return { status: 404, body: { message: "No such report." } };
    report.status = Number(json.value);
    report.status_optional = Number(json.status_optional);
    return { body: {} };
  }
  const subscription = /^POST v3\/bug-tracker\/subscription\/(subscribe|unsubscribe)$/.exec(route);
  if (subscription) {
    const report = find(json?.id);
    if (report) report.subscribed = subscription[1] === "subscribe";
    return { body: {} };
  }
  const show = /^(GET|PUT|DELETE) v3\/bug-tracker\/show\/(\d+)$/.exec(route);
  if (show) {
    const report = find(show[2]);
    if (!report) return { status: 404, body: { message: "No such report." } };
    if (show[1] === "GET") return { body: report };
    if (show[1] === "DELETE") {
      reports.splice(reports.indexOf(report), 1);
      return { body: {} };
    }
    Object.assign(report, json, { description_markdown: html(json?.description ?? "") });
    return { body: { id: report.id } };
  }
  const comments = /^GET v3\/bug-tracker\/comment\/(\d+)$/.exec(route);
  if (comments) return { body: paged(state.bugComments.filter((c) => String(c.report_id) === comments[1]), page, 10) };
  if (route === "POST v3/bug-tracker/comment") {
    const id = state.bugComments.reduce((max, c) => Math.max(max, c.id), 0) + 1;
    state.bugComments.push({
      id,
      report_id: Number(json?.report_id),
      user_id: state.user.id,
      user_profile: state.user.user_profile ?? null,
      comment: String(json?.comment ?? ""),
      comment_markdown: html(json?.comment ?? ""),
      score: 0,
      vote_state: 0,
      admin: false,
      pinned: false,
      created_at: new Date().toISOString(),
    });
    return { body: { id } };
  }
  const comment = (id) => state.bugComments.find((c) => String(c.id) === String(id));
  if (route === "PUT v3/bug-tracker/comment") {
    const found = comment(json?.id);
    if (found) Object.assign(found, { comment: json.comment, comment_markdown: html(json.comment) });
    return found ? { body: {} } : { status: 404, body: { message: "No such comment." } };
  }
  if (route === "PUT v3/bug-tracker/comment/score" || route === "PUT v3/bug-tracker/comment/pin") {
    const found = comment(json?.id);
    if (!found) return { status: 404, body: { message: "No such comment." } };
    if (route.endsWith("pin")) found.pinned = Boolean(json.value);
    else {
      found.score += Number(json.value) - found.vote_state;
      found.vote_state = Number(json.value);
    }
    return { body: {} };
  }
  const removed = /^DELETE v3\/bug-tracker\/comment\/(\d+)$/.exec(route);
  if (removed) {
    state.bugComments = state.bugComments.filter((c) => String(c.id) !== removed[1]);
    return { body: {} };
  }
  return null;
}

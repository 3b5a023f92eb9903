// The error-reporting service's ingest host over HTTPS on 127.0.0.1: keeps
// every envelope it receives (chromium's host-resolver rules send the
// ingest host here).
import { createServer } from "node:https";
import { makeCertificates } from "./tls.js";
import { webHosts } from "./http_scope.js";

export async function startErrorSink() {
  const host = webHosts.maker.ingest_host;
  const tls = makeCertificates([host]);
  const envelopes = [];
  const server = createServer({ key: tls.key, cert: tls.cert }, (request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      // An envelope: a header line, then item header and payload lines.
      const lines = text.split("\n").filter(Boolean);
      const items = [];
      for (let i = 1; i + 1 < lines.length; i += 2) {
        try {
          items.push({ header: JSON.parse(lines[i]), payload: JSON.parse(lines[i + 1]) });
        } catch {
          items.push({ header: null, payload: lines[i + 1] });
        }
      }
      envelopes.push({ path: request.url, raw: text, items });
      response.writeHead(200, {
        "content-type": "application/json",
        "access-control-allow-origin": request.headers.origin ?? "*",
      });
      response.end("{}");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    host,
    port,
    envelopes,
    events: () => envelopes.flatMap((e) => e.items.filter((i) => i.header?.type === "event").map((i) => i.payload)),
    transactions: () => envelopes.flatMap((e) => e.items.filter((i) => i.header?.type === "transaction")),
    async stop() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

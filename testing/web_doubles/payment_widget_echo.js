// The payment widget's host on 127.0.0.1 over HTTPS: /api/ps/ answers with a
// page that shows the query it was opened with, so a journey can read what
// the interface put into the frame's address. Chromium reaches it by a
// host-resolver rule mapping the widget host here.
import { createServer } from "node:https";
import { makeCertificates } from "./tls.js";
import { webHosts } from "./http_scope.js";

export const widgetHost = `api.${webHosts.third_party.paymentwall}`;

const escape = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

export async function startPaymentWidgetEcho() {
  const tls = makeCertificates([widgetHost]);
  const requests = [];
  const server = createServer({ key: tls.key, cert: tls.cert }, (request, response) => {
    const url = new URL(request.url, `https://${widgetHost}`);
    requests.push({ path: url.pathname, query: Object.fromEntries(url.searchParams) });
    if (url.pathname !== "/api/ps/") {
      response.writeHead(404, { "content-type": "text/plain" });
      return response.end("not found");
    }
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end(
      `<!DOCTYPE html><title>widget</title><pre id="query">${escape(JSON.stringify(Object.fromEntries(url.searchParams)))}</pre>`,
    );
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    host: widgetHost,
    port,
    requests,
    // Chromium's argument sending the widget host to this server.
    resolverRule: `--host-resolver-rules=MAP ${widgetHost} 127.0.0.1:${port}`,
    async stop() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

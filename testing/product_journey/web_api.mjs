// The web API double as a process for the Python journey: accepts the
// sign-in double's access tokens ("a-…"), lists each request in the file
// its argument names, prints {"port", "host", "ca"} as
// one JSON line, and ends when its standard input closes.
import { appendFileSync } from "node:fs";
import { startWebApiDouble } from "../web_doubles/web_api_double.js";

const double = await startWebApiDouble({ accepts: (token) => token.startsWith("a-") });
// Each request's method and path, as it arrives, for a failure's report.
const log = process.argv[2];
if (log) {
  const push = double.requests.push.bind(double.requests);
  double.requests.push = (...records) => {
    for (const r of records) appendFileSync(log, `${r.method} ${r.path} ${r.headers.authorization ? "bearer" : "-"}\n`);
    return push(...records);
  };
}
double.state.user = { username: "player-one", email: "player@orvalinde.example", permissions: [], roles: [] };
process.stdout.write(`${JSON.stringify({ port: double.port, host: double.host, ca: double.ca })}\n`);
process.stdin.resume();
process.stdin.on("end", () => {
  void double.stop().then(() => process.exit(0));
});

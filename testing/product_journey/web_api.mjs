// The web API double as a process for the Python journey: accepts the
// sign-in double's access tokens ("a-…"), lists each request in the file
// its argument names, prints {"port", "host", "ca"} as
// one JSON line, and ends when its standard input closes.
import { appendFileSync } from "node:fs";
import { startWebApiDouble } from "../web_doubles/web_api_double.js";

// Each request as it was answered (time, method, path, whether it carried a
// bearer token, status or "aborted", milliseconds), for a failure's report.
const log = process.argv[2];
const onAnswered = (r) => {
  if (!log) return;
  const at = new Date().toISOString().slice(11, 23);
  appendFileSync(log, `${at} ${r.method} ${r.path} ${r.headers.authorization ? "bearer" : "-"} → ${r.answered} ${r.ms} ms\n`);
};
const double = await startWebApiDouble({ accepts: (token) => token.startsWith("a-"), onAnswered });
double.state.user = { username: "player-one", email: "player@orvalinde.example", permissions: [], roles: [] };
process.stdout.write(`${JSON.stringify({ port: double.port, host: double.host, ca: double.ca })}\n`);
process.stdin.resume();
process.stdin.on("end", () => {
  void double.stop().then(() => process.exit(0));
});

// The web API double as a process for the Python journey: accepts the
// sign-in double's access tokens ("a-…"), prints {"port", "host", "ca"} as
// one JSON line, and ends when its standard input closes.
import { startWebApiDouble } from "../web_doubles/web_api_double.js";

const double = await startWebApiDouble({ accepts: (token) => token.startsWith("a-") });
double.state.user = { username: "player-one", email: "player@orvalinde.example", permissions: [], roles: [] };
process.stdout.write(`${JSON.stringify({ port: double.port, host: double.host, ca: double.ca })}\n`);
process.stdin.resume();
process.stdin.on("end", () => {
  void double.stop().then(() => process.exit(0));
});

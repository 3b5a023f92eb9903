// A small local host for browser journeys: plain HTTP pages on 127.0.0.1 (a
// frame source the launcher's policy lists) and a WebSocket endpoint that
// answers every message with the same text, as the agent's stream would
// stand in for a listed loopback address.
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

export async function startPageHost() {
  const connections = [];
  const server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end(`<!DOCTYPE html><title>frame</title><p id="framed">framed page ${request.url}</p>`);
  });
  const sockets = new WebSocketServer({ server });
  sockets.on("connection", (socket) => {
    connections.push(socket);
    socket.on("message", (data) => socket.send(String(data)));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    connectionCount: () => connections.length,
    async stop() {
      for (const socket of connections) socket.terminate();
      await new Promise((resolve) => sockets.close(resolve));
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

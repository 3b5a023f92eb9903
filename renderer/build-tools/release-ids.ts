// Marks every script module of the build with the build's release identifier
// (40 hexadecimal characters, the same for all) and a debug identifier of
// its own, so error reports can be matched to the build that sent them.
// Nothing here talks to the network.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import type { Plugin } from "vite";

export function releaseIdentifier(): string {
  const given = process.env.ORV_RELEASE_ID;
  if (given) {
    if (!/^[0-9a-f]{40}$/.test(given))
      throw new Error(`ORV_RELEASE_ID must be 40 lower-case hexadecimal characters, not ${given}`);
    return given;
  }
  try {
    const head = execFileSync("git", ["rev-parse", "HEAD"], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    }).trim();
    if (/^[0-9a-f]{40}$/.test(head)) return head;
  } catch {
    // Not a git checkout: fall through.
  }
  return createHash("sha1").update("orvalinde-renderer-unversioned").digest("hex");
}

// A UUID derived from the module's own code, so a rebuild of the same code
// keeps its identifier.
export function debugIdentifier(code: string): string {
  const hex = createHash("sha256").update(code).digest("hex");
  const variant = ((parseInt(hex[16], 16) & 0x3) | 0x8).toString(16);
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-${variant}${hex.slice(17, 20)}-${hex.slice(20, 32)}`;
}

export function moduleStamp(release: string, debugId: string): string {
  return (
    `;(function(){try{var g=typeof globalThis!=="undefined"?globalThis:self;` +
    `g.SENTRY_RELEASE={id:${JSON.stringify(release)}};` +
    `var s=new g.Error().stack;if(s){g._sentryDebugIds=g._sentryDebugIds||{};g._sentryDebugIds[s]=${JSON.stringify(debugId)};` +
    `g._sentryDebugIdIdentifier=${JSON.stringify(`sentry-dbid-${debugId}`)};}}catch(e){}})();\n`
  );
}

export function releaseIds(release: string = releaseIdentifier()): Plugin {
  return {
    name: "orvalinde-release-ids",
    apply: "build",
    renderChunk(code) {
      const debugId = debugIdentifier(code);
      return { code: `${moduleStamp(release, debugId)}${code}\n//# debugId=${debugId}\n`, map: null };
    },
  };
}

export type Platform = "win32" | "darwin" | "linux";

// Windows first, then macOS, then Linux; anything else counts as Windows,
// the launcher's own platform.
export function detectPlatform(platformText: string, userAgent: string): Platform {
  const platform = platformText.toLowerCase();
  const agent = userAgent.toLowerCase();
  if (platform.includes("win") || agent.includes("windows")) return "win32";
  if (platform.includes("mac") || agent.includes("mac os")) return "darwin";
  if (platform.includes("linux") || agent.includes("linux")) return "linux";
  return "win32";
}

// Reads the delays the data cache's own retry rule schedules, n = 1, 2, ...
import { SWRConfig } from "swr";

export function DEFAULT_SWR_RETRY_DELAYS(random: number, interval: number, count: number): number[] {
  const delays: number[] = [];
  const original = Math.random;
  const realSetTimeout = globalThis.setTimeout;
  Math.random = () => random;
  globalThis.setTimeout = ((_: () => void, ms: number) => {
    delays.push(ms);
    return 0;
  }) as typeof setTimeout;
  try {
    const config = { ...SWRConfig.defaultValue, errorRetryInterval: interval, isVisible: () => true };
    for (let n = 1; n <= count; n++) {
      config.onErrorRetry(new Error("x"), "k", config as never, () => Promise.resolve(true), {
        retryCount: n,
        dedupe: true,
      });
    }
  } finally {
    Math.random = original;
    globalThis.setTimeout = realSetTimeout;
  }
  return delays;
}

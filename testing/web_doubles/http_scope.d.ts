export const webHosts: {
  maker: Record<string, string>;
  third_party: Record<string, string>;
};
export function scopeAllows(address: string): boolean;
export function scopeRefusal(address: string): string;

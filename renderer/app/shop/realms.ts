// The maker's realms, the player's characters and the shop metadata: shared
// documents of the web API, one cache entry each.
import { withQuery } from "../web-api/query";

export interface Realm {
  id: number;
  slug: string;
  name: string;
  disabled?: boolean;
  hide_in_shop?: boolean;
  hide_in_char?: boolean;
  show_mng_shop?: boolean;
}

export interface Character {
  guid: number;
  name: string;
  realm_id: number;
  active: boolean;
  class?: string | number;
}

export interface CharacterLists {
  active_characters?: Character[];
  deleted_characters?: Character[];
}

export const REALMS_KEY = "v3/realms";
export const ALL_CHARACTERS_KEY = "v3/characters?realm_id=-1";

// The realms a page shows: enabled ones, hidden by the shop's or the
// characters' flag after the path.
export function visibleRealms(realms: readonly Realm[] | undefined, path: string): Realm[] {
  const shop = path.includes("/shop");
  return (realms ?? []).filter((realm) => !realm.disabled && !(shop ? realm.hide_in_shop : realm.hide_in_char));
}

export function shopMetadataPath(realmId?: number): string {
  return withQuery("v3/shop/metadata", { realm: realmId });
}

// 0 when the document has no event.
export function limitedEvent(metadata: { limited_event?: unknown } | undefined): number {
  const value = Number(metadata?.limited_event ?? 0);
  return Number.isFinite(value) ? value : 0;
}

// Active characters of every realm, by name in the locale's order.
export function characterChoices(lists: CharacterLists | undefined, locale?: string): Character[] {
  const collator = new Intl.Collator(locale);
  return (lists?.active_characters ?? [])
    .filter((character) => character.active)
    .sort((a, b) => collator.compare(a.name, b.name));
}

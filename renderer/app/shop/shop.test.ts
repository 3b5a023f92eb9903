import { describe, expect, it } from "vitest";
import { characterChoices, limitedEvent, shopMetadataPath, visibleRealms, type Realm } from "./realms";

const realm = (id: number, flags: Partial<Realm> = {}): Realm => ({ id, slug: `r${id}`, name: `Realm ${id}`, ...flags });
const realms = [
  realm(1),
  realm(2, { hide_in_char: true }),
  realm(3, { hide_in_shop: true }),
  realm(4, { hide_in_char: true, hide_in_shop: true }),
  realm(5, { disabled: true }),
];

describe("realm lists", () => {
  it.each<[string, number[]]>([
    ["/bugtracker/create", [1, 3]],
    ["/shop/payment", [1, 2]],
    ["/", [1, 3]],
  ])("on %s", (path, ids) => expect(visibleRealms(realms, path).map((r) => r.id)).toEqual(ids));

  it("has none before the list loads", () => expect(visibleRealms(undefined, "/")).toEqual([]));
});

describe("shop metadata", () => {
  it.each<[unknown, number]>([
    [undefined, 0],
    [{}, 0],
    [{ limited_event: 3 }, 3],
    [{ limited_event: "x" }, 0],
  ])("limited event of %j is %i", (metadata, event) => expect(limitedEvent(metadata as never)).toBe(event));

  it("asks for a realm only when one is current", () => {
    expect(shopMetadataPath()).toBe("v3/shop/metadata");
    expect(shopMetadataPath(7)).toBe("v3/shop/metadata?realm=7");
  });
});

describe("character choices", () => {
  it("keeps active characters of every realm, sorted by name", () => {
    const lists = {
      active_characters: [
        { guid: 1, name: "Zed", realm_id: 1, active: true },
        { guid: 2, name: "anna", realm_id: 2, active: true },
        { guid: 3, name: "Bob", realm_id: 1, active: false },
      ],
    };
    expect(characterChoices(lists, "en").map((c) => c.name)).toEqual(["anna", "Zed"]);
  });
});

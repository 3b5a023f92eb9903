import { describe, expect, it } from "vitest";
import type { ProductState, ProductStatus } from "../agent/types";
import { createTranslator } from "../i18n/runtime";
import { formatAmounts, formatBytes, formatRemaining, formatSpeed } from "./formats";
import {
  backgroundLine,
  backgroundView,
  buildInfoLines,
  buttonAction,
  buttonIcon,
  buttonLabel,
  buttonModel,
  initials,
  menuShown,
  progressPercent,
  transferLine,
  visualState,
} from "./model";

const t = createTranslator().t;
const GiB = 1024 ** 3;
const detail = (status?: ProductStatus) => ({ product: { id: "p1", name: "Orvalinde" }, status });

describe("download button tables", () => {
  it.each<[ProductStatus, boolean, boolean, string, string]>([
    ["not_installed", false, false, "install", "ready"],
    ["out_of_date", false, false, "patch_and_launch", "ready"],
    ["paused", false, false, "resume", "paused"],
    ["updating", false, false, "pause", "working"],
    ["up_to_date", true, false, "launch", "ready"],
    ["up_to_date", false, false, "patch_and_launch", "ready"],
    ["installing_dependencies", false, false, "none", "working"],
    ["canceling", false, false, "none", "loading"],
    ["repairing", false, false, "none", "working"],
    ["checking_for_update", false, false, "none", "loading"],
    ["up_to_date", true, true, "none", "playing"],
    ["out_of_date", false, true, "none", "playing"],
  ])("%s, ready %s, running %s: %s, %s", (status, gameReady, gameRunning, action, visual) => {
    const model = buttonModel({
      detail: detail(),
      state: { state: status, game_ready: gameReady, game_running: gameRunning },
    });
    expect(buttonAction(model)).toBe(action);
    expect(visualState(model)).toBe(visual);
  });

  it.each<[string, Partial<ProductState>, boolean, string, string | null]>([
    ["locked wins", { state: "up_to_date", game_running: true }, true, "Locked", null],
    ["running", { state: "out_of_date", game_running: true }, false, "Playing", null],
    ["up to date", { state: "up_to_date" }, false, "Play", null],
    [
      "update with size",
      { state: "out_of_date", download_estimate: { compressed_bytes: 5 * GiB, uncompressed_bytes: 9 * GiB } },
      false,
      "Update",
      "Download size: 5.0 GB",
    ],
    [
      "uncompressed when the compressed is 0",
      { state: "not_installed", download_estimate: { compressed_bytes: 0, uncompressed_bytes: GiB } },
      false,
      "Install",
      "Download size: 1024.0 MB",
    ],
    [
      "no size",
      { state: "out_of_date", download_estimate: { compressed_bytes: 0, uncompressed_bytes: 0 } },
      false,
      "Update",
      null,
    ],
    ["checking", { state: "checking_for_update" }, false, "Checking...", "Checking size..."],
    ["canceling", { state: "canceling" }, false, "Pausing...", null],
    ["dependencies", { state: "installing_dependencies" }, false, "Installing dependencies...", null],
    ["updating", { state: "updating", download_estimate: { compressed_bytes: GiB } }, false, "Install", null],
  ])("label: %s", (_name, state, locked, title, subtitle) => {
    const model = buttonModel({ detail: detail(), entry: { id: "p1", locked }, state });
    expect(buttonLabel(t, model)).toEqual({ title, subtitle });
  });

  it("without a detail or a state: disabled, Install, install icon", () => {
    const model = buttonModel({});
    expect(model.status).toBe("not_installed");
    expect(visualState(model)).toBe("disabled");
    expect(buttonLabel(t, model).title).toBe("Install");
    expect(buttonIcon(model.status)).toBe("install");
    expect(model.installed).toBe(false);
  });

  it("takes the detail's status until the stream has one", () => {
    expect(buttonModel({ detail: detail("out_of_date") }).status).toBe("out_of_date");
    expect(buttonModel({ detail: detail("out_of_date"), state: { state: "updating" } }).status).toBe("updating");
  });

  it.each<[ProductStatus, string]>([
    ["not_installed", "install"],
    ["out_of_date", "update"],
    ["checking_for_update", "update"],
    ["installing_dependencies", "update"],
    ["canceling", "pause"],
    ["up_to_date", "play"],
    ["updating", "play"],
  ])("icon for %s: %s", (status, icon) => expect(buttonIcon(status)).toBe(icon));
});

describe("formats", () => {
  it.each<[number, string]>([
    [1048576, "1024.0 KB"],
    [1048577, "1.0 MB"],
    [0, "0.1 KB"],
    [5 * GiB, "5.0 GB"],
    [1024 ** 9, "1024.0 YB"],
  ])("%d bytes: %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  it.each<[number, number, string]>([
    [0, 2 * GiB, "0.1/2.0 GB"],
    [GiB / 2, 2 * GiB, "0.5/2.0 GB"],
    [300 * 1024 ** 2, 2 * GiB, "0.3/2.0 GB"],
  ])("%d of %d: %s", (downloaded, total, text) => expect(formatAmounts(downloaded, total)).toBe(text));

  it("speed from megabits per second", () => expect(formatSpeed(80)).toBe("9.5 MB/s"));

  it.each<[number, string]>([
    [59_999, "<1M"],
    [60_000, "1M"],
    [90 * 60_000, "1H30M"],
    [2 * 3_600_000, "2H"],
    [24 * 3_600_000 + 59 * 60_000, "24H59M"],
    [25 * 3_600_000, ">24H"],
  ])("%d ms: %s", (ms, text) => expect(formatRemaining(t, ms)).toBe(text));

  it.each<[string, object | undefined, string]>([
    [
      "everything",
      {
        total_bytes_to_download: 2 * GiB,
        total_bytes_downloaded: GiB,
        current_speed_mbps: 80,
        total_time_remaining_ms: 90 * 60_000,
      },
      "1.0/2.0 GB @ 9.5 MB/s 1H30M",
    ],
    ["speed only", { current_speed_mbps: 80 }, "@ 9.5 MB/s"],
    ["nothing known", { total_bytes_to_download: 0, current_speed_mbps: 0 }, "Estimating time..."],
    ["no progress", undefined, "Estimating time..."],
  ])("transfer line: %s", (_name, progress, text) => expect(transferLine(t, progress)).toBe(text));
});

describe("progress", () => {
  it("shows the download while updating or paused and the repair's own percent while repairing", () => {
    const state: ProductState = {
      state: "updating",
      progress: { overall_progress: 10.9, repair_progress: 77.7 },
      download: { overall_progress: 42.6 },
    };
    expect(progressPercent(buttonModel({ detail: detail(), state }), state)).toBe(42);
    const repairing = { ...state, state: "repairing" as const };
    expect(progressPercent(buttonModel({ detail: detail(), state: repairing }), repairing)).toBe(77);
    const paused = { state: "paused" as const, progress: { overall_progress: 3 } };
    expect(buttonModel({ detail: detail(), state: paused }).progress).toEqual({ overall_progress: 3 });
  });
});

describe("background view", () => {
  const progress = { overall_progress: 33.3, total_bytes_to_download: 2 * GiB, total_bytes_downloaded: GiB };
  it.each<[string, ProductState, boolean, string | null, string | null, string | null]>([
    [
      "waiting for exit while playing",
      { state: "out_of_date", game_running: true, background: { state: "waiting_for_exit", progress } },
      false,
      "waiting_for_exit",
      "pause",
      "Finishes when you close the game 1.0/2.0 GB",
    ],
    [
      "downloading when up to date",
      { state: "up_to_date", download: progress, background: { state: "downloading" } },
      false,
      "downloading",
      "pause",
      "1.0/2.0 GB",
    ],
    ["paused", { state: "up_to_date", background: { state: "paused" } }, false, "paused", "resume", "Download paused"],
    [
      "failed",
      { state: "up_to_date", background: { state: "failed" } },
      false,
      "failed",
      null,
      "Download failed, retrying soon",
    ],
    ["complete", { state: "up_to_date", background: { state: "complete" } }, false, null, null, null],
    [
      "not up to date nor playing",
      { state: "out_of_date", background: { state: "downloading" } },
      false,
      null,
      null,
      null,
    ],
    ["locked", { state: "up_to_date", background: { state: "downloading" } }, true, null, null, null],
  ])("%s", (_name, state, locked, kind, action, line) => {
    const model = buttonModel({ detail: detail(), entry: { id: "p1", locked }, state });
    const view = backgroundView(model, state);
    expect(view?.kind ?? null).toBe(kind);
    expect(view?.action ?? null).toBe(action);
    expect(view ? backgroundLine(t, view) : null).toBe(line);
    if (view && kind !== "paused" && kind !== "failed") expect(view.percent).toBe(33);
  });

  it("shows Playing with the waiting text and offers Pause download", () => {
    const state: ProductState = { state: "up_to_date", game_running: true, background: { state: "waiting_for_exit" } };
    const model = buttonModel({ detail: detail(), state });
    expect(buttonLabel(t, model).title).toBe("Playing");
    const view = backgroundView(model, state)!;
    expect(
      menuShown({
        activelyWorking: model.activelyWorking,
        productCount: 1,
        canSwitch: true,
        backgroundAction: view.action,
      }),
    ).toBe(true);
  });
});

describe("menu and extras", () => {
  it.each<[boolean, number, boolean, "pause" | null, boolean]>([
    [false, 1, true, null, false],
    [false, 2, true, null, true],
    [false, 2, false, null, false],
    [false, 1, false, "pause", true],
    [true, 3, true, "pause", false],
  ])(
    "working %s, %d products, switch %s, background %s: menu %s",
    (activelyWorking, productCount, canSwitch, backgroundAction, shown) => {
      expect(menuShown({ activelyWorking, productCount, canSwitch, backgroundAction })).toBe(shown);
    },
  );

  it("badges products by their first two words", () => {
    expect([initials("orvalinde test realm"), initials("Editor"), initials("  "), initials(undefined)]).toEqual([
      "OT",
      "E",
      "",
      "",
    ]);
  });

  it("lists distinct trimmed build notes only before an install or update", () => {
    const modules = [
      { module_id: "a", build_info: " b1 " },
      { module_id: "b", build_info: "b1" },
      { module_id: "c", build_info: "" },
      { module_id: "d", build_info: "b2" },
    ];
    const withModules = { ...detail(), modules };
    expect(buildInfoLines({ gameRunning: false, status: "out_of_date" }, withModules)).toEqual(["b1", "b2"]);
    expect(buildInfoLines({ gameRunning: true, status: "out_of_date" }, withModules)).toEqual([]);
    expect(buildInfoLines({ gameRunning: false, status: "up_to_date" }, withModules)).toEqual([]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDemo, resolutionOption } from "../../src/demo";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const env = (reloads: string[] = []) => ({ reload: (s: string) => reloads.push(s), visible: () => true, seconds: () => 0 });

function record(demo: ReturnType<typeof createDemo>, names: string[]) {
  const seen: [string, unknown][] = [];
  for (const n of names) demo.demoListen(n, (p) => seen.push([n, p]));
  return seen;
}

describe("resolutionOption", () => {
  it.each([
    [1920, 1080, "standard", "1080p", false],
    [1080, 1920, "vertical", "1080p", false],
    [3440, 1440, "ultrawide", "1440p", false],
    [2560, 1280, "standard", "1280p", false],
    [1280, 720, "standard", "720p", true],
  ])("%i × %i", (w, h, shape, name, sharpest) => {
    expect(resolutionOption(w, h)).toEqual({ width: w, height: h, shape, name, sharpest });
  });
});

describe("the demonstration back end", () => {
  it("starts with three monitors, brings the glasses at 2 s and opens the space 650 ms later", async () => {
    const demo = createDemo("", env());
    const seen = record(demo, ["quon://glasses", "quon://space", "quon://tracking"]);
    demo.start();
    const list = (await demo.demoCall("monitors", {}, null)) as { monitors: { id: number; width: number; height: number }[] };
    expect(list.monitors.map((m) => [m.id, m.width, m.height])).toEqual([
      [1, 1280, 720],
      [2, 3440, 1440],
      [3, 1080, 1920],
    ]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toEqual([["quon://glasses", { connected: true, model: "XREAL One Pro" }]]);
    await vi.advanceTimersByTimeAsync(500);
    expect(seen.at(-1)).toEqual(["quon://tracking", true]);
    await vi.advanceTimersByTimeAsync(149);
    expect(seen.some(([n]) => n === "quon://space")).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen.at(-1)).toEqual(["quon://space", true]);
    expect(await demo.demoCall("space_running", {}, null)).toBe(true);
  });

  it("grants a missing accessibility permission 2.5 s after the request", async () => {
    const demo = createDemo("?perms=ax", env());
    expect(await demo.demoCall("permissions_status", {}, null)).toEqual({
      screenRecording: true,
      accessibility: false,
      systemAudio: true,
    });
    expect(await demo.demoCall("request_permission", { kind: "accessibility" }, null)).toBeUndefined();
    await vi.advanceTimersByTimeAsync(2499);
    expect(((await demo.demoCall("permissions_status", {}, null)) as { accessibility: boolean }).accessibility).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(((await demo.demoCall("permissions_status", {}, null)) as { accessibility: boolean }).accessibility).toBe(true);
  });

  it("keeps the last monitor and reuses the smallest free id", async () => {
    const one = createDemo("?monitors=1", env());
    await one.demoCall("remove_monitor", { id: 1 }, null);
    expect(one.state.monitors.map((m) => m.id)).toEqual([1]);

    const demo = createDemo("", env());
    const seen = record(demo, ["quon://monitors"]);
    await demo.demoCall("remove_monitor", { id: "2" }, null);
    await demo.demoCall("add_monitor", {}, null);
    expect(demo.state.monitors.map((m) => [m.id, m.width])).toEqual([
      [1, 1280],
      [3, 1080],
      [2, 1280],
    ]);
    expect(seen).toHaveLength(2);
  });

  it("fails the PC-VR download on the seventh tick with pcvr=fail", async () => {
    const demo = createDemo("?pcvr=fail", env());
    const seen = record(demo, ["quon://pcvr"]);
    await demo.demoCall("pcvr_start", { phone: null }, null);
    await vi.advanceTimersByTimeAsync(2099);
    expect(seen).toHaveLength(6);
    expect(seen.every(([, s]) => (s as { kind: string }).kind === "downloading")).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen.at(-1)).toEqual(["quon://pcvr", { kind: "failed", phone: "android", reason: "download" }]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toHaveLength(7);
  });

  it("downloads in twelve ticks, then starting, opening, ready and playing", async () => {
    const demo = createDemo("?pcvr=ask", env());
    const kinds: string[] = [];
    demo.demoListen("quon://pcvr", (s) => {
      const st = s as { kind: string; steamvr?: string; playing?: boolean; phone?: string };
      kinds.push(st.kind === "ready" ? `ready:${st.steamvr}:${st.playing}` : st.kind);
      expect(st.phone).toBe("ios");
    });
    await demo.demoCall("pcvr_start", { phone: "ios" }, null);
    await vi.advanceTimersByTimeAsync(3600);
    expect(kinds).toEqual([...Array(11).fill("downloading"), "starting"]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(kinds.slice(12)).toEqual(["ready:opening:false", "ready:on:false", "ready:on:true"]);
  });

  it("turning sharing off clears the pairing and emits remote before settings", async () => {
    const demo = createDemo("?remote=code", env());
    expect(demo.state.remote.code).not.toBeNull();
    const seen = record(demo, ["quon://remote", "quon://settings"]);
    await demo.demoCall("set_setting", { setting: { remote: false } }, null);
    expect(seen.map(([n]) => n)).toEqual(["quon://remote", "quon://settings"]);
    expect(seen[0][1]).toEqual({ on: false, asking: null, code: null, connected: [], error: null, announce: "none" });
  });

  it("a failing install answers false after 1.2 s; a good one reloads without the update parameter", async () => {
    const bad = createDemo("?update=fail", env());
    const answer = bad.demoCall("install_update", {}, null);
    await vi.advanceTimersByTimeAsync(1200);
    expect(await answer).toBe(false);

    const byHand = createDemo("?update=byhand", env());
    const refused = byHand.demoCall("install_update", {}, null);
    const caught = refused.catch((e: unknown) => JSON.parse(String(e)));
    await vi.advanceTimersByTimeAsync(1200);
    expect(await caught).toEqual({
      byHand: "refused",
      url: "https://updates.example.com/desktop/quon-app_0.2.0_amd64.deb",
      command: "sudo apt install ./quon-app_0.2.0_amd64.deb",
    });

    const reloads: string[] = [];
    const good = createDemo("?update=1&lang=ja", env(reloads));
    const seen = record(good, ["quon://update"]);
    good.start();
    await vi.advanceTimersByTimeAsync(3000);
    expect(seen).toEqual([["quon://update", "0.2.0"]]);
    const ok = good.demoCall("install_update", {}, null);
    await vi.advanceTimersByTimeAsync(1200);
    expect(await ok).toBeNull();
    expect(reloads).toEqual(["lang=ja"]);
  });

  it("answers the fallback for the motion-capture commands and keeps the glasses away with glasses=off", async () => {
    const demo = createDemo("?glasses=off", env());
    const seen = record(demo, ["quon://glasses"]);
    demo.start();
    await vi.advanceTimersByTimeAsync(10000);
    expect(seen).toEqual([]);
    expect(await demo.demoCall("mocap_status", {}, "fallback")).toBe("fallback");
    expect(Object.keys(demo.demoCommands)).toHaveLength(33);
  });
});

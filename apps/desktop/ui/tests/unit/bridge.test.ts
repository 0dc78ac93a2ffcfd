import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api, hidePopover, installBackend, listenEvent, onPose, showMainWindow } from "../../src/bridge";

// A scripted shell bridge: answers commands from a table, records every call, lets the test emit events.
function scriptedBridge(answer: (name: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const listeners: [string, (e: { event: string; id: number; payload: unknown }) => void][] = [];
  const bridge = {
    invoke: (name: string, args: Record<string, unknown>) => {
      calls.push([name, args]);
      try {
        return Promise.resolve(answer(name, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: (event: string, handler: (e: { event: string; id: number; payload: unknown }) => void) => {
      listeners.push([event, handler]);
      return Promise.resolve(() => {});
    },
    emit: (event: string, payload: unknown) => {
      for (const [name, h] of listeners) if (name === event) h({ event, id: 1, payload });
    },
  };
  (window as unknown as Record<string, unknown>).__QUON__ = bridge;
  return { bridge, calls };
}

afterEach(() => {
  delete (window as unknown as Record<string, unknown>).__QUON__;
  installBackend(null);
  vi.restoreAllMocks();
});

type Op = [keyof typeof api, unknown[], string, Record<string, unknown>, unknown];
// operation, arguments, command, argument object sent, fallback on failure
const ops: Op[] = [
  ["appVersion", [], "app_version", {}, ""],
  ["glassesState", [], "glasses_state", {}, { connected: false, model: "" }],
  ["tracking", [], "tracking", {}, false],
  ["permissionsStatus", [], "permissions_status", {}, { screenRecording: true, accessibility: true, systemAudio: true }],
  ["requestPermission", ["audio"], "request_permission", { kind: "audio" }, undefined],
  ["launch", [], "launch", {}, undefined],
  ["stopSpace", [], "stop_space", {}, undefined],
  ["spaceRunning", [], "space_running", {}, false],
  ["monitors", [], "monitors", {}, { monitors: [], room: 0, canAdd: false, canRemove: false, anchor: "space", resolutions: [], driver: "ready" }],
  ["addMonitor", [], "add_monitor", {}, undefined],
  ["removeMonitor", [3], "remove_monitor", { id: 3 }, undefined],
  ["setMonitorResolution", [2, 1920, 1080], "set_monitor_resolution", { id: 2, width: 1920, height: 1080 }, undefined],
  ["recenter", [], "recenter", {}, undefined],
  ["listDisplayControls", [], "list_display_controls", {}, []],
  ["setDisplayControl", ["brightness", 4], "set_display_control", { id: "brightness", value: 4 }, undefined],
  ["refreshDisplayControls", [], "refresh_display_controls", {}, undefined],
  ["getSettings", [], "get_settings", {}, { menuBar: true, autoOpen: true, follow: false, anchor: null, remote: false, pauseUniversalControl: true, restore: { universalControl: false, screenSize: null } }],
  ["set", [{ anchor: "space" }], "set_setting", { setting: { anchor: "space" } }, undefined],
  ["getLaunchAtLogin", [], "get_launch_at_login", {}, false],
  ["setLaunchAtLogin", [true], "set_launch_at_login", { on: true }, undefined],
  ["remoteState", [], "remote_state", {}, { on: false, asking: null, code: null, connected: [], error: null, announce: "none" }],
  ["remotePhones", [], "remote_phones", {}, []],
  ["remoteForget", ["a1"], "remote_forget", { id: "a1" }, []],
  ["replayGuide", [], "replay_guide", {}, undefined],
  ["setCompact", [false], "set_compact", { compact: false }, undefined],
  ["updateReady", [], "update_ready", {}, null],
  ["installUpdate", [], "install_update", {}, false],
  ["pcvrStatus", [], "pcvr_status", {}, { kind: "unsupported" }],
  ["pcvrStart", [], "pcvr_start", { phone: null }, undefined],
  ["pcvrOpenDashboard", [], "pcvr_open_dashboard", {}, undefined],
  ["pcvrGetSteamVr", [], "pcvr_get_steamvr", {}, undefined],
  ["pcvrOpenSteamVr", [], "pcvr_open_steamvr", {}, undefined],
  ["mocapStatus", [], "mocap_status", {}, { phone: null, permission: "granted", camera: null, cameras: [], fixedExposure: false, step: null, views: 0, fps: 0, seeing: false }],
  ["mocapCalibrate", [], "mocap_calibrate", {}, undefined],
  ["mocapMoved", [], "mocap_moved", {}, undefined],
  ["mocapCamera", ["USB Cam"], "mocap_camera", { name: "USB Cam" }, undefined],
  ["quit", [], "quit", {}, undefined],
];

describe("the operation table", () => {
  it("has the 37 operations", () => {
    expect(Object.keys(api)).toHaveLength(37);
    expect(ops).toHaveLength(37);
  });

  it.each(ops)("%s sends its command and falls back with one warning", async (op, args, command, sent, fallback) => {
    const { calls } = scriptedBridge(() => {
      throw "refused";
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const fn = api[op] as (...a: unknown[]) => Promise<unknown>;
    const answer = await fn(...args);
    expect(calls).toEqual([[command, sent]]);
    expect(answer).toEqual(fallback);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toBe(`[quon] command '${command}' failed:`);
    expect(warn.mock.calls[0][1]).toBe("refused");
  });

  it("passes replies through, a null one too, and reads the install answer", async () => {
    scriptedBridge((name) => (name === "app_version" ? "0.1.0" : null));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await api.appVersion()).toBe("0.1.0");
    expect(await api.updateReady()).toBeNull();
    expect(await api.installUpdate()).toBe(true);
    expect(warn).not.toHaveBeenCalled();
    scriptedBridge(() => false);
    expect(await api.installUpdate()).toBe(false);
  });

  it("an install the package manager did not take answers how to install it by hand", async () => {
    const byHand = { byHand: "refused", url: "https://u.example/quon-app_0.2.0_amd64.deb", command: "sudo apt install ./quon-app_0.2.0_amd64.deb" };
    const cases: [string, unknown, unknown][] = [
      ["the by-hand record", JSON.stringify(byHand), byHand],
      ["pkexec unavailable", JSON.stringify({ ...byHand, byHand: "unavailable" }), { ...byHand, byHand: "unavailable" }],
      ["a plain error text", "no hay una actualización lista", false],
      ["another reason", JSON.stringify({ ...byHand, byHand: "later" }), false],
      ["no command", JSON.stringify({ byHand: "refused", url: "u" }), false],
      ["not a text", { byHand: "refused", url: "u", command: "c" }, false],
    ];
    vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const [name, rejection, want] of cases) {
      scriptedBridge(() => {
        throw rejection;
      });
      expect(await api.installUpdate(), name).toEqual(want);
    }
  });

  it("sends the phone it is given", async () => {
    const { calls } = scriptedBridge(() => null);
    await api.pcvrStart("ios");
    expect(calls).toEqual([["pcvr_start", { phone: "ios" }]]);
  });
});

describe("outside the shell", () => {
  it("without a back end, a command gives its fallback with one warning and nothing else", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await api.glassesState()).toEqual({ connected: false, model: "" });
    expect(warn).toHaveBeenCalledTimes(1);
    const stop = await listenEvent("quon://pose", () => {});
    expect(typeof stop).toBe("function");
  });

  it("the window operations resolve and do nothing", async () => {
    await expect(showMainWindow()).resolves.toBeUndefined();
    await expect(hidePopover()).resolves.toBeUndefined();
  });

  it("a listener gets the bare payload from the back end", async () => {
    let emit: (p: unknown) => void = () => {};
    installBackend({ call: async (_n, _a, f) => f, listen: (_name, h) => ((emit = h), () => {}) });
    const got: unknown[] = [];
    await onPose((p) => got.push(p));
    emit([1, 2, 3]);
    expect(got).toEqual([[1, 2, 3]]);
  });
});

describe("inside the shell", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it("a listener gets the bare payload", async () => {
    const { bridge } = scriptedBridge(() => null);
    const got: unknown[] = [];
    await onPose((p) => got.push(p));
    bridge.emit("quon://pose", [10, -2, 0.5]);
    expect(got).toEqual([[10, -2, 0.5]]);
  });

  it("showMainWindow shows then focuses main; hidePopover hides the popover; missing windows are left alone", async () => {
    const { calls } = scriptedBridge((name) => (name === "plugin:window|get_all_windows" ? ["main", "popover"] : null));
    await showMainWindow();
    await hidePopover();
    expect(calls.map((c) => c[0])).toEqual([
      "plugin:window|get_all_windows",
      "plugin:window|show",
      "plugin:window|set_focus",
      "plugin:window|get_all_windows",
      "plugin:window|hide",
    ]);
    const none = scriptedBridge((name) => (name === "plugin:window|get_all_windows" ? [] : null));
    await showMainWindow();
    await hidePopover();
    expect(none.calls.map((c) => c[0])).toEqual(["plugin:window|get_all_windows", "plugin:window|get_all_windows"]);
  });
});

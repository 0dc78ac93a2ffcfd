import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, emptyMonitorList, offPairingStatus, type Unlisten } from "../../src/bridge";
import { safeStorage, useEvent, useGlassesSpace, usePose, useRemote, useSettings, useUpdate } from "../../src/hooks";

type Handler = (e: { event: string; id: number; payload: unknown }) => void;

// A scripted shell bridge: replies from `answers` (a function of the call), every call recorded, events
// emitted by the test.
const defaults: Record<string, (args: Record<string, unknown>) => unknown> = {
  glasses_state: () => ({ connected: false, model: "" }),
  space_running: () => false,
  monitors: () => emptyMonitorList,
  remote_state: () => offPairingStatus,
  remote_phones: () => [],
  get_settings: () => defaultSettings,
  tracking: () => false,
  list_display_controls: () => [],
};

function shell(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const answers = { ...defaults, ...overrides };
  const calls: string[] = [];
  const listeners: [string, Handler][] = [];
  (window as unknown as Record<string, unknown>).__QUON__ = {
    invoke: (name: string, args: Record<string, unknown>) => {
      calls.push(name);
      const a = answers[name];
      return Promise.resolve(a ? a(args) : null);
    },
    listen: (event: string, handler: Handler) => {
      const entry: [string, Handler] = [event, handler];
      listeners.push(entry);
      return Promise.resolve(() => {
        listeners.splice(listeners.indexOf(entry), 1);
      });
    },
  };
  const emit = (event: string, payload: unknown) =>
    act(() => {
      for (const [n, h] of [...listeners]) if (n === event) h({ event, id: 0, payload });
    });
  return { calls, emit, listeners };
}

const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete (window as unknown as Record<string, unknown>).__QUON__;
});

const brightness = (value: number) => [{ id: "brightness", kind: "level", value, min: 0, max: 9, inches: null }];

describe("useGlassesSpace", () => {
  it("polls display controls every 2 s while connected and mutes replies 1.5 s after a change", async () => {
    let native = 5;
    const s = shell({
      glasses_state: () => ({ connected: true, model: "G" }),
      list_display_controls: () => brightness(native),
    });
    const { result } = renderHook(() => useGlassesSpace());
    await flush();
    expect(s.calls.filter((c) => c.endsWith("display_controls"))).toEqual(["refresh_display_controls", "list_display_controls"]);
    expect(result.current.brightness?.value).toBe(5);

    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(s.calls.filter((c) => c === "list_display_controls")).toHaveLength(2);

    act(() => result.current.setControl(result.current.brightness!, 8));
    expect(result.current.brightness?.value).toBe(8);
    native = 5; // the glasses have not taken it yet
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1400);
    });
    expect(result.current.brightness?.value).toBe(8);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(result.current.brightness?.value).toBe(5);
  });

  it("empties the controls when the glasses go and drops a reply still on its way", async () => {
    let release: (v: unknown) => void = () => {};
    let calls = 0;
    const s = shell({
      glasses_state: () => ({ connected: true, model: "G" }),
      list_display_controls: () => (++calls === 1 ? brightness(3) : new Promise((r) => (release = r))),
    });
    const { result } = renderHook(() => useGlassesSpace());
    await flush();
    expect(result.current.controls).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    s.emit("quon://glasses", { connected: false, model: "" });
    expect(result.current.controls).toEqual([]);
    await act(async () => {
      release(brightness(7));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(result.current.controls).toEqual([]);
  });

  it("keeps pending 5 s without a space event, and restarts the screen-full wait", async () => {
    const s = shell();
    const { result } = renderHook(() => useGlassesSpace());
    await flush();
    act(() => result.current.toggleSpace());
    expect(result.current.pending).toBe(true);
    expect(s.calls).toContain("launch");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4999);
    });
    expect(result.current.pending).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(result.current.pending).toBe(false);

    s.emit("quon://screen-full", 3000);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    s.emit("quon://screen-full", 3000);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2999);
    });
    expect(result.current.screenFull).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(result.current.screenFull).toBe(false);
  });

  it("takes a removed monitor out at once and puts it back when the reload still lists it", async () => {
    const list = {
      monitors: [
        { id: 1, width: 1280, height: 720, shape: "standard", name: "720p", sharpest: true },
        { id: 2, width: 1280, height: 720, shape: "standard", name: "720p", sharpest: true },
      ],
      room: 6,
      canAdd: true,
      canRemove: true,
      anchor: "space",
      resolutions: [],
      driver: "ready",
    };
    let reply: (v: unknown) => void = () => {};
    shell({ monitors: () => list, remove_monitor: () => new Promise((r) => (reply = r)) });
    const { result } = renderHook(() => useGlassesSpace());
    await flush();
    act(() => result.current.removeMonitor(2));
    expect(result.current.monitors.map((m) => m.id)).toEqual([1]);
    await act(async () => {
      reply(null);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(result.current.monitors.map((m) => m.id)).toEqual([1, 2]);
  });

  it("reloads glasses, space, monitors, pairing, phones and the update on focus, but not the settings", async () => {
    const s = shell();
    renderHook(() => {
      useGlassesSpace();
      useRemote();
      useSettings();
      useUpdate();
    });
    await flush();
    s.calls.length = 0;
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect([...s.calls].sort()).toEqual(
      ["glasses_state", "monitors", "remote_phones", "remote_state", "space_running", "update_ready"].sort(),
    );
  });
});

describe("usePose", () => {
  it("moves the element on each pose and returns it to rest 800 ms after the last", async () => {
    const s = shell();
    const applied: unknown[] = [];
    const el = document.createElement("div");
    const { result } = renderHook(() => usePose<HTMLDivElement>((_e, pose) => applied.push(pose)));
    result.current.current = el;
    await flush();
    s.emit("quon://pose", [1, 2, 3]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500);
    });
    s.emit("quon://pose", [4, 5, 6]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(799);
    });
    expect(applied).toEqual([
      { yaw: 1, pitch: 2, roll: 3 },
      { yaw: 4, pitch: 5, roll: 6 },
    ]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(applied.at(-1)).toBeNull();
  });
});

describe("useEvent", () => {
  it("ends a subscription that is set up only after the component went away", async () => {
    let resolve: (stop: Unlisten) => void = () => {};
    const stop = vi.fn();
    const subscribe = () => new Promise<Unlisten>((r) => (resolve = r));
    const { unmount } = renderHook(() => useEvent(subscribe, () => {}));
    unmount();
    await act(async () => {
      resolve(stop);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(stop).toHaveBeenCalledTimes(1);
  });
});

describe("safeStorage", () => {
  it("answers null and ignores writes when the page's storage is unavailable", () => {
    const spy = vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(safeStorage.get("quonix.accessibilitySkipped")).toBeNull();
    expect(() => safeStorage.set("quonix.accessibilitySkipped", "1")).not.toThrow();
    spy.mockRestore();
    safeStorage.set("quonix.systemAudioSkipped", "1");
    expect(safeStorage.get("quonix.systemAudioSkipped")).toBe("1");
    safeStorage.set("quonix.systemAudioSkipped", null);
    expect(safeStorage.get("quonix.systemAudioSkipped")).toBeNull();
  });
});

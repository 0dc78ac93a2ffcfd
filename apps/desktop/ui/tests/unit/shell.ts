// A scripted shell bridge for view tests: replies from a table (defaults for every command the views call),
// every call recorded, events emitted by the test.
import { act } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { defaultSettings, emptyMonitorList, idleMocapStatus, offPairingStatus } from "../../src/bridge";

type Handler = (e: { event: string; id: number; payload: unknown }) => void;
export type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

const defaults: Answers = {
  app_version: () => "0.1.0",
  glasses_state: () => ({ connected: false, model: "" }),
  space_running: () => false,
  tracking: () => false,
  permissions_status: () => ({ screenRecording: true, accessibility: true, systemAudio: true }),
  monitors: () => emptyMonitorList,
  remote_state: () => offPairingStatus,
  remote_phones: () => [],
  get_settings: () => defaultSettings,
  get_launch_at_login: () => false,
  update_ready: () => null,
  list_display_controls: () => [],
  pcvr_status: () => ({ kind: "unsupported" }),
  mocap_status: () => idleMocapStatus,
  "plugin:window|get_all_windows": () => ["main", "popover"],
};

export function shell(overrides: Answers = {}) {
  const answers = { ...defaults, ...overrides };
  const calls: [string, Record<string, unknown>][] = [];
  const listeners: [string, Handler][] = [];
  (window as unknown as Record<string, unknown>).__QUON__ = {
    invoke: (name: string, args: Record<string, unknown>) => {
      calls.push([name, args]);
      const a = answers[name];
      try {
        return Promise.resolve(a ? a(args) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: (event: string, handler: Handler) => {
      const entry: [string, Handler] = [event, handler];
      listeners.push(entry);
      return Promise.resolve(() => {
        const i = listeners.indexOf(entry);
        if (i >= 0) listeners.splice(i, 1);
      });
    },
  };
  const emit = (event: string, payload: unknown) =>
    act(() => {
      for (const [n, h] of [...listeners]) if (n === event) h({ event, id: 0, payload });
    });
  const sent = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
  return { calls, emit, sent };
}

export function unshell() {
  delete (window as unknown as Record<string, unknown>).__QUON__;
}

// Each test of the file runs on fake timers with an empty localStorage; the bridge is taken down after it.
export function fakeTimersEachTest() {
  beforeEach(() => {
    vi.useFakeTimers();
    window.localStorage.clear();
  });
  afterEach(() => {
    vi.useRealTimers();
    unshell();
  });
}

// Runs the fake timers `ms` ahead and lets React settle.
export const flush = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

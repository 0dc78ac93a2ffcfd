// The demonstration back end: outside the program (an ordinary browser, `npm run dev`), it answers the UI's
// commands from a small simulated state and plays timed events, so every screen can be shown. Only the demo
// bundle contains it; URL parameters choose the situation (perms, space, monitors, remote, pcvr, update,
// glasses).
import { defaultSettings, installBackend, type Backend } from "./bridge";
import type {
  DisplayControlEntry,
  GlassesStatus,
  MonitorEntry,
  MonitorList,
  PairedPhone,
  PairingStatus,
  PcvrPhone,
  PcvrStatus,
  PermissionsStatus,
  ResolutionOption,
  Settings,
} from "./types";

export function resolutionOption(width: number, height: number): ResolutionOption {
  const shape = height > width ? "vertical" : width / height > 2 ? "ultrawide" : "standard";
  return { width, height, shape, name: `${Math.min(width, height)}p`, sharpest: width === 1280 && height === 720 };
}

export const demoResolutions: ResolutionOption[] = [
  resolutionOption(1280, 720),
  resolutionOption(1920, 1080),
  resolutionOption(2560, 1440),
  resolutionOption(3440, 1440),
  resolutionOption(1080, 1920),
];

const monitorCycle: [number, number][] = [
  [1280, 720],
  [3440, 1440],
  [1080, 1920],
];

export const DEMO_CODE = "428163";
const DEMO_PHONE = "Pixel 8";
const ANDROID_SIZE = 108_326_786;
const IOS_SIZE = 82_981_131;

export interface DemoState {
  glasses: GlassesStatus;
  space: boolean;
  perms: PermissionsStatus;
  monitors: MonitorEntry[];
  settings: Settings;
  brightness: number;
  remote: PairingStatus;
  phones: PairedPhone[];
  update: string | null;
  pcvr: PcvrStatus;
}

function initialState(params: URLSearchParams): DemoState {
  const perms = params.get("perms");
  const remote = params.get("remote");
  const sharing = remote === "on" || remote === "code" || remote === "connected";
  const wanted = Number(params.get("monitors"));
  const count = Number.isFinite(wanted) && wanted > 0 ? Math.floor(wanted) : 3;
  return {
    glasses: { connected: false, model: "" },
    space: params.get("space") === "open",
    perms: {
      screenRecording: perms !== "missing",
      accessibility: perms !== "missing" && perms !== "ax",
      systemAudio: perms !== "missing" && perms !== "audio",
    },
    monitors: Array.from({ length: count }, (_, i) => {
      const [w, h] = monitorCycle[i % 3];
      return { id: i + 1, ...resolutionOption(w, h) };
    }),
    settings: {
      ...defaultSettings,
      remote: sharing,
      restore: { universalControl: remote === "connected", screenSize: null },
    },
    brightness: 5,
    remote: {
      on: sharing,
      asking: remote === "code" ? DEMO_PHONE : null,
      code: remote === "code" ? DEMO_CODE : null,
      connected: remote === "connected" ? [DEMO_PHONE] : [],
      error: null,
      announce: sharing ? "registered" : "none",
    },
    phones: [
      { id: "a1", name: DEMO_PHONE, lastSeen: 1_795_000_000 },
      { id: "b2", name: "Lucía’s iPhone", lastSeen: 1_794_000_000 },
    ],
    update: null,
    pcvr: { kind: "idle", phone: params.get("pcvr") === "ask" ? null : "android" },
  };
}

export interface DemoEnv {
  // Loads the page again with a new query string (install_update).
  reload: (search: string) => void;
  // Whether the document is visible (the pose stream pauses while it is not).
  visible: () => boolean;
  // The page's time in seconds.
  seconds: () => number;
}

const browserEnv: DemoEnv = {
  reload: (search) => {
    window.location.search = search;
  },
  visible: () => typeof document === "undefined" || document.visibilityState === "visible",
  seconds: () => performance.now() / 1000,
};

type Handler = (payload: unknown) => void;
type Command = (args: Record<string, unknown>) => unknown;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const copy = <T>(v: T): T => structuredClone(v);

export function createDemo(search: string, env: DemoEnv = browserEnv) {
  const params = new URLSearchParams(search);
  const state = initialState(params);
  const bus = new Map<string, Set<Handler>>();

  const demoListen = (name: string, handler: Handler) => {
    let set = bus.get(name);
    if (!set) bus.set(name, (set = new Set()));
    set.add(handler);
    return () => {
      bus.get(name)?.delete(handler);
    };
  };
  const demoEmit = (name: string, payload: unknown) => {
    for (const h of Array.from(bus.get(name) ?? [])) h(payload);
  };
  const demoMonitorList = (): MonitorList => ({
    monitors: copy(state.monitors),
    room: 6,
    canAdd: state.monitors.length < 6,
    canRemove: state.monitors.length > 1,
    anchor: "space",
    resolutions: copy(demoResolutions),
    driver: "ready",
  });
  const demoPublishMonitors = () => demoEmit("quon://monitors", demoMonitorList());
  const demoSetSpace = async (open: boolean) => {
    if (open === state.space) return;
    await sleep(open ? 650 : 250);
    state.space = open;
    demoEmit("quon://space", open);
  };
  const demoSetPcvr = (status: PcvrStatus) => {
    state.pcvr = status;
    demoEmit("quon://pcvr", copy(status));
  };

  const startPcvr = (given: unknown) => {
    if (params.get("pcvr") === "nosteamvr") {
      demoSetPcvr({ kind: "noSteamVr" });
      return;
    }
    const phone: PcvrPhone =
      given === "android" || given === "ios"
        ? given
        : state.pcvr.kind === "idle" && state.pcvr.phone !== null
          ? state.pcvr.phone
          : "android";
    const size = phone === "android" ? ANDROID_SIZE : IOS_SIZE;
    const fail = params.get("pcvr") === "fail";
    let done = 0;
    const timer = setInterval(() => {
      done = Math.min(size, done + size / 12);
      if (fail && done > size / 2) {
        clearInterval(timer);
        demoSetPcvr({ kind: "failed", phone, reason: "download" });
        return;
      }
      if (done < size) {
        demoSetPcvr({ kind: "downloading", phone, done, total: size });
        return;
      }
      clearInterval(timer);
      demoSetPcvr({ kind: "starting", phone });
      const ready = {
        kind: "ready" as const,
        phone,
        version: phone === "android" ? "21.0.0-dev14+nightly.2026.10.17" : "20.14.1",
        steamvr: "on" as const,
        playing: false,
      };
      setTimeout(() => demoSetPcvr({ ...ready, steamvr: "opening" }), 1500);
      setTimeout(() => demoSetPcvr(ready), 2500);
      setTimeout(() => demoSetPcvr({ ...ready, playing: true }), 4000);
    }, 300);
  };

  const monitorIndex = (id: unknown) => state.monitors.findIndex((m) => m.id === Number(id));

  const demoCommands: Record<string, Command> = {
    app_version: () => "0.1.0",
    glasses_state: () => copy(state.glasses),
    tracking: () => state.glasses.connected,
    permissions_status: () => copy(state.perms),
    request_permission: ({ kind }) => {
      setTimeout(() => {
        if (kind === "accessibility") state.perms.accessibility = true;
        else if (kind === "audio") state.perms.systemAudio = true;
        else state.perms.screenRecording = true;
      }, 2500);
    },
    launch: () => demoSetSpace(true),
    stop_space: () => demoSetSpace(false),
    space_running: () => state.space,
    monitors: () => demoMonitorList(),
    add_monitor: () => {
      let id = 1;
      while (state.monitors.some((m) => m.id === id)) id += 1;
      state.monitors.push({ id, ...resolutionOption(1280, 720) });
      demoPublishMonitors();
    },
    remove_monitor: ({ id }) => {
      const i = monitorIndex(id);
      if (state.monitors.length > 1 && i >= 0) {
        state.monitors.splice(i, 1);
        demoPublishMonitors();
      }
    },
    set_monitor_resolution: ({ id, width, height }) => {
      const i = monitorIndex(id);
      if (i < 0) return;
      state.monitors[i] = { id: state.monitors[i].id, ...resolutionOption(Number(width), Number(height)) };
      demoPublishMonitors();
    },
    list_display_controls: (): DisplayControlEntry[] =>
      state.glasses.connected
        ? [{ id: "brightness", kind: "level", value: state.brightness, min: 0, max: 9, inches: null }]
        : [],
    set_display_control: ({ id, value }) => {
      if (id === "brightness") state.brightness = Number(value);
    },
    get_settings: () => copy(state.settings),
    set_setting: ({ setting }) => {
      const change = (setting ?? {}) as Partial<Settings>;
      state.settings = { ...state.settings, ...change };
      if ("remote" in change) {
        const on = state.settings.remote;
        state.remote = { on, asking: null, code: null, connected: [], error: state.remote.error, announce: on ? "registered" : "none" };
        demoEmit("quon://remote", copy(state.remote));
      }
      demoEmit("quon://settings", copy(state.settings));
    },
    get_launch_at_login: () => false,
    remote_state: () => copy(state.remote),
    remote_phones: () => copy(state.phones),
    remote_forget: ({ id }) => {
      state.phones = state.phones.filter((p) => p.id !== id);
      return copy(state.phones);
    },
    update_ready: () => state.update,
    install_update: async () => {
      await sleep(1200);
      if (params.get("update") === "fail") return false;
      // The system's package manager refused it: how to install the package by hand.
      if (params.get("update") === "byhand") {
        throw JSON.stringify({
          byHand: "refused",
          url: "https://updates.example.com/desktop/quon-app_0.2.0_amd64.deb",
          command: "sudo apt install ./quon-app_0.2.0_amd64.deb",
        });
      }
      const next = new URLSearchParams(search);
      next.delete("update");
      env.reload(next.toString());
      return null;
    },
    pcvr_status: () => copy(state.pcvr),
    pcvr_start: ({ phone }) => {
      startPcvr(phone);
    },
    pcvr_open_steamvr: () => {
      if (state.pcvr.kind === "ready") demoSetPcvr({ ...state.pcvr, steamvr: "on" });
    },
    recenter: () => {},
    refresh_display_controls: () => {},
    set_launch_at_login: () => {},
    replay_guide: () => {},
    set_compact: () => {},
    pcvr_open_dashboard: () => {},
    pcvr_get_steamvr: () => {},
    quit: () => {},
  };

  const demoCall = async (name: string, args: Record<string, unknown>, fallback: unknown) => {
    const handler = demoCommands[name];
    if (!handler) {
      await Promise.resolve();
      return fallback;
    }
    const answer = await handler(args);
    return answer === undefined ? undefined : answer;
  };

  // The timed events of a page load.
  const start = () => {
    if (params.has("update")) {
      setTimeout(() => {
        state.update = "0.2.0";
        demoEmit("quon://update", "0.2.0");
      }, 3000);
    }
    if (params.get("glasses") !== "off") {
      setTimeout(() => {
        state.glasses = { connected: true, model: "XREAL One Pro" };
        demoEmit("quon://glasses", copy(state.glasses));
        if (state.settings.autoOpen) void demoSetSpace(true);
      }, 2000);
      setTimeout(() => demoEmit("quon://tracking", true), 2500);
      setInterval(() => {
        if (!state.glasses.connected || !env.visible()) return;
        const t = env.seconds();
        demoEmit("quon://pose", [14 * Math.sin(t / 2.6), 4 * Math.sin(t / 1.9), 5 * Math.sin(t / 2.2 + 1)]);
      }, 33);
    }
  };

  const backend: Backend = { call: demoCall, listen: demoListen };
  return {
    state,
    demoCommands,
    demoCall,
    demoListen,
    demoEmit,
    demoMonitorList,
    demoPublishMonitors,
    demoSetSpace,
    demoSetPcvr,
    start,
    backend,
  };
}

// Loaded by the demo bundle's entry: one demo per page.
export function installDemo(): void {
  const demo = createDemo(typeof window === "undefined" ? "" : window.location.search);
  installBackend(demo.backend);
  demo.start();
}

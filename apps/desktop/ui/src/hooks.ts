// The state hooks: each loads its piece through `api`, keeps it, replaces it on the matching event and, for
// most pieces, loads it again whenever the window gets the focus.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  api,
  defaultSettings,
  emptyMonitorList,
  offPairingStatus,
  onGlasses,
  onMonitors,
  onPose,
  onRemote,
  onScreenFull,
  onSettings,
  onSpace,
  onSwitching,
  onTracking,
  onUpdate,
  type Unlisten,
} from "./bridge";
import type {
  DisplayControlEntry,
  GlassesStatus,
  MonitorList,
  PairedPhone,
  PairingStatus,
  SettingChange,
  Settings,
} from "./types";

type Subscriber<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

// Keeps `handler` (the newest one) subscribed for as long as the component lives. A stop function that
// arrives after the component went away is called at once.
export function useEvent<T>(subscribe: Subscriber<T>, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let stop: Unlisten | null = null;
    subscribe((p) => latest.current(p)).then((s) => {
      if (gone) s();
      else stop = s;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [subscribe]);
}

export function useWindowFocus(callback: () => void): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    const listener = () => latest.current();
    window.addEventListener("focus", listener);
    return () => window.removeEventListener("focus", listener);
  }, []);
}

export const noGlasses: GlassesStatus = Object.freeze({ connected: false, model: "" }) as GlassesStatus;

export const CONTROL_POLL_MS = 2000;
export const CONTROL_MUTE_MS = 1500;
export const PENDING_MS = 5000;
export const POSE_REST_MS = 800;

export function useGlassesSpace() {
  const [glasses, setGlasses] = useState<GlassesStatus>(noGlasses);
  const [space, setSpace] = useState(false);
  const [known, setKnown] = useState(false);
  const [list, setList] = useState<MonitorList>(emptyMonitorList);
  const [controls, setControls] = useState<DisplayControlEntry[]>([]);
  const [switching, setSwitching] = useState(false);
  const [screenFull, setScreenFull] = useState(false);
  const [pending, setPending] = useState(false);
  const lastControlChange = useRef(0);
  const pendingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const fullTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const loadMonitors = useCallback(() => api.monitors().then(setList), []);
  const load = useCallback(() => {
    let answers = 0;
    const one = () => {
      answers += 1;
      if (answers === 2) setKnown(true);
    };
    api.glassesState().then((g) => {
      setGlasses(g);
      one();
    });
    api.spaceRunning().then((s) => {
      setSpace(s);
      one();
    });
    loadMonitors();
  }, [loadMonitors]);

  useEffect(() => load(), [load]);
  useWindowFocus(load);

  useEvent(onGlasses, setGlasses);
  useEvent(onMonitors, setList);
  useEvent(onSpace, (open) => {
    setSpace(open);
    setPending(false);
  });
  useEvent(onSwitching, setSwitching);
  useEvent(onScreenFull, (ms) => {
    setScreenFull(true);
    if (fullTimer.current) clearTimeout(fullTimer.current);
    fullTimer.current = setTimeout(() => setScreenFull(false), ms);
  });

  // Display controls follow the glasses' connected flag.
  const connected = glasses.connected;
  useEffect(() => {
    if (!connected) {
      setControls([]);
      return;
    }
    let running = true;
    const poll = () => {
      api.listDisplayControls().then((entries) => {
        if (running && Date.now() - lastControlChange.current > CONTROL_MUTE_MS) setControls(entries);
      });
    };
    void api.refreshDisplayControls();
    poll();
    const timer = setInterval(poll, CONTROL_POLL_MS);
    return () => {
      running = false;
      clearInterval(timer);
    };
  }, [connected]);

  useEffect(
    () => () => {
      if (pendingTimer.current) clearTimeout(pendingTimer.current);
      if (fullTimer.current) clearTimeout(fullTimer.current);
    },
    [],
  );

  const toggleSpace = () => {
    setPending(true);
    if (pendingTimer.current) clearTimeout(pendingTimer.current);
    pendingTimer.current = setTimeout(() => setPending(false), PENDING_MS);
    if (space) void api.stopSpace();
    else void api.launch();
  };
  const addMonitor = () => {
    if (!list.canAdd) return;
    api.addMonitor().then(loadMonitors);
  };
  const removeMonitor = (id: number) => {
    if (!list.canRemove) return;
    setList((l) => ({ ...l, monitors: l.monitors.filter((m) => m.id !== id) }));
    api.removeMonitor(id).then(loadMonitors);
  };
  const setResolution = (id: number, width: number, height: number) => {
    setList((l) => ({ ...l, monitors: l.monitors.map((m) => (m.id === id ? { ...m, width, height } : m)) }));
    api.setMonitorResolution(id, width, height).then(loadMonitors);
  };
  const setControl = (control: DisplayControlEntry, value: number) => {
    lastControlChange.current = Date.now();
    setControls((cs) => cs.map((c) => (c.id === control.id ? { ...c, value } : c)));
    void api.setDisplayControl(control.id, value);
  };
  const recenter = () => void api.recenter();

  return {
    ...list,
    glasses,
    space,
    known,
    pending,
    screenFull,
    switching,
    controls,
    brightness: controls.find((c) => c.id === "brightness") ?? null,
    toggleSpace,
    addMonitor,
    removeMonitor,
    setResolution,
    setControl,
    recenter,
  };
}

export function useTracking(connected: boolean): boolean {
  const [alive, setAlive] = useState(false);
  useEffect(() => {
    let current = true;
    api.tracking().then((t) => {
      if (current) setAlive(t);
    });
    return () => {
      current = false;
    };
  }, [connected]);
  useEvent(onTracking, setAlive);
  return connected && alive;
}

export interface Pose {
  yaw: number;
  pitch: number;
  roll: number;
}

export function usePose<E extends Element>(apply: (element: E, pose: Pose | null) => void) {
  const ref = useRef<E | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(apply);
  latest.current = apply;
  useEvent(onPose, ([yaw, pitch, roll]) => {
    const el = ref.current;
    if (!el) return;
    latest.current(el, { yaw, pitch, roll });
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      if (ref.current) latest.current(ref.current, null);
    }, POSE_REST_MS);
  });
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return ref;
}

export function useRemote() {
  const [remote, setRemote] = useState<PairingStatus>(offPairingStatus);
  const [phones, setPhones] = useState<PairedPhone[]>([]);
  const load = useCallback(() => {
    api.remoteState().then(setRemote);
    api.remotePhones().then(setPhones);
  }, []);
  useEffect(() => load(), [load]);
  useWindowFocus(load);
  useEvent(onRemote, (status) => {
    setRemote(status);
    api.remotePhones().then(setPhones);
  });
  const forget = (id: string) => api.remoteForget(id).then(setPhones);
  return { remote, phones, forget };
}

export function useSettings() {
  const [settings, setSettings] = useState<Settings>(defaultSettings);
  useEffect(() => {
    api.getSettings().then(setSettings);
  }, []);
  useEvent(onSettings, setSettings);
  const set = (change: SettingChange) => {
    setSettings((s) => ({ ...s, ...change }));
    void api.set(change);
  };
  return { settings, set };
}

export function useUpdate(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  const load = useCallback(() => {
    api.updateReady().then(setVersion);
  }, []);
  useEffect(() => load(), [load]);
  useWindowFocus(load);
  useEvent(onUpdate, setVersion);
  return version;
}

export const safeStorage = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string | null): void {
    try {
      if (value === null) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, value);
    } catch {
      // storage unavailable: the choice is not remembered
    }
  },
};

// Every call the page makes to the native side and every native event it hears. Views and hooks use only
// `api`, the event subscribers and the two window operations below; none of them talks to the shell's bridge.
import type {
  DisplayControlEntry,
  GlassesStatus,
  MocapStatus,
  MonitorList,
  PairedPhone,
  PairingStatus,
  PcvrStatus,
  PermissionKind,
  PermissionsStatus,
  PoseTriple,
  SettingChange,
  Settings,
} from "./types";

// What the shell puts on the page: window.__QUON__.
interface ShellEvent {
  event: string;
  id: number;
  payload: unknown;
}
export interface ShellBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void>;
}

export const BRIDGE_GLOBAL = "__QUON__";

function shellBridge(): ShellBridge | undefined {
  if (typeof window === "undefined") return undefined;
  return (window as unknown as Record<string, ShellBridge | undefined>)[BRIDGE_GLOBAL];
}

// Decided anew on every call.
export function inShell(): boolean {
  return shellBridge() !== undefined;
}

// What answers outside the shell. Only the demo bundle installs one; the shipped bundle has none, so a page
// without the bridge never shows invented glasses or phones.
export interface Backend {
  call(name: string, args: Record<string, unknown>, fallback: unknown): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
}
let backend: Backend | null = null;
export function installBackend(b: Backend | null): void {
  backend = b;
}

function warn(name: string, error: unknown): void {
  console.warn(`[quon] command '${name}' failed:`, error);
}

// A command's answer, or `fallback` when it fails (with one console warning); `onError`, when given, also gets
// what the failure carried (the rejection's value).
export async function callCommand<T>(
  name: string,
  args: Record<string, unknown>,
  fallback: T,
  onError?: (error: unknown) => void,
): Promise<T> {
  const bridge = shellBridge();
  try {
    if (bridge) return (await bridge.invoke(name, args)) as T;
    if (backend) return (await backend.call(name, args, fallback)) as T;
    warn(name, "no bridge to the application");
    return fallback;
  } catch (error) {
    warn(name, error);
    onError?.(error);
    return fallback;
  }
}

// How to install a release by hand, when the application could not: its pkexec was refused ("refused") or is
// missing or could not ask for a password ("unavailable"), or the program is one the user may not write that no
// installed package owns ("unmanaged"). "install_update" rejects with this record as compact JSON.
export interface ByHand {
  byHand: "refused" | "unavailable" | "unmanaged";
  url: string;
  command: string;
}

export function parseByHand(rejection: unknown): ByHand | null {
  if (typeof rejection !== "string") return null;
  let value: unknown;
  try {
    value = JSON.parse(rejection);
  } catch {
    return null;
  }
  const r = value as Partial<ByHand> | null;
  if (r === null || typeof r !== "object") return null;
  if (r.byHand !== "refused" && r.byHand !== "unavailable" && r.byHand !== "unmanaged") return null;
  if (typeof r.url !== "string" || typeof r.command !== "string") return null;
  return { byHand: r.byHand, url: r.url, command: r.command };
}

// true: installed, the application restarts; false: it failed; a ByHand record: it is still ready, to be
// installed by hand.
export type InstallAnswer = boolean | ByHand;

export const defaultSettings: Settings = Object.freeze({
  menuBar: true,
  autoOpen: true,
  follow: false,
  anchor: null,
  remote: false,
  pauseUniversalControl: true,
  restore: Object.freeze({ universalControl: false, screenSize: null }),
}) as Settings;

export const emptyMonitorList: MonitorList = Object.freeze({
  monitors: [],
  room: 0,
  canAdd: false,
  canRemove: false,
  anchor: "space",
  resolutions: [],
  driver: "ready",
}) as MonitorList;

export const offPairingStatus: PairingStatus = Object.freeze({
  on: false,
  asking: null,
  code: null,
  connected: [],
  error: null,
  announce: "none",
}) as PairingStatus;

export const idleMocapStatus: MocapStatus = Object.freeze({
  phone: null,
  permission: "granted",
  camera: null,
  cameras: [],
  fixedExposure: false,
  step: null,
  views: 0,
  fps: 0,
  seeing: false,
}) as MocapStatus;

const none = undefined as void;
const call = callCommand;

export const api = {
  appVersion: () => call<string>("app_version", {}, ""),
  glassesState: () => call<GlassesStatus>("glasses_state", {}, { connected: false, model: "" }),
  tracking: () => call<boolean>("tracking", {}, false),
  permissionsStatus: () =>
    call<PermissionsStatus>("permissions_status", {}, { screenRecording: true, accessibility: true, systemAudio: true }),
  requestPermission: (kind: PermissionKind) => call<void>("request_permission", { kind }, none),
  launch: () => call<void>("launch", {}, none),
  stopSpace: () => call<void>("stop_space", {}, none),
  spaceRunning: () => call<boolean>("space_running", {}, false),
  monitors: () => call<MonitorList>("monitors", {}, emptyMonitorList),
  addMonitor: () => call<void>("add_monitor", {}, none),
  removeMonitor: (id: number) => call<void>("remove_monitor", { id }, none),
  setMonitorResolution: (id: number, width: number, height: number) =>
    call<void>("set_monitor_resolution", { id, width, height }, none),
  recenter: () => call<void>("recenter", {}, none),
  listDisplayControls: () => call<DisplayControlEntry[]>("list_display_controls", {}, []),
  setDisplayControl: (id: string, value: number) => call<void>("set_display_control", { id, value }, none),
  refreshDisplayControls: () => call<void>("refresh_display_controls", {}, none),
  getSettings: () => call<Settings>("get_settings", {}, defaultSettings),
  set: (setting: SettingChange) => call<void>("set_setting", { setting }, none),
  getLaunchAtLogin: () => call<boolean>("get_launch_at_login", {}, false),
  setLaunchAtLogin: (on: boolean) => call<void>("set_launch_at_login", { on }, none),
  remoteState: () => call<PairingStatus>("remote_state", {}, offPairingStatus),
  remotePhones: () => call<PairedPhone[]>("remote_phones", {}, []),
  remoteForget: (id: string) => call<PairedPhone[]>("remote_forget", { id }, []),
  replayGuide: () => call<void>("replay_guide", {}, none),
  setCompact: (compact: boolean) => call<void>("set_compact", { compact }, none),
  updateReady: () => call<string | null>("update_ready", {}, null),
  installUpdate: async (): Promise<InstallAnswer> => {
    const failure: { byHand: ByHand | null } = { byHand: null };
    const answer = await call<unknown>("install_update", {}, false, (error) => {
      failure.byHand = parseByHand(error);
    });
    if (answer !== false) return true;
    return failure.byHand ?? false;
  },
  pcvrStatus: () => call<PcvrStatus>("pcvr_status", {}, { kind: "unsupported" }),
  pcvrStart: (phone?: "android" | "ios") => call<void>("pcvr_start", { phone: phone ?? null }, none),
  pcvrOpenDashboard: () => call<void>("pcvr_open_dashboard", {}, none),
  pcvrGetSteamVr: () => call<void>("pcvr_get_steamvr", {}, none),
  pcvrOpenSteamVr: () => call<void>("pcvr_open_steamvr", {}, none),
  mocapStatus: () => call<MocapStatus>("mocap_status", {}, idleMocapStatus),
  mocapCalibrate: () => call<void>("mocap_calibrate", {}, none),
  mocapMoved: () => call<void>("mocap_moved", {}, none),
  mocapCamera: (name: string) => call<void>("mocap_camera", { name }, none),
  quit: () => call<void>("quit", {}, none),
};

export type Unlisten = () => void;

export function listenEvent<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = shellBridge();
  if (bridge) return bridge.listen(name, (e) => handler(e.payload as T));
  if (backend) return Promise.resolve(backend.listen(name, (p) => handler(p as T)));
  return Promise.resolve(() => {});
}

type Subscriber<T> = (handler: (payload: T) => void) => Promise<Unlisten>;
const subscriber =
  <T>(name: string): Subscriber<T> =>
  (handler) =>
    listenEvent<T>(name, handler);

export const onGlasses = subscriber<GlassesStatus>("quon://glasses");
export const onSpace = subscriber<boolean>("quon://space");
export const onMonitors = subscriber<MonitorList>("quon://monitors");
export const onSwitching = subscriber<boolean>("quon://switching");
export const onScreenFull = subscriber<number>("quon://screen-full");
export const onTracking = subscriber<boolean>("quon://tracking");
export const onPose = subscriber<PoseTriple>("quon://pose");
export const onRemote = subscriber<PairingStatus>("quon://remote");
export const onUpdate = subscriber<string>("quon://update");
export const onSettings = subscriber<Settings>("quon://settings");
export const onPcvr = subscriber<PcvrStatus>("quon://pcvr");
export const onMocap = subscriber<MocapStatus>("quon://mocap");
export const onNeedsPermission = subscriber<PermissionKind>("quon://needs-permission");

interface WindowInfo {
  label: string;
}

async function findWindow(bridge: ShellBridge, label: string): Promise<boolean> {
  const windows = (await bridge.invoke("plugin:window|get_all_windows", {})) as (string | WindowInfo)[];
  return windows.some((w) => (typeof w === "string" ? w : w.label) === label);
}

export async function showMainWindow(): Promise<void> {
  const bridge = shellBridge();
  if (!bridge) return;
  if (!(await findWindow(bridge, "main"))) return;
  await bridge.invoke("plugin:window|show", { label: "main" });
  await bridge.invoke("plugin:window|set_focus", { label: "main" });
}

export async function hidePopover(): Promise<void> {
  const bridge = shellBridge();
  if (!bridge) return;
  if (!(await findWindow(bridge, "popover"))) return;
  await bridge.invoke("plugin:window|hide", { label: "popover" });
}

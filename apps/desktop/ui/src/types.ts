// The records the native side sends, as the page receives them (JSON keys as the application writes them).

export interface GlassesStatus {
  connected: boolean;
  model: string;
  screen?: boolean;
}

// What a desktop session may be unable to give, by the keys the native side names them by.
export type Capability =
  | "capture"
  | "virtual_displays"
  | "display_modes"
  | "input"
  | "text"
  | "clipboard"
  | "arrange_chord"
  | "pointer"
  | "fullscreen";

// The desktop session ("x11", "wayland"... as the session names itself; "" when it does not), whether Quonix
// supports that desktop, and every capability it cannot give there.
export interface PlatformStatus {
  session: string;
  supported: boolean;
  missing: Capability[];
}

export interface PermissionsStatus {
  screenRecording: boolean;
  accessibility: boolean;
  systemAudio: boolean;
  platform?: PlatformStatus;
}

export type Shape = "standard" | "ultrawide" | "vertical";

export interface ResolutionOption {
  width: number;
  height: number;
  shape: Shape;
  name: string;
  sharpest: boolean;
}

export interface MonitorEntry extends ResolutionOption {
  id: number;
  // Saved, but the computer had no room to show it (the X server cannot hold another display).
  notShown?: boolean;
}

export type Anchor = "space" | "screen";
export type Driver = "ready" | "failed" | "installing" | "declined" | "missing";

export interface MonitorList {
  monitors: MonitorEntry[];
  room: number;
  canAdd: boolean;
  canRemove: boolean;
  anchor: Anchor;
  resolutions: ResolutionOption[];
  driver: Driver;
}

export interface DisplayControlEntry {
  id: string;
  kind: "level" | "meters" | "factor" | "toggle";
  value: number;
  min: number;
  max: number;
  inches: number | null;
}

// Whether phones find this computer on their own: its announcement on the local network (mDNS) is registered,
// not (yet) made, or failed because no announcing service runs or it refused.
export type Announce = "none" | "registered" | "noDaemon" | "failed";

export interface PairingStatus {
  on: boolean;
  asking: string | null;
  code: string | null;
  connected: string[];
  error: string | null;
  announce: Announce;
}

export interface PairedPhone {
  id: string;
  name: string;
  lastSeen: number;
}

export type PcvrPhone = "android" | "ios" | null;
export type PcvrStatus =
  | { kind: "unsupported" }
  | { kind: "noSteamVr" }
  | { kind: "idle"; phone: PcvrPhone }
  | { kind: "downloading"; phone: PcvrPhone; done: number; total: number }
  | { kind: "starting"; phone: PcvrPhone }
  | { kind: "ready"; phone: PcvrPhone; version: string; steamvr: "off" | "opening" | "on"; playing: boolean }
  | {
      kind: "failed";
      phone: PcvrPhone;
      reason: "download" | "checksum" | "extract" | "declined" | "firewall" | "steamvr";
    };

export type MocapStep =
  | "camera"
  | "lens"
  | "pair"
  | "no-phone"
  | "power"
  | "learn"
  | "light"
  | "light-failed"
  | "place"
  | "ready";

export interface MocapStatus {
  phone: string | null;
  permission: "granted" | "ask" | "denied";
  camera: string | null;
  cameras: string[];
  fixedExposure: boolean;
  step: MocapStep | null;
  views: number;
  fps: number;
  seeing: boolean;
}

export interface Restore {
  universalControl: boolean;
  screenSize: number | null;
}

export interface Settings {
  menuBar: boolean;
  autoOpen: boolean;
  follow: boolean;
  anchor: Anchor | null;
  remote: boolean;
  pauseUniversalControl: boolean;
  restore: Restore;
  pcvrPhone?: string | null;
  pcvrGranted?: string[];
}

// One setting change: an object with one settings key.
export type SettingChange = Partial<Pick<Settings, "menuBar" | "autoOpen" | "follow" | "anchor" | "remote" | "pauseUniversalControl">>;

export type PermissionKind = "screen" | "accessibility" | "audio";

// [yaw, pitch, roll] in degrees.
export type PoseTriple = [number, number, number];

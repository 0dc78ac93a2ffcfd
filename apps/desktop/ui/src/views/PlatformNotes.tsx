// The desktop session and what it cannot give: a line per missing capability saying what the user loses and,
// where there is something to do, what; the band over window "main" that points at them; and the question every
// control asks before it offers something the session lacks.
import { useEffect, useState } from "react";
import { api } from "../bridge";
import { Button, Icon } from "../kit";
import { keyChord, translate, type TextKey } from "../texts";
import { theme } from "../theme";
import type { Capability, PlatformStatus } from "../types";

const capabilities: readonly Capability[] = [
  "capture",
  "virtual_displays",
  "display_modes",
  "input",
  "text",
  "clipboard",
  "arrange_chord",
  "pointer",
  "fullscreen",
];

export function lacks(platform: PlatformStatus | undefined, c: Capability): boolean {
  return platform?.missing.includes(c) ?? false;
}

// The capabilities the session lacks that this page knows, in their own order.
export function missingCapabilities(platform: PlatformStatus): Capability[] {
  return capabilities.filter((c) => platform.missing.includes(c));
}

export function hasLimits(platform: PlatformStatus | undefined): boolean {
  return platform !== undefined && (!platform.supported || missingCapabilities(platform).length > 0);
}

// The session as the user knows it: GNOME when Quonix runs on it through Wayland, another Wayland desktop by its
// protocol only.
export function sessionName(platform: PlatformStatus): string {
  if (platform.session === "wayland") return platform.supported ? "GNOME (Wayland)" : "Wayland";
  if (platform.session === "x11") return "X11";
  return platform.session === "" ? "?" : platform.session;
}

// The session's status, once: it does not change while the program runs.
export function usePlatform(): PlatformStatus | undefined {
  const [platform, setPlatform] = useState<PlatformStatus | undefined>(undefined);
  useEffect(() => {
    let gone = false;
    void api.permissionsStatus().then((s) => {
      if (!gone) setPlatform(s.platform);
    });
    return () => {
      gone = true;
    };
  }, []);
  return platform;
}

export function PlatformNotes({ platform }: { platform: PlatformStatus }) {
  const missing = missingCapabilities(platform);
  return (
    <div data-platform={platform.session} style={{ marginTop: 12, display: "flex", flexDirection: "column", gap: 6 }}>
      <div style={{ fontSize: 12, fontWeight: 600, color: theme.faint }}>
        {translate("platform.session", { session: sessionName(platform) })}
      </div>
      {!platform.supported && (
        <div data-unsupported="" style={{ fontSize: 13, color: theme.amber }}>
          {translate("platform.unsupported")}
        </div>
      )}
      {missing.map((c) => (
        <div key={c} data-missing={c} style={{ display: "flex", gap: 8, alignItems: "flex-start", fontSize: 12.5, color: theme.dim }}>
          <Icon name="info" size={14} style={{ color: theme.amber, flexShrink: 0, marginTop: 1 }} />
          <span>{translate(`platform.lost.${c}` as TextKey, { center: keyChord("R") })}</span>
        </div>
      ))}
    </div>
  );
}

export function PlatformBand({ platform, onDetails }: { platform: PlatformStatus | undefined; onDetails: () => void }) {
  if (!hasLimits(platform)) return null;
  return (
    <div
      data-banner="platform"
      style={{
        flexShrink: 0,
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        gap: 10,
        padding: "6px 16px",
        background: "rgba(255,180,84,0.07)",
        borderBottom: `0.5px solid ${theme.hair2}`,
        fontSize: 13,
      }}
    >
      <Icon name="info" size={15} style={{ color: theme.amber }} />
      <span>{translate(platform!.supported ? "platform.limited" : "platform.unsupported")}</span>
      <Button action="platform-details" variant="ghost" size="sm" onClick={onDetails} style={{ color: theme.amber }}>
        {translate("platform.details")}
      </Button>
    </div>
  );
}

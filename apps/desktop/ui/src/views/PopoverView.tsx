// The menu-bar popover: which glasses, tracking, open or close the space, Center, the monitor count, the
// brightness, opening window "main", and Quit.
import { api, hidePopover, showMainWindow } from "../bridge";
import { useGlassesSpace, useTracking } from "../hooks";
import { Button, Icon, KeyHint, StatusDot } from "../kit";
import { keyChord, translate, type TextKey } from "../texts";
import { theme } from "../theme";
import { BrightnessSlider } from "./MainView";
import { lacks, usePlatform } from "./PlatformNotes";
import { tints } from "./shared";

export function popoverStatus(connected: boolean, tracking: boolean, space: boolean): { color: string; text: TextKey } {
  if (connected) return tracking ? { color: theme.cyan, text: "status.tracking" } : { color: theme.dim, text: "status.connected" };
  return space ? { color: theme.amber, text: "status.previewOpen" } : { color: theme.dim, text: "pop.plugIn" };
}

export function brightnessPercent(value: number, min: number, max: number): number {
  const d = max - min || 1;
  return Math.round(((value - min) / d) * 100);
}

const rowStyle = { display: "flex", alignItems: "center", gap: 11, height: 46, padding: "0 14px", boxSizing: "border-box" as const };

function RoundButton({ icon, label, disabled, onClick, action }: { icon: string; label: string; disabled: boolean; onClick: () => void; action: string }) {
  return (
    <button
      type="button"
      className="qn-btn qn-b-glass"
      data-action={action}
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={onClick}
      style={{ width: 26, height: 26, borderRadius: "50%", padding: 0, display: "flex", alignItems: "center", justifyContent: "center", cursor: "pointer" }}
    >
      <Icon name={icon} size={14} stroke={2.4} />
    </button>
  );
}

export function PopoverView() {
  const s = useGlassesSpace();
  const tracking = useTracking(s.glasses.connected);
  const platform = usePlatform();
  const connected = s.glasses.connected;
  const status = popoverStatus(connected, tracking, s.space);
  // Opening the space on the glasses, and the chord's key hint, only where the session gives them.
  const cannotOpen = connected && !s.space && lacks(platform, "fullscreen");
  const chord = !lacks(platform, "arrange_chord");
  const button = connected
    ? s.space
      ? { variant: "glass" as const, icon: "power", text: "action.close" as TextKey }
      : { variant: "primary" as const, icon: "power", text: "action.open" as TextKey }
    : s.space
      ? { variant: "glass" as const, icon: "x", text: "action.closePreview" as TextKey }
      : { variant: "glass" as const, icon: "eye", text: "action.preview" as TextKey };
  const last = s.monitors.at(-1);
  const hairline = `0.5px solid ${theme.hair2}`;
  return (
    <div style={{ padding: 10, fontFamily: theme.font, color: theme.text, boxSizing: "border-box" }}>
      <div
        style={{
          borderRadius: 20,
          overflow: "hidden",
          background: "rgba(20,20,27,0.96)",
          border: `0.5px solid ${theme.hair}`,
          boxShadow: "inset 0 1px 0 rgba(255,255,255,0.05), 0 18px 50px rgba(0,0,0,0.55)",
        }}
      >
        <div style={{ display: "flex", alignItems: "center", gap: 12, padding: "16px 16px 14px" }}>
          <div
            style={{
              width: 42,
              height: 42,
              borderRadius: 13,
              flexShrink: 0,
              display: "flex",
              alignItems: "center",
              justifyContent: "center",
              color: connected ? theme.cyan : theme.dim,
              background: connected ? `rgba(${tints.cyan},0.12)` : "rgba(255,255,255,0.05)",
              border: connected ? `1px solid ${theme.cyan}55` : `0.5px solid ${theme.hair}`,
            }}
          >
            <Icon name="glasses" size={24} stroke={1.7} />
          </div>
          <div style={{ minWidth: 0 }}>
            <div style={{ fontSize: 14.5, fontWeight: 650 }}>{connected ? s.glasses.model : translate("pop.noGlasses")}</div>
            <div
              data-status=""
              style={{ marginTop: 3, display: "flex", alignItems: "center", gap: 6, fontSize: 12, fontWeight: 600, color: status.color, whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}
            >
              {(connected || s.space) && <StatusDot color={status.color} size={6} pulse={tracking} />}
              <span>{translate(status.text)}</span>
              {connected && s.space && (
                <>
                  <span style={{ color: theme.faint }}>·</span>
                  <span style={{ color: theme.text }}>{translate("status.spaceOpen")}</span>
                </>
              )}
            </div>
          </div>
        </div>
        <div style={{ padding: "0 12px" }}>
          <Button
            action="space"
            variant={button.variant}
            size="lg"
            icon={button.icon}
            busy={s.pending}
            disabled={cannotOpen}
            title={cannotOpen ? translate("platform.lost.fullscreen") : undefined}
            onClick={s.toggleSpace}
            style={{ width: "100%", height: 44 }}
          >
            {translate(button.text)}
          </Button>
        </div>
        <div style={{ margin: "10px 12px 0", borderRadius: 14, background: "rgba(255,255,255,0.04)", border: `0.5px solid ${theme.hair}` }}>
          <button
            type="button"
            className="qn-btn qn-b-ghost"
            disabled={!s.space}
            data-action="center"
            title={chord ? undefined : translate("platform.chordOff", { center: keyChord("R") })}
            onClick={s.recenter}
            style={{ ...rowStyle, width: "100%", border: "none", borderBottom: hairline, borderRadius: 0, cursor: "pointer", font: "inherit", color: theme.text }}
          >
            <Icon name="recenter" size={17} style={{ color: theme.cyan }} />
            <span style={{ fontSize: 13, fontWeight: 600 }}>{translate("action.center")}</span>
            {chord && (
              <span style={{ marginLeft: "auto" }}>
                <KeyHint keys={keyChord("R")} />
              </span>
            )}
          </button>
          <div style={{ ...rowStyle, borderBottom: s.brightness ? hairline : undefined }}>
            <Icon name="monitor" size={17} style={{ color: theme.dim }} />
            <span style={{ fontSize: 13, fontWeight: 600 }}>{translate("pop.monitors")}</span>
            <span style={{ marginLeft: "auto", display: "flex", alignItems: "center", gap: 10 }}>
              <RoundButton
                action="remove-one"
                icon="minus"
                label={translate("pop.removeOne")}
                disabled={!s.canRemove}
                onClick={() => last && s.removeMonitor(last.id)}
              />
              <span data-count="" style={{ fontSize: 14, fontWeight: 700, fontVariantNumeric: "tabular-nums" }}>
                {s.monitors.length}
              </span>
              <RoundButton action="add-one" icon="plus" label={translate("pop.addOne")} disabled={!s.canAdd} onClick={s.addMonitor} />
            </span>
          </div>
          {s.brightness && (
            <div style={rowStyle}>
              <Icon name="sun" size={17} style={{ color: theme.dim }} />
              <div style={{ flex: 1 }}>
                <BrightnessSlider entry={s.brightness} onChange={(v) => s.setControl(s.brightness!, v)} />
              </div>
              <span data-percent="" style={{ width: 34, textAlign: "right", fontSize: 12, color: theme.dim, fontVariantNumeric: "tabular-nums" }}>
                {`${brightnessPercent(s.brightness.value, s.brightness.min, s.brightness.max)}%`}
              </span>
            </div>
          )}
        </div>
        <div style={{ marginTop: 12, borderTop: hairline, padding: 8, display: "flex", gap: 6 }}>
          <Button
            action="open-app"
            variant="ghost"
            size="sm"
            onClick={async () => {
              await showMainWindow();
              await hidePopover();
            }}
            style={{ color: theme.text }}
          >
            {translate("pop.openApp")}
          </Button>
          <Button action="quit" variant="ghost" size="sm" icon="power" onClick={() => void api.quit()} style={{ marginLeft: "auto" }}>
            {translate("pop.quit")}
          </Button>
        </div>
      </div>
    </div>
  );
}

// The settings sheet over window "main", and the band that offers a downloaded update.
import { useEffect, useState } from "react";
import { api, type ByHand } from "../bridge";
import { Button, Icon, LogoMark, richText, SettingRow, Toggle, Wordmark } from "../kit";
import { pcWording, translate } from "../texts";
import { glassSurface, theme } from "../theme";
import type { PairedPhone, PlatformStatus, SettingChange, Settings } from "../types";
import { PlatformNotes } from "./PlatformNotes";

export function SettingsSheet({
  settings,
  set,
  phones,
  platform,
  forget,
  onClose,
}: {
  settings: Settings;
  set: (change: SettingChange) => void;
  phones: PairedPhone[];
  // The desktop session and what it lacks; unknown until the native side answers.
  platform?: PlatformStatus;
  forget: (id: string) => void;
  onClose: () => void;
}) {
  const [launchAtLogin, setLaunchAtLogin] = useState(false);
  const [appVersionText, setAppVersionText] = useState("");

  useEffect(() => {
    api.getLaunchAtLogin().then(setLaunchAtLogin);
    api.appVersion().then(setAppVersionText);
  }, []);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose]);

  const hasPhones = phones.length > 0;
  return (
    <div
      data-veil=""
      onClick={onClose}
      style={{
        position: "fixed",
        inset: 0,
        zIndex: 20,
        background: "rgba(4,4,8,0.55)",
        backdropFilter: "blur(6px)",
        WebkitBackdropFilter: "blur(6px)",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        animation: "qnfade 0.2s",
      }}
    >
      <div
        role="dialog"
        aria-label={translate("settings.title")}
        onClick={(e) => e.stopPropagation()}
        style={{
          ...glassSurface,
          background: "rgba(22,22,30,0.96)",
          width: 460,
          maxWidth: "calc(100vw - 48px)",
          boxSizing: "border-box",
          borderRadius: 22,
          padding: "20px 24px 18px",
          boxShadow: "0 30px 80px rgba(0,0,0,0.6)",
          animation: "qnsheet 0.28s cubic-bezier(.3,.7,.3,1)",
          color: theme.text,
        }}
      >
        <div style={{ display: "flex", alignItems: "center", marginBottom: 4 }}>
          <span style={{ fontSize: 18, fontWeight: 700 }}>{translate("settings.title")}</span>
          <Button variant="ghost" size="sm" onClick={onClose} style={{ marginLeft: "auto", color: theme.amber }}>
            {translate("settings.done")}
          </Button>
        </div>
        {!pcWording && (
          <SettingRow label={translate("settings.pauseUc")} sub={translate("settings.pauseUcSub")}>
            <Toggle
              on={settings.pauseUniversalControl}
              label={translate("settings.pauseUc")}
              onChange={(on) => set({ pauseUniversalControl: on })}
            />
          </SettingRow>
        )}
        <SettingRow label={translate("settings.login")}>
          <Toggle
            on={launchAtLogin}
            label={translate("settings.login")}
            onChange={(on) => {
              setLaunchAtLogin(on);
              void api.setLaunchAtLogin(on);
            }}
          />
        </SettingRow>
        <SettingRow label={translate("settings.menuBar")} style={hasPhones ? undefined : { borderBottom: "none" }}>
          <Toggle on={settings.menuBar} label={translate("settings.menuBar")} onChange={(on) => set({ menuBar: on })} />
        </SettingRow>
        {hasPhones && (
          <div data-phones="" style={{ marginTop: 12 }}>
            <div style={{ fontSize: 12, fontWeight: 600, color: theme.faint, marginBottom: 4 }}>{translate("phone.paired")}</div>
            {phones.map((p) => (
              <div key={p.id} style={{ display: "flex", alignItems: "center", gap: 10, minHeight: 34 }}>
                <Icon name="phone" size={15} style={{ color: theme.dim }} />
                <span style={{ flex: 1, minWidth: 0, fontSize: 13.5, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
                  {p.name}
                </span>
                <Button action="forget" variant="ghost" size="sm" onClick={() => forget(p.id)}>
                  {translate("phone.forget")}
                </Button>
              </div>
            ))}
          </div>
        )}
        {platform !== undefined && <PlatformNotes platform={platform} />}
        <div style={{ display: "flex", alignItems: "center", gap: 8, marginTop: 14, paddingTop: 14, borderTop: `0.5px solid ${theme.hair2}` }}>
          <LogoMark size={16} />
          <Wordmark size={14} />
          {appVersionText !== "" && (
            <span style={{ marginLeft: "auto", fontSize: 12, color: theme.faint, fontVariantNumeric: "tabular-nums" }}>
              {translate("settings.version", { v: appVersionText })}
            </span>
          )}
        </div>
      </div>
    </div>
  );
}

const codeStyle = { fontFamily: "ui-monospace, monospace", fontSize: 11.5, color: theme.text, wordBreak: "break-all" } as const;

const byHandFailure = { refused: "update.refused", unavailable: "update.noAdmin", unmanaged: "update.unmanaged" } as const;

export function UpdateBanner({ version, onLater }: { version: string; onLater: () => void }) {
  const [updateBusy, setUpdateBusy] = useState(false);
  const [updateFailed, setUpdateFailed] = useState(false);
  // Set when the system's package manager did not take the update: why, and how to install it by hand.
  const [byHand, setByHand] = useState<ByHand | null>(null);
  const install = async () => {
    setUpdateBusy(true);
    setUpdateFailed(false);
    setByHand(null);
    const answer = await api.installUpdate();
    if (answer !== true) {
      setUpdateBusy(false);
      setUpdateFailed(true);
      if (answer !== false) setByHand(answer);
    }
  };
  const failure = byHand === null ? "update.failed" : byHandFailure[byHand.byHand];
  return (
    <div
      data-banner="update"
      style={{
        flexShrink: 0,
        display: "flex",
        flexWrap: "wrap",
        alignItems: "center",
        justifyContent: "center",
        rowGap: 4,
        columnGap: 10,
        padding: "6px 16px",
        background: "rgba(255,180,84,0.07)",
        borderTop: `0.5px solid ${theme.hair2}`,
        borderBottom: `0.5px solid ${theme.hair2}`,
        fontSize: 13,
        animation: "qnfade 0.25s",
      }}
    >
      <Icon name="refresh" size={15} style={{ color: theme.amber }} />
      <span style={{ fontWeight: 650 }}>{translate("update.ready")}</span>
      <span style={{ fontVariantNumeric: "tabular-nums", color: updateFailed ? theme.red : theme.faint }}>
        {updateFailed ? translate(failure) : translate("settings.version", { v: version })}
      </span>
      {byHand !== null && (
        <span data-by-hand="" style={{ flexBasis: "100%", textAlign: "center", fontSize: 12, color: theme.dim, userSelect: "text" }}>
          {richText(translate("update.byHand"), {
            url: <code style={codeStyle}>{byHand.url}</code>,
            command: <code style={codeStyle}>{byHand.command}</code>,
          })}
        </span>
      )}
      <span style={{ display: "inline-flex", gap: 6 }}>
        <Button action="update-later" variant="ghost" size="sm" disabled={updateBusy} onClick={onLater}>
          {translate("update.later")}
        </Button>
        <Button action="update-restart" variant="glass" size="sm" busy={updateBusy} onClick={() => void install()} style={{ color: theme.amber }}>
          {translate("update.restart")}
        </Button>
      </span>
    </div>
  );
}

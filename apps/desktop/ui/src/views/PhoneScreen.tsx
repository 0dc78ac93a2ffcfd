// Phone mode of window "main": waiting for the phone, the pairing code while a new phone pairs, and the
// connected phone with the monitors it shows; the PC-VR and motion-capture panels.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { api, idleMocapStatus, onMocap, onPcvr } from "../bridge";
import { useEvent } from "../hooks";
import { Button, Icon, richText, Spinner, StatusDot } from "../kit";
import { drawnSize, sizeText } from "../sizes";
import { isWindows, pcWording, translate, type TextKey } from "../texts";
import { theme } from "../theme";
import type { Announce, Driver, MocapStatus, MonitorEntry, PairingStatus, PcvrStatus } from "../types";
import { CenteredStack, Heading, PairingCodeDigits, PillButton, StatusPill, tints } from "./shared";

function FooterBand({ children }: { children: ReactNode }) {
  return (
    <div style={{ borderTop: `0.5px solid ${theme.hair2}`, padding: "16px 24px 20px", fontSize: 13, lineHeight: 1.5, color: theme.faint, textAlign: "center" }}>
      {children}
    </div>
  );
}

function PhonePicture() {
  return (
    <div style={{ position: "relative", width: 150, height: 220, display: "flex", alignItems: "center", justifyContent: "center" }}>
      <span
        style={{
          position: "absolute",
          width: 120,
          height: 120,
          borderRadius: "50%",
          border: `1.5px solid ${theme.cyan}59`,
          animation: "qnpulse 2.6s ease-out infinite",
        }}
      />
      <div
        style={{
          position: "relative",
          width: 112,
          height: 206,
          boxSizing: "border-box",
          borderRadius: 22,
          background: "#15151C",
          border: "1.5px solid rgba(255,255,255,0.28)",
          padding: "10px 10px",
          display: "flex",
          flexDirection: "column",
          gap: 8,
        }}
      >
        <span style={{ alignSelf: "center", width: 30, height: 6, borderRadius: 3, background: "rgba(255,255,255,0.18)" }} />
        <span style={{ fontSize: 9.5, fontWeight: 700, color: theme.text, marginTop: 6 }}>{translate("phone.computer")}</span>
        <div
          style={{
            height: 26,
            borderRadius: 9,
            background: `rgba(${tints.cyan},0.10)`,
            border: `1px solid rgba(${tints.cyan},0.45)`,
            display: "flex",
            alignItems: "center",
            gap: 6,
            padding: "0 7px",
          }}
        >
          <Icon name="monitor" size={13} style={{ color: theme.cyan }} />
          <span style={{ flex: 1, height: 4, borderRadius: 2, background: "rgba(255,255,255,0.55)" }} />
        </div>
        <span style={{ height: 26, borderRadius: 9, background: "rgba(255,255,255,0.04)" }} />
        <span style={{ height: 26, borderRadius: 9, background: "rgba(255,255,255,0.04)" }} />
      </div>
    </div>
  );
}

// A column that scrolls when the screen is short, with 29-px fades at the edges that have more behind them.
export function FadeList({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [edges, setEdges] = useState({ top: false, bottom: false });
  const measure = () => {
    const el = ref.current;
    if (!el) return;
    const top = el.scrollTop > 0;
    const bottom = el.scrollTop + el.clientHeight < el.scrollHeight - 1;
    setEdges((e) => (e.top === top && e.bottom === bottom ? e : { top, bottom }));
  };
  useLayoutEffect(measure);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.addEventListener("scroll", measure, { passive: true });
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    for (const child of Array.from(el.children)) observer?.observe(child);
    return () => {
      el.removeEventListener("scroll", measure);
      observer?.disconnect();
    };
  });
  const mask = `linear-gradient(to bottom, ${edges.top ? "transparent" : "#000"} 0, #000 29px, #000 calc(100% - 29px), ${edges.bottom ? "transparent" : "#000"} 100%)`;
  return (
    <div
      ref={ref}
      className="qn-scroll"
      data-fade={`${edges.top ? "top" : ""}${edges.bottom ? "bottom" : ""}`}
      style={{ display: "flex", flexDirection: "column", gap: 8, minHeight: 0, flex: "0 1 auto", overflow: "auto", maskImage: mask, WebkitMaskImage: mask }}
    >
      {children}
    </div>
  );
}

export function MonitorRow({ entry }: { entry: MonitorEntry }) {
  const { w, h } = drawnSize(entry.width, entry.height, 64, 38);
  return (
    <div style={{ display: "flex", alignItems: "center", gap: 14, padding: "10px 12px", borderRadius: 14, background: "rgba(255,255,255,0.04)", flexShrink: 0 }}>
      <div style={{ width: 64, height: 38, display: "flex", alignItems: "center", justifyContent: "center" }}>
        <div
          data-preview=""
          style={{
            width: w,
            height: h,
            borderRadius: 5,
            background: "linear-gradient(140deg, rgba(255,180,84,0.30), rgba(167,139,250,0.16) 55%, rgba(78,205,196,0.22))",
            border: "1px solid rgba(255,255,255,0.22)",
            boxSizing: "border-box",
          }}
        />
      </div>
      <div>
        <div style={{ fontSize: 14 }}>{translate("monitor.name", { n: entry.id })}</div>
        <div style={{ fontSize: 12.5, color: theme.faint, fontVariantNumeric: "tabular-nums" }}>{sizeText(entry.width, entry.height)}</div>
      </div>
    </div>
  );
}

function PanelButton({ onClick, children, action }: { onClick: () => void; children: ReactNode; action?: string }) {
  return (
    <button
      type="button"
      className="qn-btn qn-b-ghost"
      data-action={action}
      onClick={onClick}
      style={{ border: "none", fontSize: 12.5, fontWeight: 600, padding: "4px 8px", borderRadius: 8, cursor: "pointer", font: "inherit", whiteSpace: "nowrap" }}
    >
      {children}
    </button>
  );
}

function Panel({
  icon,
  iconColor,
  title,
  status,
  spinner,
  actions,
  role = "status",
  name,
}: {
  icon: string;
  iconColor: string;
  title?: ReactNode;
  status?: ReactNode;
  spinner?: boolean;
  actions?: ReactNode;
  role?: "status";
  name: string;
}) {
  return (
    <div
      role={role}
      data-panel={name}
      style={{
        display: "flex",
        alignItems: "center",
        gap: 10,
        padding: "10px 12px",
        borderRadius: 12,
        background: "rgba(255,255,255,0.04)",
        border: "1px solid rgba(255,255,255,0.08)",
        fontSize: 12.5,
        lineHeight: 1.4,
        textAlign: "left",
        width: "100%",
        boxSizing: "border-box",
      }}
    >
      <Icon name={icon} size={16} style={{ color: iconColor }} />
      <div style={{ flex: 1, minWidth: 0 }}>
        {title}
        {status}
      </div>
      {spinner && <Spinner size={15} />}
      {actions}
    </div>
  );
}

const phoneName = (phone: string | null) => (phone === "ios" ? "iPhone" : "Android");

export function downloadPercent(done: number, total: number): number {
  return Math.round((100 * done) / Math.max(1, total));
}

export function PcvrPanel() {
  const [status, setStatus] = useState<PcvrStatus>({ kind: "unsupported" });
  useEffect(() => {
    api.pcvrStatus().then(setStatus);
  }, []);
  useEvent(onPcvr, setStatus);
  if (!isWindows || status.kind === "unsupported") return null;
  let line: ReactNode = null;
  let color: string = theme.dim;
  let spinner = false;
  let actions: ReactNode = null;
  let extra: ReactNode = null;
  switch (status.kind) {
    case "idle":
      if (status.phone !== null) {
        line = translate(status.phone === "ios" ? "pcvr.sub.ios" : "pcvr.sub.android");
        actions = (
          <PanelButton action="pcvr-start" onClick={() => void api.pcvrStart()}>
            {translate("pcvr.start")}
          </PanelButton>
        );
      } else {
        line = translate("pcvr.ask");
        actions = (
          <>
            <PanelButton action="pcvr-android" onClick={() => void api.pcvrStart("android")}>
              Android
            </PanelButton>
            <PanelButton onClick={() => void api.pcvrStart("ios")}>iPhone</PanelButton>
          </>
        );
      }
      break;
    case "noSteamVr":
      line = translate("pcvr.noSteamVr");
      actions = (
        <>
          <PanelButton onClick={() => void api.pcvrGetSteamVr()}>{translate("pcvr.getSteamVr")}</PanelButton>
          <PanelButton onClick={() => void api.pcvrStart()}>{translate("pcvr.retry")}</PanelButton>
        </>
      );
      break;
    case "downloading":
      line = translate("pcvr.downloading", { pct: downloadPercent(status.done, status.total) });
      spinner = true;
      break;
    case "starting":
      line = translate("pcvr.starting");
      spinner = true;
      break;
    case "ready":
      if (status.steamvr === "off") {
        line = translate("pcvr.readyOff", { phone: phoneName(status.phone) });
        actions = <PanelButton onClick={() => void api.pcvrOpenSteamVr()}>{translate("pcvr.openSteamVr")}</PanelButton>;
      } else if (status.steamvr === "opening") {
        line = translate("pcvr.starting");
        spinner = true;
      } else {
        line = translate(status.playing ? "pcvr.playing" : "pcvr.ready");
        if (status.playing) color = theme.cyan;
        extra = (
          <button
            type="button"
            onClick={() => void api.pcvrOpenDashboard()}
            style={{ border: "none", background: "transparent", padding: 0, fontSize: 11.5, color: theme.faint, textDecoration: "underline", cursor: "pointer", font: "inherit" }}
          >
            {translate("pcvr.alvr")}
          </button>
        );
      }
      break;
    case "failed":
      line = translate(`pcvr.fail.${status.reason}` as TextKey);
      color = theme.red;
      actions = <PanelButton onClick={() => void api.pcvrStart(status.phone ?? undefined)}>{translate("pcvr.retry")}</PanelButton>;
      break;
  }
  return (
    <Panel
      name="pcvr"
      icon="eye"
      iconColor={theme.cyan}
      title={<div style={{ fontWeight: 650, color: theme.text }}>{translate("pcvr.title")}</div>}
      status={
        <>
          <div style={{ color }}>{line}</div>
          {extra}
        </>
      }
      spinner={spinner}
      actions={actions}
    />
  );
}

export function MocapPanel() {
  const [s, setStatus] = useState<MocapStatus>(idleMocapStatus);
  useEffect(() => {
    api.mocapStatus().then(setStatus);
  }, []);
  useEvent(onMocap, setStatus);
  if (s.phone === null) return null;
  let line: ReactNode = null;
  let color: string = theme.dim;
  let actions: ReactNode = null;
  if (s.permission === "ask") {
    line = translate("mocap.permission");
  } else if (s.permission === "denied") {
    line = translate("mocap.denied");
    color = theme.red;
  } else if (s.camera !== null) {
    if (s.step !== null) {
      line = translate(`mocap.step.${s.step}` as TextKey);
      if (s.step === "lens" && s.views > 0) line = `${line} · ${translate("mocap.photos", { n: s.views })}`;
      if (s.step === "learn" || s.step === "light-failed") {
        actions = <PanelButton onClick={() => void api.mocapCalibrate()}>{translate("mocap.learn")}</PanelButton>;
        if (s.step === "light-failed") color = theme.red;
      }
      if (s.step === "ready") {
        color = theme.cyan;
        actions = (
          <>
            <PanelButton onClick={() => void api.mocapCalibrate()}>{translate("mocap.relearn")}</PanelButton>
            <PanelButton onClick={() => void api.mocapMoved()}>{translate("mocap.moved")}</PanelButton>
          </>
        );
      }
    }
  } else {
    line = translate("mocap.noCamera");
  }
  const title = (
    <div style={{ fontWeight: 650, color: theme.text }}>
      {translate("mocap.title")}
      {s.camera !== null && <span style={{ fontWeight: 500, color: theme.faint }}>{` · ${s.camera}`}</span>}
      {s.camera !== null && s.fps !== 0 && <span style={{ fontWeight: 500, color: theme.faint }}>{` · ${s.fps} fps`}</span>}
    </div>
  );
  return (
    <Panel
      name="mocap"
      icon="eye"
      iconColor={s.seeing ? theme.cyan : theme.faint}
      title={title}
      status={
        <>
          {line !== null && <div style={{ color }}>{line}</div>}
          {s.camera !== null && !s.fixedExposure && (
            <div style={{ fontSize: 11.5, color: theme.faint }}>{translate("mocap.autoExposure")}</div>
          )}
          {s.cameras.length > 1 && (
            <select
              aria-label={translate("mocap.title")}
              value={s.camera ?? ""}
              onChange={(e) => void api.mocapCamera(e.target.value)}
              style={{ marginTop: 4, fontSize: 11.5, color: theme.dim, background: "transparent", border: "1px solid rgba(255,255,255,0.15)", borderRadius: 6 }}
            >
              {s.camera === null && <option value="" />}
              {s.cameras.map((c) => (
                <option key={c} value={c}>
                  {c}
                </option>
              ))}
            </select>
          )}
        </>
      }
      actions={actions}
    />
  );
}

const driverKey = (d: Driver) => `driver.${d}` as TextKey;

// Why phones cannot find this computer on their own, when they cannot: its announcement failed.
export function hiddenReason(announce: Announce | undefined): TextKey | null {
  if (announce === "noDaemon") return "phone.hidden.noDaemon";
  if (announce === "failed") return "phone.hidden.failed";
  return null;
}

export function PhoneScreen({
  remote,
  menuBar,
  ucPaused,
  monitors,
  canAdd = false,
  driver = "ready",
  addMonitor = () => {},
  onStop,
  onRetry,
}: {
  remote: PairingStatus;
  menuBar: boolean;
  ucPaused: boolean;
  monitors: MonitorEntry[];
  canAdd?: boolean;
  driver?: Driver;
  addMonitor?: () => void;
  onStop: () => void;
  onRetry: () => void;
}) {
  if (remote.code) {
    return (
      <div data-phone="pairing" style={{ flex: 1, minHeight: 0, display: "flex", flexDirection: "column" }}>
        <CenteredStack gap={24}>
          <StatusPill color={theme.amber} tint={tints.amber}>
            {translate("phone.wants", { device: remote.asking ?? "" })}
          </StatusPill>
          <Heading size={24} style={{ maxWidth: 300 }}>
            {translate("phone.codeTitle")}
          </Heading>
          <div
            style={{
              alignSelf: "stretch",
              padding: "24px 0 20px",
              borderRadius: 20,
              background: "rgba(255,180,84,0.07)",
              border: `1px solid ${theme.amber}66`,
              display: "flex",
              flexDirection: "column",
              alignItems: "center",
              gap: 6,
            }}
          >
            <PairingCodeDigits code={remote.code} size={46} />
            <span style={{ fontSize: 13, color: theme.faint }}>{translate("phone.codeAfter")}</span>
          </div>
        </CenteredStack>
        <FooterBand>{translate("phone.codeFoot")}</FooterBand>
      </div>
    );
  }
  const shown = remote.connected.at(-1);
  if (shown !== undefined) {
    return (
      <div data-phone="connected" style={{ flex: 1, minHeight: 0, display: "flex", flexDirection: "column" }}>
        <div style={{ flex: 1, minHeight: 0, display: "flex", flexDirection: "column", justifyContent: "center", gap: 18, padding: "6px 26px 10px" }}>
          <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 12 }}>
            <StatusPill color={theme.cyan} tint={tints.cyan}>
              {translate("phone.onPill", { device: shown })}
            </StatusPill>
            <Heading size={22}>{translate("phone.onTitle")}</Heading>
          </div>
          {ucPaused && !pcWording && (
            <div
              data-notice="uc"
              style={{
                display: "flex",
                alignItems: "center",
                gap: 10,
                padding: "10px 12px",
                borderRadius: 12,
                background: "rgba(255,255,255,0.04)",
                border: "1px solid rgba(255,255,255,0.08)",
                fontSize: 12.5,
                lineHeight: 1.4,
              }}
            >
              <Icon name="wifi" size={16} style={{ color: theme.cyan }} />
              <span style={{ flex: 1, color: theme.dim }}>{translate("phone.ucPaused")}</span>
              <PanelButton onClick={() => void api.set({ pauseUniversalControl: false })}>{translate("phone.ucKeep")}</PanelButton>
            </div>
          )}
          <FadeList>
            {monitors.map((m) => (
              <MonitorRow key={m.id} entry={m} />
            ))}
          </FadeList>
          {canAdd && (
            <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 6 }}>
              <Button
                variant="ghost"
                icon={driver === "installing" ? undefined : "plus"}
                busy={driver === "installing"}
                disabled={driver === "installing"}
                onClick={addMonitor}
                style={{ fontSize: 14, fontWeight: 600 }}
              >
                {translate("monitor.add")}
              </Button>
              {driver !== "ready" && (
                <div style={{ fontSize: 12.5, textAlign: "center", color: driver === "failed" ? theme.red : theme.dim }}>
                  {translate(driverKey(driver))}
                </div>
              )}
            </div>
          )}
          <div style={{ display: "flex", alignItems: "center", gap: 8, fontSize: 13, color: theme.dim }}>
            <Icon name="vol" size={16} />
            {translate("phone.sound")}
          </div>
          <PcvrPanel />
          <MocapPanel />
        </div>
        <div style={{ display: "flex", alignItems: "center", gap: 14, padding: "14px 20px 18px", borderTop: `0.5px solid ${theme.hair2}` }}>
          <span style={{ flex: 1, fontSize: 12.5, color: theme.faint }}>{menuBar ? translate("phone.closeHint") : null}</span>
          <PillButton action="stop-sharing" icon="phone" onClick={onStop}>
            {translate("phone.stop")}
          </PillButton>
        </div>
      </div>
    );
  }
  const hidden = hiddenReason(remote.announce);
  return (
    <div data-phone="waiting" style={{ flex: 1, minHeight: 0, display: "flex", flexDirection: "column" }}>
      <CenteredStack gap={22}>
        <PhonePicture />
        <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 10 }}>
          <Heading size={24}>{translate("phone.waitTitle")}</Heading>
          <p style={{ margin: 0, fontSize: 15, lineHeight: 1.5, color: theme.dim, textAlign: "center", maxWidth: 340 }}>
            {richText(translate("phone.waitSub"), {
              computer: <b style={{ color: theme.text }}>{translate("phone.computer")}</b>,
            })}
          </p>
        </div>
        <div role="status" data-network={remote.error ? "error" : (remote.announce ?? "none")} style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 6, fontSize: 13 }}>
          {remote.error ? (
            <span style={{ color: theme.red }}>{translate("phone.error")}</span>
          ) : remote.announce === "registered" ? (
            <span style={{ display: "flex", alignItems: "center", gap: 8 }}>
              <StatusDot color={theme.cyan} size={7} />
              <span style={{ color: theme.dim }}>{translate("phone.visible")}</span>
            </span>
          ) : hidden !== null ? (
            <>
              <span style={{ display: "flex", alignItems: "center", gap: 8 }}>
                <StatusDot color={theme.amber} size={7} />
                <span style={{ color: theme.amber }}>{translate("phone.hidden")}</span>
              </span>
              <span style={{ fontSize: 12.5, lineHeight: 1.5, color: theme.faint, textAlign: "center", maxWidth: 340 }}>{translate(hidden)}</span>
            </>
          ) : null}
        </div>
        {(remote.error || hidden !== null) && (
          <Button variant="glass" size="sm" action="retry" onClick={onRetry}>
            {translate("phone.retry")}
          </Button>
        )}
        <PcvrPanel />
        <MocapPanel />
      </CenteredStack>
      <FooterBand>{translate("phone.waitFoot")}</FooterBand>
    </div>
  );
}

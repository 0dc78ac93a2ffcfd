// The view of window "main": title bar, update banner, the permission onboarding or one of the screens, and
// the settings sheet. It also makes the window compact or full and switches phone sharing on by itself.
import { useEffect, useRef, useState } from "react";
import { api, onNeedsPermission, showMainWindow } from "../bridge";
import { safeStorage, useEvent, useGlassesSpace, usePose, useRemote, useSettings, useTracking, useUpdate, useWindowFocus, type Pose } from "../hooks";
import { Button, Icon, KeyHint, Slider, Spinner, Toggle } from "../kit";
import { keyChord, translate } from "../texts";
import { theme } from "../theme";
import type { DisplayControlEntry, PermissionKind, PermissionsStatus, PlatformStatus } from "../types";
import { MonitorsSection } from "./MonitorsSection";
import { allSteps, canAsk, missingPermissionSteps, PermissionOnboarding, stepInfo, type Step } from "./PermissionOnboarding";
import { hiddenReason, PhoneScreen } from "./PhoneScreen";
import { lacks, PlatformBand } from "./PlatformNotes";
import { SettingsSheet, UpdateBanner } from "./SettingsSheet";
import { CenteredStack, GlassesPicture, Heading, Lead, PairingCodeDigits, StatusPill, TitleBar, tints } from "./shared";

type Space = ReturnType<typeof useGlassesSpace>;
type SettingsHook = ReturnType<typeof useSettings>;
type RemoteHook = ReturnType<typeof useRemote>;

// The pose tilt of the small glasses picture: yaw wrapped into [-180, 180), every part clamped.
export function poseTransform(pose: Pose): string {
  const w = ((((pose.yaw + 540) % 360) + 360) % 360) - 180;
  const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
  const x = clamp(w * 0.3, -7, 7);
  const y = clamp(-pose.pitch * 0.35, -5, 5);
  const r = clamp(pose.roll, -14, 14);
  return `translate(${x}px, ${y}px) rotate(${r}deg)`;
}

function PoseGlasses() {
  const ref = usePose<HTMLDivElement>((el, pose) => {
    (el as HTMLDivElement).style.transform = pose ? poseTransform(pose) : "";
  });
  return (
    <div ref={ref} data-pose="" style={{ transition: "transform 0.12s linear" }}>
      <GlassesPicture width={150} glow />
    </div>
  );
}

// The brightness rule: the entry's own range; step 1 for a level, else a hundredth of the range.
export function BrightnessSlider({ entry, onChange }: { entry: DisplayControlEntry; onChange: (v: number) => void }) {
  const step = entry.kind === "level" ? 1 : (entry.max - entry.min) / 100;
  return (
    <Slider value={entry.value} min={entry.min} max={entry.max} step={step} onChange={onChange} label={translate("control.brightness")} />
  );
}

function ArrivalScreen({ space, opening, platform }: { space: Space; opening: boolean; platform: PlatformStatus | undefined }) {
  // Where the session cannot put the space full screen on the glasses, the button says why instead of opening.
  const cannotOpen = lacks(platform, "fullscreen");
  return (
    <CenteredStack gap={34}>
      <GlassesPicture width={340} glow check />
      <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 12 }}>
        <Heading size={36}>{translate("arrive.title")}</Heading>
        {space.glasses.model !== "" && (
          <span
            style={{
              fontSize: 13,
              fontWeight: 600,
              color: theme.cyan,
              padding: "3px 10px",
              borderRadius: 999,
              background: `rgba(${tints.cyan},0.10)`,
              border: `1px solid rgba(${tints.cyan},0.30)`,
            }}
          >
            {space.glasses.model}
          </span>
        )}
      </div>
      {opening && !cannotOpen ? (
        <div data-opening="" style={{ display: "flex", alignItems: "center", gap: 10, fontSize: 16, color: theme.dim }}>
          <Spinner size={16} color={theme.cyan} />
          {translate("arrive.opening")}
        </div>
      ) : (
        <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 10 }}>
          <Button
            action="open-space"
            variant="primary"
            size="lg"
            icon="power"
            busy={space.pending}
            disabled={cannotOpen}
            onClick={space.toggleSpace}
            style={{ minWidth: 190 }}
          >
            {translate("action.open")}
          </Button>
          {cannotOpen && (
            <div data-why="fullscreen">
              <Lead size={13.5}>{translate("platform.lost.fullscreen")}</Lead>
            </div>
          )}
        </div>
      )}
    </CenteredStack>
  );
}

// The chord's key hint only where the session gives the chord; elsewhere the button says why it has none.
function CenterButton({ onRecenter, chord }: { onRecenter: () => void; chord: boolean }) {
  const [checks, setChecks] = useState(0);
  return (
    <Button
      action="center"
      variant="glass"
      icon={checks > 0 ? "check" : "recenter"}
      title={chord ? undefined : translate("platform.chordOff", { center: keyChord("R") })}
      onClick={() => {
        onRecenter();
        setChecks((c) => c + 1);
        setTimeout(() => setChecks((c) => c - 1), 900);
      }}
    >
      {translate("action.center")}
      {chord && <KeyHint keys={keyChord("R")} />}
    </Button>
  );
}

function GuideButton() {
  const [sent, setSent] = useState(0);
  return (
    <button
      type="button"
      className="qn-btn"
      onClick={() => {
        void api.replayGuide();
        setSent((s) => s + 1);
        setTimeout(() => setSent((s) => s - 1), 2500);
      }}
      style={{ border: "none", background: "transparent", color: theme.amber, fontSize: 14, fontWeight: 650, cursor: "pointer", padding: 0, font: "inherit" }}
    >
      {translate(sent > 0 ? "run.guideSent" : "run.guide")}
    </button>
  );
}

function PairingBanner({ remote }: { remote: RemoteHook["remote"] }) {
  if (!remote.on || !remote.code) return null;
  return (
    <div data-banner="pairing" style={{ borderTop: `0.5px solid ${theme.hair2}`, background: "rgba(255,180,84,0.07)", animation: "qnfade 0.25s" }}>
      <div style={{ display: "flex", alignItems: "center", justifyContent: "center", gap: 22, padding: "14px 28px", flexWrap: "wrap" }}>
        <span style={{ color: theme.amber, fontSize: 14, fontWeight: 650 }}>{translate("phone.wants", { device: remote.asking ?? "" })}</span>
        <PairingCodeDigits code={remote.code} size={30} />
        <span style={{ fontSize: 12.5, color: theme.faint }}>{translate("phone.codeAfter")}</span>
      </div>
    </div>
  );
}

function PhoneToggleRow({ remote, set }: { remote: RemoteHook["remote"]; set: SettingsHook["set"] }) {
  const last = remote.connected.at(-1);
  const status = remote.error ? (
    <span style={{ color: theme.red }}>{translate("phone.error")}</span>
  ) : remote.on && last !== undefined ? (
    <span style={{ color: theme.cyan }}>{translate("phone.onPill", { device: last })}</span>
  ) : remote.on && hiddenReason(remote.announce) !== null ? (
    <span style={{ color: theme.amber }}>{translate("phone.hidden")}</span>
  ) : (
    <span style={{ color: theme.faint }}>{translate("run.phoneSub")}</span>
  );
  return (
    <div style={{ marginLeft: "auto", display: "flex", alignItems: "center", gap: 14 }}>
      <div style={{ textAlign: "right" }}>
        <div style={{ fontSize: 14 }}>{translate("phone.title")}</div>
        <div data-phone-status="" style={{ fontSize: 12.5 }}>
          {status}
        </div>
      </div>
      <Toggle on={remote.on} label={translate("phone.title")} onChange={(on) => set({ remote: on })} />
    </div>
  );
}

function SpaceScreen({
  space,
  tracking,
  settings,
  remote,
  platform,
  onClose,
}: {
  space: Space;
  tracking: boolean;
  settings: SettingsHook;
  remote: RemoteHook["remote"];
  platform: PlatformStatus | undefined;
  onClose: () => void;
}) {
  const withGlasses = space.glasses.connected;
  return (
    <>
      <div className="qn-scroll" style={{ flex: 1, minHeight: 0, overflow: "auto" }}>
        <div style={{ maxWidth: 920, margin: "0 auto", padding: "14px 32px 32px", display: "flex", flexDirection: "column", gap: 34 }}>
          <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 14 }}>
            {withGlasses && <PoseGlasses />}
            {withGlasses ? (
              tracking ? (
                <StatusPill color={theme.cyan} tint={tints.cyan} pulse>
                  {`${translate("run.inGlasses")} · ${space.glasses.model}`}
                </StatusPill>
              ) : (
                <StatusPill color={theme.dim} tint={tints.white}>
                  {`${translate("run.inGlasses")} · ${space.glasses.model}`}
                </StatusPill>
              )
            ) : (
              <StatusPill color={theme.amber} tint={tints.amber}>
                {translate("status.previewOpen")}
              </StatusPill>
            )}
            <Heading size={32}>{translate(withGlasses ? "run.title" : "run.previewTitle")}</Heading>
            {withGlasses ? (
              <Lead size={15.5}>{translate("run.sub")}</Lead>
            ) : (
              settings.settings.autoOpen && <Lead size={15.5}>{translate("run.previewSub")}</Lead>
            )}
            <div style={{ display: "flex", flexWrap: "wrap", justifyContent: "center", alignItems: "center", gap: 12 }}>
              <Button action="close-space" variant="glass" icon={withGlasses ? "power" : "x"} busy={space.pending} onClick={onClose}>
                {translate(withGlasses ? "action.close" : "action.closePreview")}
              </Button>
              {withGlasses && <CenterButton onRecenter={space.recenter} chord={!lacks(platform, "arrange_chord")} />}
              {withGlasses && space.brightness && (
                <div data-brightness="" style={{ minWidth: 260, display: "flex", alignItems: "center", gap: 10 }}>
                  <Icon name="sun" size={17} style={{ color: theme.dim }} />
                  <div style={{ flex: 1 }}>
                    <BrightnessSlider entry={space.brightness} onChange={(v) => space.setControl(space.brightness!, v)} />
                  </div>
                </div>
              )}
            </div>
          </div>
          <MonitorsSection
            monitors={space.monitors}
            room={space.room}
            canAdd={space.canAdd}
            canRemove={space.canRemove}
            anchor={space.anchor}
            resolutions={space.resolutions}
            switching={space.switching}
            screenFull={space.screenFull}
            addMonitor={space.addMonitor}
            removeMonitor={space.removeMonitor}
            setResolution={space.setResolution}
            onAnchor={space.glasses.screen ? (anchor) => settings.set({ anchor }) : undefined}
          />
        </div>
      </div>
      <PairingBanner remote={remote} />
      <div style={{ display: "flex", alignItems: "center", gap: 20, padding: "14px 28px", borderTop: `0.5px solid ${theme.hair2}` }}>
        {withGlasses && <GuideButton />}
        <PhoneToggleRow remote={remote} set={settings.set} />
      </div>
    </>
  );
}

function ScreenSwitch({
  space,
  tracking,
  settings,
  remote,
  phoneMode,
  platform,
  onRetry,
}: {
  space: Space;
  tracking: boolean;
  settings: SettingsHook;
  remote: RemoteHook;
  phoneMode: boolean;
  platform: PlatformStatus | undefined;
  onRetry: () => void;
}) {
  const [closedByUser, setClosedByUser] = useState(false);
  const closed = closedByUser && space.glasses.connected;
  useEffect(() => {
    if (!space.glasses.connected && closedByUser) setClosedByUser(false);
  }, [space.glasses.connected, closedByUser]);
  if (phoneMode) {
    return (
      <PhoneScreen
        remote={remote.remote}
        menuBar={settings.settings.menuBar}
        ucPaused={settings.settings.restore.universalControl}
        monitors={space.monitors}
        canAdd={space.canAdd}
        driver={space.driver}
        addMonitor={space.addMonitor}
        onStop={() => settings.set({ remote: false })}
        onRetry={onRetry}
      />
    );
  }
  if (space.space) {
    return (
      <SpaceScreen
        space={space}
        tracking={tracking}
        settings={settings}
        remote={remote.remote}
        platform={platform}
        onClose={() => {
          setClosedByUser(true);
          space.toggleSpace();
        }}
      />
    );
  }
  return <ArrivalScreen space={space} opening={settings.settings.autoOpen && !closed} platform={platform} />;
}

export function MainView() {
  const space = useGlassesSpace();
  const tracking = useTracking(space.glasses.connected);
  const settings = useSettings();
  const remote = useRemote();
  const update = useUpdate();
  const [permissionState, setPermissionState] = useState<PermissionsStatus | null>(null);
  const [onboardingSteps, setOnboardingSteps] = useState<Step[] | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [dismissedUpdate, setDismissedUpdate] = useState<string | null>(null);
  const lastCompact = useRef(true);

  const phoneMode = space.known && !space.glasses.connected && !space.space;
  const compactWindow = !space.known || phoneMode;

  useEffect(() => {
    if (compactWindow !== lastCompact.current) {
      lastCompact.current = compactWindow;
      void api.setCompact(compactWindow);
    }
  }, [compactWindow]);

  // Phone mode switches sharing on by itself, unless it failed.
  const { set } = settings;
  const remoteOn = remote.remote.on;
  const remoteError = remote.remote.error;
  useEffect(() => {
    if (phoneMode && !remoteOn && remoteError === null) set({ remote: true });
  }, [phoneMode, remoteOn, remoteError]);

  const retry = () => {
    set({ remote: false });
    set({ remote: true });
  };

  useEffect(() => {
    api.permissionsStatus().then((status) => {
      setPermissionState(status);
      const steps = missingPermissionSteps(status);
      if (steps.length > 0) setOnboardingSteps(steps);
    });
  }, []);
  useWindowFocus(() => {
    api.permissionsStatus().then(setPermissionState);
    if (remote.remote.error !== null) retry();
  });

  const showStep = (step: Step) => {
    if (step === "accessibility") safeStorage.set("quonix.accessibilitySkipped", null);
    setSettingsOpen(false);
    setOnboardingSteps((current) => (current && current.join(",") === step ? current : [step]));
    void showMainWindow();
  };
  useEvent(onNeedsPermission, (kind: PermissionKind) => {
    const step: Step | undefined = kind === "screen" ? "screen" : kind === "accessibility" ? "accessibility" : kind === "audio" ? "audio" : undefined;
    if (!step || !allSteps.includes(step)) return;
    if (canAsk) {
      showStep(step);
      return;
    }
    // Where nothing is granted on request, a step the system already grants has nothing for the user to do.
    void api.permissionsStatus().then((status) => {
      if (!stepInfo[step].granted(status)) showStep(step);
    });
  });

  const endOnboarding = (status: PermissionsStatus) => {
    setPermissionState(status);
    if (onboardingSteps?.includes("screen") && status.screenRecording && !space.space) void api.launch();
    setOnboardingSteps(null);
  };

  const ready = permissionState !== null;
  return (
    <div
      style={{
        height: "100%",
        display: "flex",
        flexDirection: "column",
        overflow: "hidden",
        background: "radial-gradient(130% 80% at 50% -10%, #17171f 0%, #0c0c12 48%, #09090d 100%)",
        fontFamily: theme.font,
        color: theme.text,
      }}
    >
      <TitleBar
        right={
          ready && onboardingSteps === null ? (
            <button
              type="button"
              className="qn-btn qn-b-ghost"
              data-action="settings"
              aria-label={translate("settings.title")}
              title={translate("settings.title")}
              onClick={() => setSettingsOpen(true)}
              style={{ width: 28, height: 24, borderRadius: 7, border: "none", padding: 0, display: "flex", alignItems: "center", justifyContent: "center", cursor: "pointer" }}
            >
              <Icon name="gear" size={16} />
            </button>
          ) : null
        }
      />
      {update !== null && update !== dismissedUpdate && <UpdateBanner version={update} onLater={() => setDismissedUpdate(update)} />}
      {ready && onboardingSteps === null && <PlatformBand platform={permissionState.platform} onDetails={() => setSettingsOpen(true)} />}
      {ready && space.known &&
        (onboardingSteps ? (
          <PermissionOnboarding key={onboardingSteps.join(",")} steps={onboardingSteps} onEnd={endOnboarding} />
        ) : (
          <ScreenSwitch
            space={space}
            tracking={tracking}
            settings={settings}
            remote={remote}
            phoneMode={phoneMode}
            platform={permissionState?.platform}
            onRetry={retry}
          />
        ))}
      {settingsOpen && (
        <SettingsSheet
          settings={settings.settings}
          set={settings.set}
          phones={remote.phones}
          platform={permissionState?.platform}
          forget={(id) => void remote.forget(id)}
          onClose={() => setSettingsOpen(false)}
        />
      )}
    </div>
  );
}

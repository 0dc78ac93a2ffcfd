// The permission onboarding: one missing permission at a time, asked, watched once a second, and left by
// itself once granted. Screen Recording cannot be skipped; the other two can, and a skip is remembered.
// A Linux desktop grants nothing on request: there a step says what is missing and moves on by itself once it
// is there, with no button that would wait for a grant that cannot come.
import { useEffect, useRef, useState } from "react";
import { api } from "../bridge";
import { safeStorage } from "../hooks";
import { Button, Icon } from "../kit";
import { chordKeys, platform, translate, type TextKey } from "../texts";
import { theme } from "../theme";
import type { PermissionsStatus } from "../types";

export type Step = "screen" | "accessibility" | "audio";
export const allSteps: Step[] = ["screen", "accessibility", "audio"];

interface StepInfo {
  granted: (s: PermissionsStatus) => boolean;
  title: TextKey;
  why: TextKey;
  button: TextKey;
  skip?: { key: string; label: TextKey; note: TextKey };
}

export const stepInfo: Record<Step, StepInfo> = {
  screen: { granted: (s) => s.screenRecording, title: "perm.screen.title", why: "perm.screen.why", button: "perm.screen.button" },
  accessibility: {
    granted: (s) => s.accessibility,
    title: "perm.ax.title",
    why: "perm.ax.why",
    button: "perm.ax.button",
    skip: { key: "quonix.accessibilitySkipped", label: "perm.ax.skip", note: "perm.ax.skipNote" },
  },
  audio: {
    granted: (s) => s.systemAudio,
    title: "perm.audio.title",
    why: "perm.audio.why",
    button: "perm.audio.button",
    skip: { key: "quonix.systemAudioSkipped", label: "perm.audio.skip", note: "perm.audio.skipNote" },
  },
};

export function missingPermissionSteps(status: PermissionsStatus): Step[] {
  return allSteps.filter((step) => {
    const info = stepInfo[step];
    if (info.granted(status)) return false;
    return !(info.skip && safeStorage.get(info.skip.key) === "1");
  });
}

type Phase = "idle" | "waiting" | "done";
const POLL_MS = 1000;
const MOVE_ON_MS = 1400;

export function StepProgress({ count, index, phase }: { count: number; index: number; phase: Phase }) {
  return (
    <div data-progress="" style={{ display: "flex", gap: 6, marginTop: 18 }}>
      {Array.from({ length: count }, (_, i) => {
        const color =
          i < index || (i === index && phase === "done") ? theme.cyan : i === index ? theme.amber : "rgba(255,255,255,0.12)";
        return <span key={i} style={{ width: 28, height: 4, borderRadius: 2, background: color, transition: "background 0.4s" }} />;
      })}
    </div>
  );
}

export function KeyCaps({ keys }: { keys: string[] }) {
  return (
    <div style={{ display: "flex", gap: 6 }}>
      {keys.map((k) => (
        <span
          key={k}
          style={{
            minWidth: 38,
            height: 38,
            boxSizing: "border-box",
            padding: k.length > 1 ? "0 9px" : 0,
            borderRadius: 10,
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            fontSize: k.length > 1 ? 15 : 21,
            fontWeight: 500,
            color: theme.text,
            background: "rgba(255,255,255,0.08)",
            border: `0.5px solid ${theme.hair}`,
            boxShadow: "0 2px 0 rgba(0,0,0,0.45)",
          }}
        >
          {k}
        </span>
      ))}
    </div>
  );
}

export function StepRing({ step, phase }: { step: Step; phase: Phase }) {
  const r = 62;
  const circumference = 2 * Math.PI * r;
  const done = phase === "done";
  return (
    <div style={{ position: "relative", width: 140, height: 140 }}>
      <svg width={140} height={140} viewBox="0 0 140 140" style={{ position: "absolute", inset: 0 }}>
        <circle cx={70} cy={70} r={r} fill="none" stroke="rgba(255,255,255,0.08)" strokeWidth={3} />
        {phase === "waiting" && (
          <circle
            cx={70}
            cy={70}
            r={r}
            fill="none"
            stroke={theme.cyan}
            strokeWidth={3}
            strokeLinecap="round"
            strokeDasharray={`${circumference * 0.2} ${circumference}`}
            style={{ transformOrigin: "70px 70px", animation: "qnspin 1.3s linear infinite" }}
          />
        )}
        {done && (
          <circle
            cx={70}
            cy={70}
            r={r}
            fill="none"
            stroke={theme.cyan}
            strokeWidth={3}
            strokeDasharray={circumference}
            strokeDashoffset={0}
            transform="rotate(-90 70 70)"
            style={{ animation: "qndraw 0.55s cubic-bezier(.4,0,.2,1) backwards" }}
          />
        )}
      </svg>
      {phase === "waiting" && (
        <div
          style={{
            position: "absolute",
            inset: 8,
            borderRadius: "50%",
            border: `1.5px solid ${theme.cyan}`,
            animation: "qnhalo 1.8s ease-out infinite",
          }}
        />
      )}
      <div
        style={{
          position: "absolute",
          inset: 16,
          borderRadius: "50%",
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          color: theme.text,
          background: done ? `${theme.cyan}1f` : "rgba(255,255,255,0.04)",
          border: `0.5px solid ${done ? `${theme.cyan}55` : theme.hair}`,
          boxShadow: done ? `0 0 46px ${theme.cyan}` : "none",
          transition: "background 0.4s, border-color 0.4s, box-shadow 0.6s",
        }}
      >
        {done ? (
          <svg width={48} height={48} viewBox="0 0 24 24" fill="none" stroke={theme.cyan} strokeWidth={4 / 2} strokeLinecap="round" style={{ animation: "qnpop 0.45s" }}>
            <path d="M5 12.5l4.5 4.5L19 7.5" strokeDasharray={24} style={{ animation: "qndraw 0.4s 0.25s backwards" }} />
          </svg>
        ) : step === "accessibility" ? (
          <KeyCaps keys={chordKeys()} />
        ) : (
          <Icon name={step === "screen" ? "monitor" : "vol"} size={42} stroke={1.6} />
        )}
      </div>
    </div>
  );
}

export function WaitingIndicator() {
  return (
    <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 4, animation: "qnfade 0.3s" }}>
      <div style={{ display: "flex", alignItems: "center", gap: 9, fontSize: 15, fontWeight: 650 }}>
        <span style={{ position: "relative", width: 8, height: 8 }}>
          <span style={{ position: "absolute", inset: 0, borderRadius: "50%", background: theme.cyan, animation: "qnpulse 1.6s infinite" }} />
          <span style={{ position: "absolute", inset: 0, borderRadius: "50%", background: theme.cyan }} />
        </span>
        {translate("perm.waiting")}
      </div>
      <div style={{ fontSize: 13, color: theme.dim }}>{translate("perm.waitingSub")}</div>
    </div>
  );
}

function Note({ children, icon }: { children: string; icon?: boolean }) {
  return (
    <div style={{ display: "flex", alignItems: "flex-start", justifyContent: "center", gap: 6, fontSize: 12.5, lineHeight: 1.5, color: theme.faint, maxWidth: 360, margin: "0 auto" }}>
      {icon && <Icon name="info" size={14} style={{ marginTop: 2 }} />}
      <span>{children}</span>
    </div>
  );
}

const allFalse: PermissionsStatus = { screenRecording: false, accessibility: false, systemAudio: false };

// Whether the system can be asked for a permission: not on a Linux desktop, where nothing is granted on request.
export const canAsk = platform !== "linux";

// Where nothing can be asked: the step watches by itself.
function Watching() {
  return (
    <div data-watching="" style={{ display: "flex", alignItems: "center", gap: 9, fontSize: 13, color: theme.dim, animation: "qnfade 0.3s" }}>
      <span style={{ position: "relative", width: 7, height: 7 }}>
        <span style={{ position: "absolute", inset: 0, borderRadius: "50%", background: theme.amber, animation: "qnpulse 1.6s infinite" }} />
        <span style={{ position: "absolute", inset: 0, borderRadius: "50%", background: theme.amber }} />
      </span>
      {translate("perm.waitingSub")}
    </div>
  );
}

export function PermissionOnboarding({ steps, onEnd }: { steps: Step[]; onEnd: (status: PermissionsStatus) => void }) {
  const [stepIndex, setStepIndex] = useState(0);
  const [phase, setPhase] = useState<Phase>("idle");
  const lastStatus = useRef<PermissionsStatus>(allFalse);
  const endRef = useRef(onEnd);
  endRef.current = onEnd;
  const step = steps[Math.min(stepIndex, steps.length - 1)];
  const info = stepInfo[step];

  const advance = (from: number) => {
    let j = from + 1;
    while (j < steps.length && stepInfo[steps[j]].granted(lastStatus.current)) j += 1;
    if (j >= steps.length) {
      endRef.current(lastStatus.current);
      return;
    }
    setStepIndex(j);
    setPhase("idle");
  };

  // Polling, restarted whenever the step or the phase changes.
  useEffect(() => {
    if (phase === "done") return;
    let current = true;
    const poll = () => {
      api.permissionsStatus().then((status) => {
        if (!current) return;
        lastStatus.current = status;
        if (stepInfo[step].granted(status)) setPhase("done");
      });
    };
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [step, phase]);

  // Moving on 1.4 s after the grant.
  useEffect(() => {
    if (phase !== "done") return;
    const timer = setTimeout(() => advance(stepIndex), MOVE_ON_MS);
    return () => clearTimeout(timer);
  }, [phase, stepIndex]);

  const ask = () => {
    void api.requestPermission(step);
    setPhase("waiting");
  };
  const skip = () => {
    if (info.skip) safeStorage.set(info.skip.key, "1");
    advance(stepIndex);
  };

  return (
    <div
      data-onboarding={step}
      style={{ position: "relative", flex: 1, minHeight: 0, display: "flex", flexDirection: "column", alignItems: "center", padding: "0 32px 40px" }}
    >
      <div
        style={{
          position: "absolute",
          width: 520,
          height: 360,
          left: "50%",
          top: "34%",
          transform: "translate(-50%, -50%)",
          borderRadius: "50%",
          background: `radial-gradient(closest-side, ${phase === "idle" ? theme.amber : theme.cyan}1a, transparent 70%)`,
          transition: "background 0.6s",
          pointerEvents: "none",
        }}
      />
      {steps.length > 1 && <StepProgress count={steps.length} index={stepIndex} phase={phase} />}
      <div
        key={step}
        style={{
          position: "relative",
          flex: 1,
          display: "flex",
          flexDirection: "column",
          alignItems: "center",
          justifyContent: "center",
          maxWidth: 460,
          textAlign: "center",
          animation: "qnflyin 0.5s cubic-bezier(.3,.7,.3,1)",
        }}
      >
        <StepRing step={step} phase={phase} />
        {steps.length > 1 && (
          <div style={{ marginTop: 26, fontSize: 11, fontWeight: 700, textTransform: "uppercase", letterSpacing: 1, color: theme.faint }}>
            {translate("perm.step", { n: stepIndex + 1, total: steps.length })}
          </div>
        )}
        <h1 style={{ margin: `${steps.length > 1 ? 8 : 28}px 0 0`, fontSize: 28, fontWeight: 700, letterSpacing: -0.6, color: theme.text }}>
          {translate(info.title)}
        </h1>
        <p style={{ margin: "10px 0 0", fontSize: 15.5, lineHeight: 1.5, color: theme.dim }}>{translate(info.why)}</p>
        <div style={{ height: 104, marginTop: 28, display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "flex-start" }}>
          {phase === "idle" &&
            (canAsk ? (
              <Button action="ask" variant="primary" size="lg" onClick={ask} style={{ minWidth: 280 }}>
                {translate(info.button)}
              </Button>
            ) : (
              <Watching />
            ))}
          {phase === "waiting" && (
            <>
              <WaitingIndicator />
              <div style={{ marginTop: 10 }}>
                <Button variant="ghost" size="sm" onClick={() => void api.requestPermission(step)}>
                  {translate("perm.openAgain")}
                </Button>
              </div>
            </>
          )}
          {phase === "done" && (
            <div style={{ display: "flex", alignItems: "center", gap: 8, fontSize: 15, fontWeight: 700, color: theme.cyan, animation: "qnpop 0.45s" }}>
              <Icon name="check" size={18} stroke={2.6} />
              {translate("perm.granted")}
            </div>
          )}
        </div>
        {step === "screen" && phase !== "done" && <Note icon>{translate("perm.screen.note")}</Note>}
        {info.skip && phase !== "done" && (
          <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 6 }}>
            <Button action="skip" variant="ghost" size="sm" onClick={skip}>
              {translate(info.skip.label)}
            </Button>
            <Note>{translate(info.skip.note)}</Note>
          </div>
        )}
      </div>
    </div>
  );
}

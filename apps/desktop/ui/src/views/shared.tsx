// View pieces the screens share: layout stacks, pills, the glasses drawing, the pairing code, the title bar.
import type { CSSProperties, ReactNode } from "react";
import { inShell } from "../bridge";
import { Button, Icon, LogoMark, StatusDot, Wordmark } from "../kit";
import { platform } from "../texts";
import { theme } from "../theme";

export const tints = { cyan: "78,205,196", amber: "255,180,84", white: "255,255,255" } as const;

// The attribute the shell's drag script looks for: a press on such an element moves the window.
export const DRAG_REGION = "data-quon-drag-region";

export function CenteredStack({ gap = 30, children, style }: { gap?: number; children: ReactNode; style?: CSSProperties }) {
  return (
    <div
      style={{
        flex: 1,
        minHeight: 0,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap,
        padding: "0 32px",
        ...style,
      }}
    >
      {children}
    </div>
  );
}

export function StatusPill({
  color,
  tint,
  pulse = false,
  upper = false,
  children,
}: {
  color: string;
  tint: string;
  pulse?: boolean;
  upper?: boolean;
  children: ReactNode;
}) {
  return (
    <div
      role="status"
      style={{
        display: "inline-flex",
        alignItems: "center",
        gap: 9,
        padding: "7px 15px",
        borderRadius: 999,
        background: `rgba(${tint},0.10)`,
        border: `1px solid rgba(${tint},0.35)`,
        color,
        fontWeight: 650,
        fontSize: upper ? 12.5 : 14,
        textTransform: upper ? "uppercase" : undefined,
        letterSpacing: upper ? 0.6 : undefined,
      }}
    >
      <StatusDot color={color} size={8} pulse={pulse} />
      <span>{children}</span>
    </div>
  );
}

export function PillButton({
  icon,
  busy,
  onClick,
  action,
  children,
}: {
  icon?: string;
  busy?: boolean;
  onClick?: () => void;
  action?: string;
  children: ReactNode;
}) {
  return (
    <Button action={action} variant="glass" icon={icon} busy={busy} onClick={onClick} style={{ height: 40, borderRadius: 999, padding: "0 18px", fontSize: 14 }}>
      {children}
    </Button>
  );
}

export function Heading({ size, children, style }: { size: number; children: ReactNode; style?: CSSProperties }) {
  return (
    <h1
      style={{
        margin: 0,
        fontSize: size,
        fontWeight: 700,
        letterSpacing: -0.6,
        textAlign: "center",
        textWrap: "balance",
        color: theme.text,
        ...style,
      } as CSSProperties}
    >
      {children}
    </h1>
  );
}

export function Lead({ size = 17, children }: { size?: number; children: ReactNode }) {
  return (
    <p style={{ margin: 0, fontSize: size, lineHeight: 1.5, color: theme.dim, textAlign: "center", maxWidth: 480 }}>{children}</p>
  );
}

// The glasses from the front, drawn in a 230 × 101 box scaled to `width`.
export function GlassesPicture({ width, glow = false, check = false }: { width: number; glow?: boolean; check?: boolean }) {
  const height = (width * 101) / 230;
  const badge = (44 / 230) * width;
  return (
    <div style={{ position: "relative", width, height, flexShrink: 0 }}>
      {glow && (
        <div
          style={{
            position: "absolute",
            left: "8%",
            right: "8%",
            top: "12%",
            bottom: "0%",
            borderRadius: "50%",
            background: `rgba(${tints.cyan},0.1)`,
            filter: `blur(${width / 14}px)`,
          }}
        />
      )}
      <svg width={width} height={height} viewBox="0 0 230 101" fill="none" style={{ position: "relative" }} aria-hidden="true">
        <path d="M6 26 2 14M224 26l4-12" stroke={theme.dim} strokeWidth={4} strokeLinecap="round" />
        <path
          d="M8 22h214c4 0 6 3 5.5 7l-6 40c-2 14-12 24-27 24h-36c-15 0-24-9-29-21l-5-12c-2-4-6-6-9.5-6s-7.5 2-9.5 6l-5 12c-5 12-14 21-29 21H35c-15 0-25-10-27-24L2 29c-.5-4 1.5-7 6-7z"
          stroke={theme.text}
          strokeWidth={4}
          strokeLinejoin="round"
        />
        <path d="M16 32h76c3 0 4.5 2 4 5l-5 28c-2 10-9 17-20 17H44c-11 0-18-7-20-17l-9-27c-1-3 0-6 1-6z" fill="#0f1016" />
        <path d="M214 32h-76c-3 0-4.5 2-4 5l5 28c2 10 9 17 20 17h27c11 0 18-7 20-17l9-27c1-3 0-6-1-6z" fill="#0f1016" />
        <path d="M30 40l18-.5M146 40l18-.5" stroke="rgba(255,255,255,0.35)" strokeWidth={3} strokeLinecap="round" />
      </svg>
      {check && (
        <div
          data-check=""
          style={{
            position: "absolute",
            right: -badge * 0.2,
            top: -badge * 0.3,
            width: badge,
            height: badge,
            borderRadius: "50%",
            background: theme.cyan,
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            animation: "qnflyin 0.35s cubic-bezier(.3,.7,.3,1)",
          }}
        >
          <svg width={badge * 0.55} height={badge * 0.55} viewBox="0 0 24 24" fill="none" stroke="#0A0A0F" strokeWidth={3.2} strokeLinecap="round" strokeLinejoin="round">
            <path d="M5 12.5l4.5 4.5L19 7.5" />
          </svg>
        </div>
      )}
    </div>
  );
}

// The pairing code in one line, split after the larger half.
export function splitCode(code: string): [string, string] {
  const at = Math.ceil(code.length / 2);
  return [code.slice(0, at), code.slice(at)];
}

export function PairingCodeDigits({ code, size }: { code: string; size: number }) {
  const [a, b] = splitCode(code);
  return (
    <div
      data-code=""
      style={{
        display: "inline-flex",
        gap: size / 2.5,
        fontSize: size,
        fontWeight: 700,
        letterSpacing: size / 5,
        fontVariantNumeric: "tabular-nums",
        whiteSpace: "nowrap",
        color: theme.text,
      }}
    >
      <span>{a}</span>
      <span>{b}</span>
    </div>
  );
}

// Outside the shell, stand-ins for the window buttons the platform draws over the page: the Mac's three dots, or
// the round close, minimise and maximise buttons of a GTK header bar.
function WindowButtons() {
  if (platform === "mac") {
    return (
      <div style={{ display: "flex", gap: 8 }} aria-hidden="true">
        {["#FF5F57", "#FEBC2E", "#28C840"].map((c) => (
          <span key={c} style={{ width: 12, height: 12, borderRadius: "50%", background: c }} />
        ))}
      </div>
    );
  }
  return (
    <div style={{ display: "flex", gap: 8 }} aria-hidden="true">
      {["x", "minus", "window"].map((icon) => (
        <span
          key={icon}
          style={{ width: 16, height: 16, borderRadius: "50%", background: "rgba(255,255,255,0.10)", color: theme.dim, display: "flex", alignItems: "center", justifyContent: "center" }}
        >
          <Icon name={icon} size={10} stroke={2.4} />
        </span>
      ))}
    </div>
  );
}

export function TitleBar({ right }: { right?: ReactNode }) {
  const drag = { [DRAG_REGION]: "" };
  return (
    <div
      {...drag}
      style={{
        position: "relative",
        height: 30,
        flexShrink: 0,
        display: "flex",
        alignItems: "center",
        padding: "0 10px 0 13px",
      }}
    >
      {!inShell() && <WindowButtons />}
      <div
        style={{
          position: "absolute",
          left: 0,
          right: 0,
          top: 0,
          bottom: 0,
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          gap: 7,
          pointerEvents: "none",
        }}
      >
        <LogoMark size={15} />
        <Wordmark size={14} />
      </div>
      <div style={{ marginLeft: "auto", position: "relative" }}>{right}</div>
    </div>
  );
}

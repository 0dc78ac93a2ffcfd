// The widgets every view is built from. They carry their looks as inline styles; hover, press, focus,
// disabled and reduced motion come from the kit's style text (theme.ts).
import {
  Fragment,
  useRef,
  type CSSProperties,
  type KeyboardEvent,
  type PointerEvent,
  type ReactNode,
} from "react";
import { buttonSizes, iconPaths, theme, type ButtonSize } from "./theme";

export function Icon({
  name,
  size = 18,
  stroke = 1.8,
  style,
  className,
}: {
  name: string;
  size?: number;
  stroke?: number;
  style?: CSSProperties;
  className?: string;
}) {
  const data = iconPaths[name] ?? "";
  const pieces = data.split(/(?=M)/).filter((p) => p.length > 0);
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      className={className}
      style={{ flexShrink: 0, ...style }}
    >
      {pieces.map((d, i) => (
        <path key={i} d={d} />
      ))}
    </svg>
  );
}

export function StatusDot({ color = theme.cyan, size = 8, pulse = false }: { color?: string; size?: number; pulse?: boolean }) {
  return (
    <span style={{ position: "relative", display: "inline-block", width: size, height: size, flexShrink: 0 }}>
      {pulse && (
        <span
          data-pulse=""
          style={{
            position: "absolute",
            inset: -3,
            borderRadius: "50%",
            background: color,
            opacity: 0.35,
            animation: "qnpulse 1.8s ease-out infinite",
          }}
        />
      )}
      <span
        style={{
          position: "absolute",
          inset: 0,
          borderRadius: "50%",
          background: color,
          boxShadow: `0 0 8px ${color}`,
        }}
      />
    </span>
  );
}

export function Spinner({ size = 16, color = "currentColor" }: { size?: number; color?: string }) {
  return (
    <span
      role="progressbar"
      style={{
        display: "inline-block",
        width: size,
        height: size,
        boxSizing: "border-box",
        borderRadius: "50%",
        border: `2px solid ${color}`,
        borderTopColor: "transparent",
        opacity: 0.8,
        animation: "qnspin 0.7s linear infinite",
        flexShrink: 0,
      }}
    />
  );
}

export type ButtonVariant = "primary" | "glass" | "ghost";

export function Button({
  variant = "glass",
  size = "md",
  icon,
  busy,
  disabled,
  onClick,
  title,
  style,
  action,
  children,
}: {
  action?: string;
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: string;
  busy?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  title?: string;
  style?: CSSProperties;
  children?: ReactNode;
}) {
  const s = buttonSizes[size];
  return (
    <button
      type="button"
      className={`qn-btn qn-b-${variant}`}
      disabled={disabled}
      title={title}
      aria-busy={busy ? true : undefined}
      data-action={action}
      onClick={onClick}
      style={{
        display: "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        whiteSpace: "nowrap",
        cursor: "pointer",
        font: "inherit",
        fontWeight: variant === "primary" ? 700 : 600,
        letterSpacing: -0.1,
        border: variant === "glass" ? undefined : "none",
        height: s.height,
        padding: `0 ${s.padX}px`,
        borderRadius: s.radius,
        fontSize: s.font,
        gap: s.gap,
        ...style,
      }}
    >
      {busy ? <Spinner size={s.icon - 2} /> : icon ? <Icon name={icon} size={s.icon} stroke={2.1} /> : null}
      {children}
    </button>
  );
}

// The slider's arithmetic: the filled fraction, and a value snapped to the step inside [min, max] and rounded
// to four decimals (so 0.3 + 0.1 is 0.4). A range of one value has no step (the brightness rule gives it 0):
// every value snaps to that one.
export function sliderFraction(value: number, min: number, max: number): number {
  const r = max - min || 1;
  return Math.min(1, Math.max(0, (value - min) / r));
}

export function snap(x: number, min: number, max: number, step: number): number {
  if (!(max > min)) return min;
  const stepped = step > 0 ? min + step * Math.round((x - min) / step) : x;
  const clamped = Math.min(max, Math.max(min, Number.isFinite(stepped) ? stepped : min));
  return Math.round(clamped * 10000) / 10000;
}

export function Slider({
  value,
  min,
  max,
  step,
  onChange,
  accent = theme.amber,
  label,
}: {
  value: number;
  min: number;
  max: number;
  step: number;
  onChange: (v: number) => void;
  accent?: string;
  label?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const r = max - min || 1;
  const f = sliderFraction(value, min, max);
  // A range of one value leaves nothing to choose: the slider shows that value and takes no input.
  const fixed = !(max > min);
  const offer = (candidate: number) => {
    if (!fixed && candidate !== value) onChange(candidate);
  };
  const fromPointer = (px: number) => {
    const el = ref.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    if (box.width <= 0 || !Number.isFinite(px)) return;
    offer(snap(min + ((px - box.left) / box.width) * r, min, max, step));
  };
  const down = (e: PointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture?.(e.pointerId);
    fromPointer(e.clientX);
  };
  const move = (e: PointerEvent<HTMLDivElement>) => {
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) fromPointer(e.clientX);
  };
  const key = (e: KeyboardEvent<HTMLDivElement>) => {
    const dir = e.key === "ArrowRight" || e.key === "ArrowUp" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowDown" ? -1 : 0;
    if (dir === 0) return;
    e.preventDefault();
    offer(snap(value + dir * step, min, max, step));
  };
  return (
    <div
      ref={ref}
      role="slider"
      tabIndex={fixed ? -1 : 0}
      aria-label={label}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      aria-disabled={fixed || undefined}
      className="qn-focus"
      onPointerDown={fixed ? undefined : down}
      onPointerMove={fixed ? undefined : move}
      onKeyDown={fixed ? undefined : key}
      style={{ position: "relative", height: 22, cursor: fixed ? "default" : "pointer", touchAction: "none", opacity: fixed ? 0.45 : 1 }}
    >
      <div style={{ position: "absolute", left: 0, right: 0, top: 9, height: 4, borderRadius: 2, background: "rgba(255,255,255,0.10)" }}>
        <div
          style={{
            width: `${f * 100}%`,
            height: "100%",
            borderRadius: 2,
            background: accent,
            boxShadow: `0 0 10px ${accent}`,
          }}
        />
      </div>
      <div
        data-thumb=""
        style={{
          position: "absolute",
          top: 3,
          left: `calc(${f * 100}% - ${f * 16}px)`,
          width: 16,
          height: 16,
          borderRadius: "50%",
          background: "#fff",
          boxShadow: "0 1px 4px rgba(0,0,0,0.5), 0 0 0 0.5px rgba(0,0,0,0.2)",
        }}
      />
    </div>
  );
}

export function Toggle({
  on,
  onChange,
  label,
  color = theme.cyan,
}: {
  on: boolean;
  onChange: (on: boolean) => void;
  label?: string;
  color?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className="qn-btn"
      onClick={() => onChange(!on)}
      style={{
        position: "relative",
        width: 42,
        height: 25,
        borderRadius: 999,
        border: "none",
        padding: 0,
        flexShrink: 0,
        cursor: "pointer",
        background: on ? color : "rgba(255,255,255,0.15)",
      }}
    >
      <span
        style={{
          position: "absolute",
          top: 2.5,
          left: on ? 19.5 : 2.5,
          width: 20,
          height: 20,
          borderRadius: "50%",
          background: "#fff",
          boxShadow: "0 1px 3px rgba(0,0,0,0.4)",
          transition: "left 0.2s cubic-bezier(.3,.7,.3,1)",
        }}
      />
    </button>
  );
}

export type SegmentOption<T> = T | { value: T; label: string; icon?: string };

function optionParts<T>(o: SegmentOption<T>): { value: T; label: string; icon?: string } {
  if (o !== null && typeof o === "object" && "value" in (o as object)) return o as { value: T; label: string; icon?: string };
  return { value: o as T, label: String(o) };
}

export function chosenIndex<T>(options: SegmentOption<T>[], value: T): number {
  const i = options.findIndex((o) => optionParts(o).value === value);
  return i < 0 ? 0 : i;
}

export function Segmented<T>({
  options,
  value,
  onChange,
  style,
}: {
  options: SegmentOption<T>[];
  value: T;
  onChange: (v: T) => void;
  style?: CSSProperties;
}) {
  const n = Math.max(1, options.length);
  const index = chosenIndex(options, value);
  return (
    <div
      role="radiogroup"
      style={{
        position: "relative",
        display: "flex",
        padding: 3,
        borderRadius: 12,
        background: "rgba(0,0,0,0.35)",
        border: `0.5px solid ${theme.hair2}`,
        ...style,
      }}
    >
      <div
        data-highlight={index}
        style={{
          position: "absolute",
          top: 3,
          bottom: 3,
          left: `calc(3px + (100% - 6px) * ${index / n})`,
          width: `calc((100% - 6px) * ${1 / n})`,
          borderRadius: 9,
          background: "rgba(255,255,255,0.10)",
          border: `0.5px solid ${theme.hair}`,
          boxSizing: "border-box",
          transition: "left 0.22s cubic-bezier(.3,.7,.3,1)",
        }}
      />
      {options.map((o, i) => {
        const { value: v, label, icon } = optionParts(o);
        const chosen = i === index;
        return (
          <button
            key={i}
            type="button"
            role="radio"
            aria-checked={chosen}
            className="qn-btn"
            onClick={() => onChange(v)}
            style={{
              position: "relative",
              flex: 1,
              display: "flex",
              alignItems: "center",
              justifyContent: "center",
              gap: 6,
              padding: "6px 12px",
              border: "none",
              background: "transparent",
              cursor: "pointer",
              font: "inherit",
              fontSize: 12.5,
              fontWeight: 600,
              color: chosen ? theme.text : theme.dim,
              transition: "color 0.18s",
            }}
          >
            {icon && <Icon name={icon} size={14} />}
            {label}
          </button>
        );
      })}
    </div>
  );
}

export function SettingRow({
  label,
  sub,
  children,
  style,
}: {
  label: ReactNode;
  sub?: ReactNode;
  children?: ReactNode;
  style?: CSSProperties;
}) {
  return (
    <div
      style={{
        display: "flex",
        alignItems: "center",
        gap: 14,
        padding: "13px 0",
        borderBottom: `0.5px solid ${theme.hair2}`,
        ...style,
      }}
    >
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 13.5, fontWeight: 550, color: theme.text }}>{label}</div>
        {sub !== undefined && <div style={{ fontSize: 11.5, color: theme.dim, marginTop: 2 }}>{sub}</div>}
      </div>
      {children}
    </div>
  );
}

export function SectionHeader({ children, aside }: { children: ReactNode; aside?: ReactNode }) {
  return (
    <div style={{ display: "flex", alignItems: "baseline", gap: 10, marginBottom: 14 }}>
      <h2 style={{ margin: 0, fontSize: 16, fontWeight: 700, color: theme.text, letterSpacing: -0.2 }}>{children}</h2>
      {aside}
    </div>
  );
}

export function KeyHint({ keys, color = theme.faint }: { keys: string; color?: string }) {
  // Key symbols stand apart; key names ("Ctrl+Alt+R") read as words.
  const spacing = /[A-Za-z]{2}/.test(keys) ? 0.2 : 1.5;
  return (
    <span style={{ fontSize: 12, fontWeight: 600, letterSpacing: spacing, fontFamily: theme.font, color }}>{keys}</span>
  );
}

export function LogoMark({ size = 18 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 100 100" aria-hidden="true" style={{ transform: "rotate(7deg)" }}>
      <rect x={34} y={30} width={50} height={56} rx={15} fill="none" stroke={theme.amber} strokeWidth={4.5} opacity={0.5} />
      <rect x={14} y={12} width={50} height={56} rx={15} fill="none" stroke={theme.amber} strokeWidth={5.5} />
    </svg>
  );
}

export function Wordmark({ size = 15 }: { size?: number }) {
  return (
    <span
      style={{
        fontFamily: "'Quicksand Variable', sans-serif",
        fontSize: size,
        fontWeight: 600,
        letterSpacing: 0.3,
      }}
    >
      <span style={{ color: theme.amber }}>quon</span>
      <span style={{ color: theme.cyan }}>ix</span>
    </span>
  );
}

// Splits `text` at "{name}" placeholders and puts the given element in place of each one it has; everything
// else, unknown placeholders included, stays literal text. Nothing here is read as HTML.
export function richText(text: string, elements: Record<string, ReactNode>): ReactNode[] {
  const out: ReactNode[] = [];
  const re = /\{(\w+)\}/g;
  let last = 0;
  let literal = "";
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    literal += text.slice(last, m.index);
    last = m.index + m[0].length;
    if (Object.prototype.hasOwnProperty.call(elements, m[1])) {
      if (literal) out.push(literal);
      literal = "";
      out.push(<Fragment key={out.length}>{elements[m[1]]}</Fragment>);
    } else {
      literal += m[0];
    }
  }
  literal += text.slice(last);
  if (literal) out.push(literal);
  return out;
}

// The monitors of the open space: a card per monitor with its resolution picker and remove button, the add
// tile, the count, and (for glasses that offer it) the choice between Screen and Space.
import { Fragment } from "react";
import { Icon, Segmented, SectionHeader, Spinner } from "../kit";
import { drawnSize, parseSizeKey, resolutionLabel, sizeKey, sizeText } from "../sizes";
import { translate } from "../texts";
import { theme } from "../theme";
import type { Anchor, MonitorEntry, ResolutionOption } from "../types";

const flyIn = (position: number) => ({
  animation: "qnflyin 0.45s cubic-bezier(.3,.7,.3,1) backwards",
  animationDelay: `${position * 60}ms`,
});

export function ResolutionPicker({
  entry,
  resolutions,
  onResolution,
}: {
  entry: MonitorEntry;
  resolutions: ResolutionOption[];
  onResolution: (width: number, height: number) => void;
}) {
  const offered = resolutions.some((r) => r.width === entry.width && r.height === entry.height);
  const groups: [string, ResolutionOption[]][] = [
    [translate("res.standard"), resolutions.filter((r) => r.shape === "standard")],
    [translate("res.ultrawide"), resolutions.filter((r) => r.shape === "ultrawide")],
  ];
  return (
    <div
      className="qn-pick"
      style={{
        position: "relative",
        height: 34,
        borderRadius: 10,
        display: "flex",
        alignItems: "center",
        justifyContent: "space-between",
        padding: "0 10px",
        border: "0.5px solid transparent",
        background: "rgba(255,255,255,0.05)",
        fontSize: 13,
        fontVariantNumeric: "tabular-nums",
        color: theme.text,
      }}
    >
      <span>{sizeText(entry.width, entry.height)}</span>
      <Icon name="chevD" size={14} style={{ color: theme.dim }} />
      <select
        className="qn-select"
        aria-label={translate("monitor.name", { n: entry.id })}
        value={sizeKey(entry.width, entry.height)}
        onChange={(e) => {
          const size = parseSizeKey(e.target.value);
          if (size) onResolution(size.width, size.height);
        }}
      >
        {!offered && (
          <option value={sizeKey(entry.width, entry.height)}>
            {`${sizeText(entry.width, entry.height)} · ${translate("monitor.custom")}`}
          </option>
        )}
        {groups.map(([label, options]) => (
          <optgroup key={label} label={label}>
            {options.map((r) => (
              <option key={sizeKey(r.width, r.height)} value={sizeKey(r.width, r.height)}>
                {`${sizeText(r.width, r.height)} · ${resolutionLabel(r)}`}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
    </div>
  );
}

export function MonitorCard({
  entry,
  position,
  canRemove,
  resolutions,
  onRemove,
  onResolution,
}: {
  entry: MonitorEntry;
  position: number;
  canRemove: boolean;
  resolutions: ResolutionOption[];
  onRemove: () => void;
  onResolution: (width: number, height: number) => void;
}) {
  const { w, h } = drawnSize(entry.width, entry.height, 124, 70);
  return (
    <div
      className="qn-card"
      data-monitor={entry.id}
      data-not-shown={entry.notShown ? "" : undefined}
      style={{
        background: "rgba(255,255,255,0.03)",
        border: `1px solid ${theme.hair2}`,
        boxShadow: "inset 0 1px 0 rgba(255,255,255,0.04)",
        borderRadius: 20,
        padding: 10,
        ...flyIn(position),
      }}
    >
      <div
        style={{
          position: "relative",
          height: 104,
          borderRadius: 13,
          background: "radial-gradient(120% 100% at 50% 0%, rgba(255,255,255,0.05), rgba(255,255,255,0.01))",
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
        }}
      >
        <div
          data-preview=""
          style={{
            position: "relative",
            width: w,
            height: h,
            borderRadius: 5,
            background: "linear-gradient(140deg, rgba(255,180,84,0.30), rgba(167,139,250,0.16) 55%, rgba(78,205,196,0.22))",
            border: "1px solid rgba(255,255,255,0.22)",
            boxShadow: "0 6px 18px rgba(0,0,0,0.35)",
            overflow: "hidden",
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            fontSize: 20,
            fontWeight: 700,
            color: "rgba(255,255,255,0.85)",
            opacity: entry.notShown ? 0.4 : 1,
            transition: "width 0.35s, height 0.35s",
          }}
        >
          <span style={{ position: "absolute", left: 0, right: 0, top: 0, height: 4, background: "rgba(0,0,0,0.25)" }} />
          {entry.id}
        </div>
        {canRemove && (
          <button
            type="button"
            className="qn-btn qn-reveal"
            data-action="remove-monitor"
            aria-label={translate("monitor.remove")}
            title={translate("monitor.remove")}
            onClick={onRemove}
            style={{
              position: "absolute",
              top: 7,
              right: 7,
              width: 24,
              height: 24,
              borderRadius: "50%",
              border: "none",
              padding: 0,
              display: "flex",
              alignItems: "center",
              justifyContent: "center",
              background: "rgba(255,255,255,0.10)",
              color: theme.text,
              cursor: "pointer",
            }}
          >
            <Icon name="x" size={12} stroke={2.4} />
          </button>
        )}
      </div>
      <div style={{ display: "flex", alignItems: "baseline", gap: 8, margin: "10px 2px 8px" }}>
        <span style={{ fontSize: 14, fontWeight: 650, color: theme.text, whiteSpace: "nowrap" }}>
          {translate("monitor.name", { n: entry.id })}
        </span>
        <span
          style={{
            marginLeft: "auto",
            fontSize: 11.5,
            fontWeight: 600,
            color: entry.notShown ? theme.amber : entry.sharpest ? theme.cyan : theme.faint,
            overflow: "hidden",
            textOverflow: "ellipsis",
            whiteSpace: "nowrap",
          }}
        >
          {entry.notShown ? translate("monitor.notShown") : resolutionLabel(entry)}
        </span>
      </div>
      <ResolutionPicker entry={entry} resolutions={resolutions} onResolution={onResolution} />
    </div>
  );
}

export function AddMonitorTile({
  canAdd,
  position,
  showLimit,
  room,
  onAdd,
}: {
  canAdd: boolean;
  position: number;
  showLimit: boolean;
  room: number;
  onAdd: () => void;
}) {
  return (
    <button
      type="button"
      className="qn-add qn-btn"
      data-action="add-monitor"
      disabled={!canAdd}
      onClick={onAdd}
      style={{
        minHeight: 196,
        borderRadius: 20,
        border: "1px dashed rgba(255,255,255,0.16)",
        background: "transparent",
        color: theme.dim,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: 10,
        cursor: "pointer",
        font: "inherit",
        ...flyIn(position),
      }}
    >
      <span
        className="qn-add-plus"
        style={{ width: 42, height: 42, borderRadius: "50%", display: "flex", alignItems: "center", justifyContent: "center", background: "rgba(255,255,255,0.06)" }}
      >
        <Icon name="plus" size={20} stroke={2.2} />
      </span>
      <span style={{ fontSize: 13.5, fontWeight: 650 }}>{translate("monitor.add")}</span>
      {showLimit && <span style={{ fontSize: 11.5, color: theme.faint }}>{translate("monitor.limit", { max: room })}</span>}
    </button>
  );
}

export interface MonitorsProps {
  monitors: MonitorEntry[];
  room: number;
  canAdd: boolean;
  canRemove: boolean;
  anchor: Anchor;
  resolutions: ResolutionOption[];
  switching: boolean;
  screenFull: boolean;
  addMonitor: () => void;
  removeMonitor: (id: number) => void;
  setResolution: (id: number, width: number, height: number) => void;
  // Given only when the glasses offer Screen mode.
  onAnchor?: (anchor: Anchor) => void;
}

export function MonitorsSection(p: MonitorsProps) {
  const count =
    p.anchor === "screen"
      ? translate("monitors.onScreen", { n: p.monitors.length })
      : translate("monitors.count", { n: p.monitors.length, max: p.room });
  const modeLabel = translate(p.anchor === "screen" ? "anchor.screen" : "anchor.space");
  return (
    <section data-section="monitors">
      <SectionHeader
        aside={
          <>
            <span style={{ fontSize: 12.5, color: theme.faint, fontVariantNumeric: "tabular-nums" }}>{count}</span>
            <span style={{ marginLeft: "auto", fontSize: 12.5, color: theme.faint }}>{translate("monitors.live")}</span>
          </>
        }
      >
        {translate("monitors.title")}
      </SectionHeader>
      {p.onAnchor && (
        <div style={{ display: "flex", alignItems: "center", gap: 14, marginBottom: 14 }}>
          <div style={{ minWidth: 220, opacity: p.switching ? 0.55 : 1, pointerEvents: p.switching ? "none" : undefined }}>
            <Segmented
              options={[
                { value: "screen" as Anchor, label: translate("anchor.screen") },
                { value: "space" as Anchor, label: translate("anchor.space") },
              ]}
              value={p.anchor}
              onChange={(v) => {
                if (!p.switching && v !== p.anchor) p.onAnchor?.(v);
              }}
            />
          </div>
          {p.switching ? (
            <span style={{ display: "flex", alignItems: "center", gap: 8, fontSize: 12.5, color: theme.amber }}>
              <Spinner size={13} />
              {translate("anchor.switching", { mode: modeLabel })}
            </span>
          ) : (
            <span style={{ fontSize: 12.5, color: theme.faint }}>
              {translate(p.anchor === "screen" ? "anchor.screenSub" : "anchor.spaceSub")}
            </span>
          )}
        </div>
      )}
      <div style={{ display: "grid", gridTemplateColumns: "repeat(auto-fill, minmax(178px, 1fr))", gap: 14 }}>
        {p.monitors.map((m, i) => (
          <Fragment key={m.id}>
            <MonitorCard
              entry={m}
              position={i}
              canRemove={p.canRemove}
              resolutions={p.resolutions}
              onRemove={() => p.removeMonitor(m.id)}
              onResolution={(w, h) => p.setResolution(m.id, w, h)}
            />
          </Fragment>
        ))}
        <AddMonitorTile
          canAdd={p.canAdd}
          position={p.monitors.length}
          showLimit={p.anchor !== "screen"}
          room={p.room}
          onAdd={p.addMonitor}
        />
      </div>
      {p.screenFull && (
        <div data-note="screen-full" style={{ display: "flex", gap: 6, alignItems: "center", marginTop: 12, fontSize: 12.5, color: theme.amber }}>
          <Icon name="info" size={13} />
          {translate("monitors.screenFull")}
        </div>
      )}
      <div style={{ display: "flex", gap: 6, alignItems: "center", marginTop: 12, fontSize: 12, color: theme.faint }}>
        <Icon name="info" size={13} />
        {translate("monitors.resHint")}
      </div>
    </section>
  );
}

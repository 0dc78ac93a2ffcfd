// Every widget of the kit in its states, and every icon: a page of the demo bundle only (?view=gallery).
import { useState } from "react";
import { Button, Icon, KeyHint, LogoMark, Segmented, SectionHeader, SettingRow, Slider, Spinner, StatusDot, Toggle, Wordmark, richText } from "./kit";
import { keyChord } from "./texts";
import { glassSurface, iconPaths, theme } from "./theme";

export function Gallery() {
  const [level, setLevel] = useState(0.3);
  const [on, setOn] = useState(true);
  const [mode, setMode] = useState<"screen" | "space">("space");
  return (
    <div className="qn-scroll" style={{ height: "100%", overflow: "auto", padding: 20, color: theme.text, fontFamily: theme.font }}>
      <SectionHeader aside={<KeyHint keys={keyChord()} />}>
        <LogoMark size={22} /> <Wordmark size={18} />
      </SectionHeader>
      <div data-gallery="buttons" style={{ display: "flex", flexWrap: "wrap", gap: 10, marginBottom: 16 }}>
        <Button variant="primary" size="lg" icon="glasses">Primary</Button>
        <Button variant="glass" icon="gear">Glass</Button>
        <Button variant="ghost" size="sm" icon="x">Ghost</Button>
        <Button variant="primary" busy>Busy</Button>
        <Button variant="glass" disabled icon="plus">Disabled</Button>
      </div>
      <div style={{ ...glassSurface, borderRadius: 14, padding: "0 14px", marginBottom: 16 }}>
        <SettingRow label="Toggle" sub="A switch">
          <Toggle on={on} onChange={setOn} label="Toggle" />
        </SettingRow>
        <SettingRow label="Slider">
          <div style={{ width: 160 }}>
            <Slider value={level} min={0} max={1} step={0.1} onChange={setLevel} label="Level" />
          </div>
        </SettingRow>
        <SettingRow label="Segmented">
          <Segmented
            options={[
              { value: "screen", label: "Screen", icon: "monitor" },
              { value: "space", label: "Space", icon: "glasses" },
            ]}
            value={mode}
            onChange={setMode}
          />
        </SettingRow>
      </div>
      <div style={{ display: "flex", gap: 14, alignItems: "center", marginBottom: 16 }}>
        <StatusDot />
        <StatusDot pulse color={theme.amber} />
        <StatusDot color={theme.red} size={10} />
        <Spinner />
        <span>{richText("Go to {computer} now", { computer: <b>Computer</b> })}</span>
      </div>
      <div data-gallery="icons" style={{ display: "grid", gridTemplateColumns: "repeat(6, 1fr)", gap: 12 }}>
        {Object.keys(iconPaths).map((name) => (
          <div key={name} style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 4, color: theme.dim }}>
            <Icon name={name} size={24} />
            <span style={{ fontSize: 10 }}>{name}</span>
          </div>
        ))}
      </div>
    </div>
  );
}

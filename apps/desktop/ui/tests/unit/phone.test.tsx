import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { theme } from "../../src/theme";
import type { MocapStatus, PcvrStatus } from "../../src/types";
import { MainView } from "../../src/views/MainView";
import { downloadPercent, MocapPanel, PcvrPanel, PhoneScreen } from "../../src/views/PhoneScreen";
import { brightnessPercent, PopoverView, popoverStatus } from "../../src/views/PopoverView";
import { shell, unshell } from "./shell";

// The PC-VR panel shows only where the user agent names Windows.
vi.hoisted(() => {
  Object.defineProperty(window.navigator, "userAgent", { value: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", configurable: true });
});

const flush = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  unshell();
});

const mocap = (over: Partial<MocapStatus>): MocapStatus => ({
  phone: "Pixel 8",
  permission: "granted",
  camera: "Cam",
  cameras: ["Cam"],
  fixedExposure: true,
  step: null,
  views: 0,
  fps: 0,
  seeing: false,
  ...over,
});

async function panelOf(node: React.ReactElement, answers: Record<string, unknown>) {
  shell(Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, () => v])));
  const r = render(node);
  await flush();
  return r;
}

describe("PcvrPanel", () => {
  it.each<[PcvrStatus, string, string | null, boolean, string[]]>([
    [{ kind: "idle", phone: "ios" }, "Gets ALVR ready for iPhone and opens SteamVR.", null, false, ["Set up"]],
    [{ kind: "idle", phone: null }, "Which phone do you use?", null, false, ["Android", "iPhone"]],
    [{ kind: "noSteamVr" }, "Install SteamVR in Steam first.", null, false, ["Get SteamVR", "Try again"]],
    [{ kind: "downloading", phone: "android", done: 0, total: 0 }, "Downloading ALVR… 0%", null, true, []],
    [{ kind: "downloading", phone: "android", done: 50, total: 200 }, "Downloading ALVR… 25%", null, true, []],
    [{ kind: "starting", phone: "android" }, "Opening SteamVR…", null, true, []],
    [{ kind: "ready", phone: "ios", version: "1", steamvr: "off", playing: false }, "ALVR for iPhone is ready. Open SteamVR to play.", null, false, ["Open SteamVR"]],
    [{ kind: "ready", phone: "ios", version: "1", steamvr: "opening", playing: false }, "Opening SteamVR…", null, true, []],
    [{ kind: "ready", phone: "ios", version: "1", steamvr: "on", playing: false }, "SteamVR is ready. Open PC VR in the glasses.", null, false, []],
    [{ kind: "ready", phone: "ios", version: "1", steamvr: "on", playing: true }, "Your phone is playing through ALVR.", theme.cyan, false, []],
    [{ kind: "failed", phone: "android", reason: "checksum" }, "The ALVR download came damaged.", theme.red, false, ["Try again"]],
    [{ kind: "failed", phone: "android", reason: "firewall" }, "Couldn’t open the firewall for ALVR.", theme.red, false, ["Try again"]],
  ])("%j", async (status, line, color, spinner, actions) => {
    const { container } = await panelOf(<PcvrPanel />, { pcvr_status: status });
    const el = screen.getByText(line);
    if (color) expect(el.style.color).toBe(color.startsWith("#") ? hexToRgb(color) : color);
    expect(container.querySelector("[role=progressbar]") !== null).toBe(spinner);
    const buttons = Array.from(container.querySelectorAll("[data-panel=pcvr] button"))
      .map((b) => b.textContent)
      .filter((t) => t !== "ALVR settings");
    expect(buttons).toEqual(actions);
  });

  it("rounds the download share", () => {
    expect(downloadPercent(1, 3)).toBe(33);
    expect(downloadPercent(0, 0)).toBe(0);
  });
});

function hexToRgb(hex: string) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

describe("MocapPanel", () => {
  it.each<[Partial<MocapStatus>, string | null, string[]]>([
    [{ permission: "ask" }, "Allow the camera so Quonix can follow your controllers.", []],
    [{ permission: "denied" }, "The camera is blocked: allow Quonix in System Settings › Privacy & Security › Camera.", []],
    [{ step: "lens", views: 3 }, "Show your phone to the camera, turning it a little and holding it still in each spot. · 3 photos", []],
    [{ step: "lens", views: 0 }, "Show your phone to the camera, turning it a little and holding it still in each spot.", []],
    [{ step: "learn" }, "Hold the Move in front of the camera and learn its light.", ["Learn its light"]],
    [{ step: "ready" }, "Following your controllers. Put on your glasses and open your game.", ["Learn the light again", "I moved the camera"]],
    [{ camera: null, cameras: [] }, "Connect a USB webcam.", []],
  ])("%j", async (over, line, actions) => {
    const { container } = await panelOf(<MocapPanel />, { mocap_status: mocap(over) });
    if (line) expect(screen.getByText(line)).toBeTruthy();
    expect(Array.from(container.querySelectorAll("[data-panel=mocap] button")).map((b) => b.textContent)).toEqual(actions);
  });

  it("notes an automatic exposure and lists two cameras, set to the current one", async () => {
    const { container } = await panelOf(<MocapPanel />, {
      mocap_status: mocap({ fixedExposure: false, cameras: ["Cam", "Other"], camera: "Other" }),
    });
    expect(screen.getByText(/adjusts its own light/)).toBeTruthy();
    const select = container.querySelector("select")!;
    expect(select.value).toBe("Other");
    expect(select.options).toHaveLength(2);
  });

  it("shows no list box for one camera and nothing without a phone", async () => {
    const one = await panelOf(<MocapPanel />, { mocap_status: mocap({}) });
    expect(one.container.querySelector("select")).toBeNull();
    unshell();
    const none = await panelOf(<MocapPanel />, { mocap_status: mocap({ phone: null }) });
    expect(none.container.querySelector("[data-panel=mocap]")).toBeNull();
  });
});

describe("PhoneScreen", () => {
  it("shows the last connected phone; Stop sharing sends remote false and phone mode switches it on again", async () => {
    const s = shell({
      remote_state: () => ({ on: true, asking: null, code: null, connected: ["Old", "Newest"], error: null, announce: "registered" }),
    });
    render(<MainView />);
    await flush();
    expect(screen.getByText("Newest connected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Stop sharing/ }));
    s.emit("quon://remote", { on: false, asking: null, code: null, connected: [], error: null, announce: "none" });
    await flush();
    expect(s.sent("set_setting")).toEqual([{ setting: { remote: false } }, { setting: { remote: true } }]);
  });

  it("puts the code before a connected phone", () => {
    const { container } = render(
      <PhoneScreen
        remote={{ on: true, asking: "P", code: "12345", connected: ["P"], error: null, announce: "registered" }}
        menuBar
        ucPaused={false}
        monitors={[]}
        onStop={() => {}}
        onRetry={() => {}}
      />,
    );
    expect(container.querySelector("[data-phone]")!.getAttribute("data-phone")).toBe("pairing");
  });
});

describe("PopoverView", () => {
  it.each([
    [true, true, false, theme.cyan, "status.tracking"],
    [true, false, true, theme.dim, "status.connected"],
    [false, false, true, theme.amber, "status.previewOpen"],
    [false, false, false, theme.dim, "pop.plugIn"],
  ])("glasses %s tracking %s space %s", (connected, tracking, space, color, text) => {
    expect(popoverStatus(connected, tracking, space)).toEqual({ color, text });
  });

  it.each([
    [5, 0, 9, 56],
    [3, 3, 3, 0],
    [0.5, 0, 1, 50],
  ])("brightness %s in [%s, %s] reads %s %%", (value, min, max, pct) => {
    expect(brightnessPercent(value, min, max)).toBe(pct);
  });

  it.each([
    [{ connected: true, model: "G" }, true, "Close space"],
    [{ connected: true, model: "G" }, false, "Open space"],
    [{ connected: false, model: "" }, true, "Close preview"],
    [{ connected: false, model: "" }, false, "Preview on this PC"],
  ])("the space button for %j, space %s", async (glasses, space, label) => {
    shell({ glasses_state: () => glasses, space_running: () => space });
    const { container } = render(<PopoverView />);
    await flush();
    expect(container.querySelector("[data-action=space]")!.textContent).toBe(label);
  });

  it("a brightness whose range is one value shows that value, disabled, and sends nothing", async () => {
    const s = shell({
      glasses_state: () => ({ connected: true, model: "G" }),
      list_display_controls: () => [{ id: "brightness", kind: "factor", value: 1.5, min: 1.5, max: 1.5, inches: null }],
    });
    const { container } = render(<PopoverView />);
    await flush();
    const slider = screen.getByRole("slider");
    expect(slider.getAttribute("aria-disabled")).toBe("true");
    expect(slider.getAttribute("aria-valuenow")).toBe("1.5");
    slider.getBoundingClientRect = () => ({ left: 0, width: 100, top: 0, height: 22, right: 100, bottom: 22, x: 0, y: 0, toJSON: () => ({}) });
    fireEvent.keyDown(slider, { key: "ArrowUp" });
    fireEvent.pointerDown(slider, { clientX: 80, pointerId: 1 });
    await flush();
    expect(s.sent("set_display_control")).toEqual([]);
    expect(container.querySelector("[data-percent]")!.textContent).toBe("0%");
  });

  it("minus removes the last monitor", async () => {
    const monitors = [1, 2, 3].map((id) => ({ id, width: 1280, height: 720, shape: "standard", name: "720p", sharpest: true }));
    const s = shell({
      monitors: () => ({ monitors, room: 6, canAdd: true, canRemove: true, anchor: "space", resolutions: [], driver: "ready" }),
    });
    const { container } = render(<PopoverView />);
    await flush();
    fireEvent.click(container.querySelector("[data-action=remove-one]")!);
    expect(s.sent("remove_monitor")).toEqual([{ id: 3 }]);
  });
});

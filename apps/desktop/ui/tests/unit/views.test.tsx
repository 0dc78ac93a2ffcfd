import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { parseSizeKey } from "../../src/sizes";
import { translate } from "../../src/texts";
import type { MonitorList } from "../../src/types";
import { MainView, poseTransform } from "../../src/views/MainView";
import { MonitorCard, MonitorsSection, type MonitorsProps } from "../../src/views/MonitorsSection";
import { PermissionOnboarding } from "../../src/views/PermissionOnboarding";
import { SettingsSheet, UpdateBanner } from "../../src/views/SettingsSheet";
import { splitCode } from "../../src/views/shared";
import { fakeTimersEachTest, flush, shell } from "./shell";

// These views as the Mac shows them (jsdom's own agent names Linux; linux.test.tsx has that desktop).
vi.hoisted(() => {
  Object.defineProperty(window.navigator, "userAgent", { value: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", configurable: true });
});

fakeTimersEachTest();

const res = (width: number, height: number, sharpest = false) => ({
  width,
  height,
  shape: height > width ? "vertical" : width / height > 2 ? "ultrawide" : "standard",
  name: `${Math.min(width, height)}p`,
  sharpest,
});
const offered = [res(1280, 720, true), res(1920, 1080), res(2560, 1440), res(3440, 1440), res(1080, 1920)] as MonitorList["resolutions"];
const list = (n: number, extra: Partial<MonitorList> = {}): MonitorList => ({
  monitors: Array.from({ length: n }, (_, i) => ({ id: i + 1, ...res(1280, 720, true) })) as MonitorList["monitors"],
  room: 6,
  canAdd: n < 6,
  canRemove: n > 1,
  anchor: "space",
  resolutions: offered,
  driver: "ready",
  ...extra,
});

describe("small rules", () => {
  it.each([
    [{ yaw: 190, pitch: 0, roll: 0 }, "translate(-7px, 0px) rotate(0deg)"],
    [{ yaw: 10, pitch: 20, roll: 30 }, "translate(3px, -5px) rotate(14deg)"],
    [{ yaw: -720, pitch: -4, roll: -40 }, "translate(0px, 1.4px) rotate(-14deg)"],
  ])("pose %j → %s", (pose, want) => {
    expect(poseTransform(pose)).toBe(want);
  });

  it.each([
    ["12345", ["123", "45"]],
    ["428163", ["428", "163"]],
    ["", ["", ""]],
  ])("code %s splits as %j", (code, want) => {
    expect(splitCode(code)).toEqual(want);
  });

  it.each([
    ["1920x1080", { width: 1920, height: 1080 }],
    ["1920X1080", null],
    ["1920x", null],
    ["x1080", null],
    ["19.2x10", null],
    ["-1x5", null],
    [" 1x1", null],
  ])("parseSizeKey(%s)", (key, want) => {
    expect(parseSizeKey(key)).toEqual(want);
  });
});

describe("MonitorsSection", () => {
  const props = (over: Partial<MonitorsProps> = {}): MonitorsProps => ({
    ...list(2),
    switching: false,
    screenFull: false,
    addMonitor: vi.fn(),
    removeMonitor: vi.fn(),
    setResolution: vi.fn(),
    ...over,
  });

  it("lists a size that is not offered as Custom first, then the standard and ultrawide groups", () => {
    const entry = { id: 4, ...res(1440, 900) } as MonitorList["monitors"][number];
    const { container } = render(
      <MonitorCard entry={entry} position={0} canRemove resolutions={offered} onRemove={() => {}} onResolution={() => {}} />,
    );
    const select = container.querySelector("select")!;
    expect(select.options[0].textContent).toBe("1440 × 900 · Custom");
    const groups = Array.from(select.querySelectorAll("optgroup")).map((g) => [g.label, g.querySelectorAll("option").length]);
    expect(groups).toEqual([
      ["Standard", 3],
      ["Ultrawide", 1],
    ]);
    expect(select.textContent).not.toContain("1080 × 1920");
    expect(select.querySelector("optgroup option")!.textContent).toBe("1280 × 720 · Sharpest");
  });

  it("draws a vertical monitor at its proportions and sends a picked size", () => {
    const onResolution = vi.fn();
    const entry = { id: 2, ...res(1080, 1920) } as MonitorList["monitors"][number];
    const { container } = render(
      <MonitorCard entry={entry} position={1} canRemove={false} resolutions={offered} onRemove={() => {}} onResolution={onResolution} />,
    );
    const preview = container.querySelector<HTMLElement>("[data-preview]")!;
    expect([preview.style.width, preview.style.height]).toEqual(["39px", "70px"]);
    expect(container.querySelector("[aria-label='Remove screen']")).toBeNull();
    fireEvent.change(container.querySelector("select")!, { target: { value: "1920x1080" } });
    expect(onResolution).toHaveBeenCalledWith(1920, 1080);
  });

  it("marks a saved monitor that is not shown instead of its size's name", () => {
    const shown = { id: 1, ...res(1280, 720, true) } as MonitorList["monitors"][number];
    const { container, rerender } = render(
      <MonitorCard entry={shown} position={0} canRemove resolutions={offered} onRemove={() => {}} onResolution={() => {}} />,
    );
    const sharpest = () => container.textContent!.split("Sharpest").length - 1;
    expect(container.querySelector("[data-not-shown]")).toBeNull();
    expect(sharpest()).toBe(2);  // the size's name beside the monitor's, and the offered 1280 × 720
    rerender(
      <MonitorCard
        entry={{ ...shown, notShown: true }}
        position={0}
        canRemove
        resolutions={offered}
        onRemove={() => {}}
        onResolution={() => {}}
      />,
    );
    expect(container.querySelector("[data-monitor='1'][data-not-shown]")).not.toBeNull();
    expect(container.textContent).toContain("Not shown: no room");
    expect(sharpest()).toBe(1);
    expect(container.querySelector<HTMLElement>("[data-preview]")!.style.opacity).toBe("0.4");
  });

  it("sends an anchor only when it changes and not while switching", () => {
    const onAnchor = vi.fn();
    const { rerender } = render(<MonitorsSection {...props({ anchor: "space", onAnchor })} />);
    fireEvent.click(screen.getByRole("radio", { name: "Space" }));
    expect(onAnchor).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("radio", { name: "Screen" }));
    expect(onAnchor).toHaveBeenCalledWith("screen");
    onAnchor.mockClear();
    rerender(<MonitorsSection {...props({ anchor: "space", onAnchor, switching: true })} />);
    fireEvent.click(screen.getByRole("radio", { name: "Screen" }));
    expect(onAnchor).not.toHaveBeenCalled();
    expect(screen.getByText("Switching to Space… the glasses go dark for a moment")).toBeTruthy();
  });

  it("counts on the Screen without a maximum and hides the limit line; a full tile is disabled", () => {
    const addMonitor = vi.fn();
    render(<MonitorsSection {...props({ ...list(6), anchor: "screen", canAdd: false, addMonitor })} />);
    expect(screen.getByText("6 on the Screen")).toBeTruthy();
    expect(screen.queryByText(/Up to/)).toBeNull();
    const tile = screen.getByRole("button", { name: /Add monitor/ });
    expect((tile as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(tile);
    expect(addMonitor).not.toHaveBeenCalled();
  });
});

describe("PermissionOnboarding", () => {
  it("runs two steps: bars, the 1.4 s check, then the next step; ask waits at once", async () => {
    let status = { screenRecording: false, accessibility: false, systemAudio: true };
    const s = shell({ permissions_status: () => status });
    const onEnd = vi.fn();
    const { container } = render(<PermissionOnboarding steps={["screen", "accessibility"]} onEnd={onEnd} />);
    await flush();
    expect(container.querySelectorAll("[data-progress] span")).toHaveLength(2);
    expect(screen.getByText("Step 1 of 2")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Allow Screen Recording" }));
    expect(screen.getByText("Turn on Quonix in System Settings")).toBeTruthy();
    expect(s.sent("request_permission")).toEqual([{ kind: "screen" }]);
    status = { ...status, screenRecording: true };
    await flush(1000);
    expect(screen.getByText("All set")).toBeTruthy();
    await flush(1399);
    expect(container.querySelector("[data-onboarding]")!.getAttribute("data-onboarding")).toBe("screen");
    await flush(1);
    expect(container.querySelector("[data-onboarding]")!.getAttribute("data-onboarding")).toBe("accessibility");
    expect(screen.getByText("Step 2 of 2")).toBeTruthy();
  });

  it("passes over steps the last poll grants and ends with that status", async () => {
    const granted = { screenRecording: true, accessibility: true, systemAudio: true };
    shell({ permissions_status: () => granted });
    const onEnd = vi.fn();
    render(<PermissionOnboarding steps={["screen", "accessibility", "audio"]} onEnd={onEnd} />);
    await flush();
    await flush(1399);
    expect(onEnd).not.toHaveBeenCalled();
    await flush(1);
    expect(onEnd).toHaveBeenCalledWith(granted);
  });

  it("stores a skip and moves on", async () => {
    shell({ permissions_status: () => ({ screenRecording: true, accessibility: false, systemAudio: false }) });
    const onEnd = vi.fn();
    const { container } = render(<PermissionOnboarding steps={["accessibility", "audio"]} onEnd={onEnd} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    expect(window.localStorage.getItem("quonix.accessibilitySkipped")).toBe("1");
    expect(container.querySelector("[data-onboarding]")!.getAttribute("data-onboarding")).toBe("audio");
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    expect(window.localStorage.getItem("quonix.systemAudioSkipped")).toBe("1");
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  it("drops a poll answer that arrives after its step moved on", async () => {
    let release: (v: unknown) => void = () => {};
    let n = 0;
    shell({
      permissions_status: () =>
        ++n === 1 ? new Promise((r) => (release = r)) : { screenRecording: false, accessibility: false, systemAudio: false },
    });
    const onEnd = vi.fn();
    const { container } = render(<PermissionOnboarding steps={["accessibility", "audio"]} onEnd={onEnd} />);
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    await act(async () => {
      release({ screenRecording: true, accessibility: true, systemAudio: true });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(container.querySelector("[data-onboarding]")!.getAttribute("data-onboarding")).toBe("audio");
    expect(screen.queryByText("All set")).toBeNull();
  });
});

describe("SettingsSheet and UpdateBanner", () => {
  it("without phones shows no phone block and no hairline under the menu-bar row", async () => {
    shell();
    const { container } = render(<SettingsSheet settings={{ menuBar: true, autoOpen: true, follow: false, anchor: null, remote: false, pauseUniversalControl: true, restore: { universalControl: false, screenSize: null } }} set={() => {}} phones={[]} forget={() => {}} onClose={() => {}} />);
    await flush();
    expect(container.querySelector("[data-phones]")).toBeNull();
    const row = screen.getByRole("switch", { name: translate("settings.menuBar") }).parentElement!;
    expect(translate("settings.menuBar")).toBe("Show in the menu bar");
    expect(row.style.borderBottom).not.toContain("solid");
    expect(screen.getByText("Version 0.1.0")).toBeTruthy();
  });

  it("closes on Escape and on the veil, not inside the dialog", async () => {
    shell();
    const onClose = vi.fn();
    const { container } = render(<SettingsSheet settings={{ menuBar: true, autoOpen: true, follow: false, anchor: null, remote: false, pauseUniversalControl: true, restore: { universalControl: false, screenSize: null } }} set={() => {}} phones={[{ id: "a", name: "P", lastSeen: 1 }]} forget={() => {}} onClose={onClose} />);
    fireEvent.click(screen.getByRole("dialog"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(container.querySelector("[data-veil]")!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("a failed install shows the failure and frees the buttons", async () => {
    shell({
      install_update: () => {
        throw "no";
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<UpdateBanner version="0.2.0" onLater={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "Restart to update" }));
    expect((screen.getByRole("button", { name: "Later" }) as HTMLButtonElement).disabled).toBe(true);
    await flush();
    expect(screen.getByText("Couldn’t update. Try again later.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Later" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("an install the package manager did not take says why and how to install it by hand", async () => {
    const cases = [
      ["refused", "Not installed: permission to install it wasn’t given."],
      ["unavailable", "Not installed: this computer can’t ask for an administrator’s password."],
      ["unmanaged", "Not installed: this copy wasn’t installed from its package, and only an administrator can replace it."],
    ] as const;
    vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const [why, text] of cases) {
      shell({
        install_update: () => {
          throw JSON.stringify({ byHand: why, url: "https://u.example/quon-app_0.2.0_amd64.deb", command: "sudo apt install ./quon-app_0.2.0_amd64.deb" });
        },
      });
      const { container, unmount } = render(<UpdateBanner version="0.2.0" onLater={() => {}} />);
      fireEvent.click(screen.getByRole("button", { name: "Restart to update" }));
      await flush();
      expect(screen.getByText(text)).toBeTruthy();
      const how = container.querySelector("[data-by-hand]")!;
      expect(how.textContent).toBe("To install it yourself, download https://u.example/quon-app_0.2.0_amd64.deb and run sudo apt install ./quon-app_0.2.0_amd64.deb");
      expect([...how.querySelectorAll("code")].map((c) => c.textContent)).toEqual([
        "https://u.example/quon-app_0.2.0_amd64.deb",
        "sudo apt install ./quon-app_0.2.0_amd64.deb",
      ]);
      expect((screen.getByRole("button", { name: "Later" }) as HTMLButtonElement).disabled).toBe(false);
      // Trying again takes it away.
      shell({ install_update: () => null });
      fireEvent.click(screen.getByRole("button", { name: "Restart to update" }));
      await flush();
      expect(container.querySelector("[data-by-hand]")).toBeNull();
      expect(screen.queryByText(text)).toBeNull();
      unmount();
    }
  });
});

describe("MainView", () => {
  it("sends compact only on changes: nothing first, false when glasses come, true when they go", async () => {
    const s = shell({ glasses_state: () => ({ connected: false, model: "" }) });
    render(<MainView />);
    await flush();
    expect(s.sent("set_compact")).toEqual([]);
    s.emit("quon://glasses", { connected: true, model: "G" });
    await flush();
    expect(s.sent("set_compact")).toEqual([{ compact: false }]);
    s.emit("quon://glasses", { connected: false, model: "" });
    await flush();
    expect(s.sent("set_compact")).toEqual([{ compact: false }, { compact: true }]);
  });

  it("switches sharing on in phone mode unless it failed, and retries a failure on focus", async () => {
    const s = shell();
    render(<MainView />);
    await flush();
    expect(s.sent("set_setting")).toEqual([{ setting: { remote: true } }]);

    const failed = shell({ remote_state: () => ({ on: false, asking: null, code: null, connected: [], error: "busy" }) });
    render(<MainView />);
    await flush();
    expect(failed.sent("set_setting")).toEqual([]);
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(failed.sent("set_setting")).toEqual([{ setting: { remote: false } }, { setting: { remote: true } }]);
  });

  it("hides the update banner only for the version put off", async () => {
    const s = shell({ update_ready: () => "0.2.0" });
    const { container } = render(<MainView />);
    await flush();
    expect(container.querySelector("[data-banner=update]")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(container.querySelector("[data-banner=update]")).toBeNull();
    s.emit("quon://update", "0.2.0");
    expect(container.querySelector("[data-banner=update]")).toBeNull();
    s.emit("quon://update", "0.3.0");
    expect(container.querySelector("[data-banner=update]")).not.toBeNull();
  });

  it("a needs-permission for accessibility clears the skip, closes the sheet, asks that step and raises main", async () => {
    window.localStorage.setItem("quonix.accessibilitySkipped", "1");
    const s = shell({
      glasses_state: () => ({ connected: true, model: "G" }),
      permissions_status: () => ({ screenRecording: true, accessibility: false, systemAudio: true }),
    });
    const { container } = render(<MainView />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(screen.getByRole("dialog")).toBeTruthy();
    s.emit("quon://needs-permission", "accessibility");
    await flush();
    expect(window.localStorage.getItem("quonix.accessibilitySkipped")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(container.querySelector("[data-onboarding]")!.getAttribute("data-onboarding")).toBe("accessibility");
    expect(container.querySelector("[data-progress]")).toBeNull();
    expect(s.calls.map(([n]) => n).filter((n) => n.startsWith("plugin:window|") && n !== "plugin:window|get_all_windows")).toEqual([
      "plugin:window|show",
      "plugin:window|set_focus",
    ]);
  });

  it("ending an onboarding with screen granted launches the space", async () => {
    let status = { screenRecording: false, accessibility: true, systemAudio: true };
    const s = shell({ glasses_state: () => ({ connected: true, model: "G" }), permissions_status: () => status });
    render(<MainView />);
    await flush();
    status = { ...status, screenRecording: true };
    await flush(1000);
    await flush(1400);
    expect(s.sent("launch")).toEqual([{}]);
  });

  it("after the user closes the space the arrival screen offers Open space; unplugging restores the automatic opening", async () => {
    const s = shell({ glasses_state: () => ({ connected: true, model: "G" }), space_running: () => true });
    const { container } = render(<MainView />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Close space" }));
    expect(s.sent("stop_space")).toEqual([{}]);
    s.emit("quon://space", false);
    expect(screen.getByRole("button", { name: "Open space" })).toBeTruthy();
    s.emit("quon://glasses", { connected: false, model: "" });
    s.emit("quon://glasses", { connected: true, model: "G" });
    await flush();
    expect(container.querySelector("[data-opening]")).not.toBeNull();
    expect(within(container).queryByRole("button", { name: "Open space" })).toBeNull();
  });
});

// The views as a Linux desktop (X11) shows them: the chord in Ctrl+Alt, an onboarding step only for what the
// user can mend, the phone screen's network line following the announcement, and no Mac places.
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { PairingStatus } from "../../src/types";
import { MainView } from "../../src/views/MainView";
import { MocapPanel, PhoneScreen } from "../../src/views/PhoneScreen";
import { PopoverView } from "../../src/views/PopoverView";
import { fakeTimersEachTest, flush, shell, unshell } from "./shell";

vi.hoisted(() => {
  Object.defineProperty(window.navigator, "userAgent", {
    value: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
    configurable: true,
  });
});

fakeTimersEachTest();

const granted = { screenRecording: true, accessibility: true, systemAudio: true };
const onboardingStep = (container: HTMLElement) => container.querySelector("[data-onboarding]")?.getAttribute("data-onboarding") ?? null;

describe("the key chord", () => {
  it("reads Ctrl+Alt+R on the Center buttons of the space screen and the popover", async () => {
    shell({ glasses_state: () => ({ connected: true, model: "G" }), space_running: () => true });
    render(<MainView />);
    await flush();
    expect(screen.getByRole("button", { name: /Center/ }).textContent).toBe("CenterCtrl+Alt+R");
    unshell();
    shell({ space_running: () => true });
    const popover = render(<PopoverView />);
    await flush();
    expect(popover.container.textContent).toContain("CenterCtrl+Alt+R");
    expect(document.body.textContent).not.toMatch(/[⌃⌥]/);
  });

  it("passes over a request for a step the system already grants", async () => {
    const s = shell({ permissions_status: () => granted });
    const { container } = render(<MainView />);
    await flush();
    s.emit("quon://needs-permission", "accessibility");
    await flush(3000);
    expect(onboardingStep(container)).toBeNull();
    expect(s.calls.map(([n]) => n)).not.toContain("plugin:window|show");
  });

  it("shows Ctrl and Alt key caps when the arrange step is asked for", async () => {
    const s = shell({ permissions_status: () => ({ ...granted, accessibility: false }) });
    window.localStorage.setItem("quonix.accessibilitySkipped", "1");
    const { container } = render(<MainView />);
    await flush();
    s.emit("quon://needs-permission", "accessibility");
    await flush();
    expect(onboardingStep(container)).toBe("accessibility");
    expect(screen.getByText("Ctrl")).toBeTruthy();
    expect(screen.getByText("Alt")).toBeTruthy();
    expect(screen.getByText(/needs the X server’s XTest and XInput extensions/)).toBeTruthy();
  });
});

describe("a session that lacks capabilities", () => {
  const gnome = {
    ...granted,
    platform: { session: "wayland", supported: true, missing: ["text", "clipboard", "arrange_chord", "pointer", "fullscreen"] },
  };
  const missingLines = (root: ParentNode) => [...root.querySelectorAll("[data-missing]")].map((e) => e.getAttribute("data-missing"));

  it("says what each missing capability takes away, in the settings behind the band", async () => {
    shell({ permissions_status: () => gnome, glasses_state: () => ({ connected: true, model: "G" }) });
    const { container } = render(<MainView />);
    await flush();
    expect(container.querySelector("[data-banner=platform]")?.textContent).toContain("Some things don’t work");
    fireEvent.click(container.querySelector("[data-action=platform-details]")!);
    await flush();
    expect(screen.getByText("Desktop session: GNOME (Wayland)")).toBeTruthy();
    expect(missingLines(container)).toEqual(["text", "clipboard", "arrange_chord", "pointer", "fullscreen"]);
    const chord = container.querySelector("[data-missing=arrange_chord]")!.textContent!;
    expect(chord).toContain("Ctrl+Alt and centering with Ctrl+Alt+R need an X11 session or, on GNOME on Wayland, read access");
    expect(chord).toContain("add your user to the “input” group and log in again");
    expect(document.body.textContent).not.toMatch(/[⌃⌥{}]/);
  });

  it("disables opening the space on the glasses and says why, in the main window and the popover", async () => {
    shell({ permissions_status: () => gnome, glasses_state: () => ({ connected: true, model: "G" }) });
    const main = render(<MainView />);
    await flush();
    const open = main.container.querySelector<HTMLButtonElement>("[data-action=open-space]")!;
    expect(open.disabled).toBe(true);
    expect(main.container.querySelector("[data-why=fullscreen]")?.textContent).toContain("can’t open on the glasses");
    main.unmount();
    const popover = render(<PopoverView />);
    await flush();
    const space = popover.container.querySelector<HTMLButtonElement>("[data-action=space]")!;
    expect([space.disabled, space.title]).toEqual([true, expect.stringContaining("can’t open on the glasses")]);
  });

  it("drops the chord's key hint from Center and says why", async () => {
    shell({ permissions_status: () => gnome, glasses_state: () => ({ connected: true, model: "G" }), space_running: () => true });
    const main = render(<MainView />);
    await flush();
    const center = screen.getByRole("button", { name: /Center/ });
    expect([center.textContent, center.title]).toEqual(["Center", "Ctrl+Alt+R needs an X11 session or the “input” group"]);
    main.unmount();
    const popover = render(<PopoverView />);
    await flush();
    const row = popover.container.querySelector<HTMLButtonElement>("[data-action=center]")!;
    expect([row.textContent, row.title]).toEqual(["Center", "Ctrl+Alt+R needs an X11 session or the “input” group"]);
  });

  it("on an X11 session that gives everything shows no band and names the session only in the settings", async () => {
    shell({ permissions_status: () => ({ ...granted, platform: { session: "x11", supported: true, missing: [] } }) });
    const { container } = render(<MainView />);
    await flush();
    expect(container.querySelector("[data-banner=platform]")).toBeNull();
    fireEvent.click(container.querySelector("[data-action=settings]")!);
    await flush();
    expect(screen.getByText("Desktop session: X11")).toBeTruthy();
    expect(missingLines(container)).toEqual([]);
  });

  it("on an unsupported desktop says so in the band", async () => {
    shell({ permissions_status: () => ({ ...granted, platform: { session: "wayland", supported: false, missing: ["capture"] } }) });
    const { container } = render(<MainView />);
    await flush();
    expect(container.querySelector("[data-banner=platform]")?.textContent).toContain("log in to GNOME or to an X11 session");
  });
});

describe("the onboarding", () => {
  it("opens no step when the sound server offers a monitor", async () => {
    const s = shell({ permissions_status: () => granted });
    const { container } = render(<MainView />);
    await flush(3000);
    expect(onboardingStep(container)).toBeNull();
    expect(s.sent("request_permission")).toEqual([]);
  });

  it("without a monitor shows one sound step that says what is missing, asks nothing, and skips", async () => {
    const s = shell({ permissions_status: () => ({ ...granted, systemAudio: false }) });
    const { container } = render(<MainView />);
    await flush();
    expect(onboardingStep(container)).toBe("audio");
    expect(container.querySelector("[data-progress]")).toBeNull();
    expect(screen.getByText("No system sound to share")).toBeTruthy();
    expect(screen.getByText(/PulseAudio or PipeWire sound server, and none is running/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Allow/ })).toBeNull();
    expect(container.querySelector("[data-watching]")).not.toBeNull();
    await flush(5000);
    expect(s.sent("request_permission")).toEqual([]);
    expect(screen.queryByText(/Checking again/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    expect(window.localStorage.getItem("quonix.systemAudioSkipped")).toBe("1");
    expect(onboardingStep(container)).toBeNull();
  });

  it("moves on by itself once a sound server with a monitor comes", async () => {
    let status = { ...granted, systemAudio: false };
    shell({ permissions_status: () => status });
    const { container } = render(<MainView />);
    await flush();
    expect(onboardingStep(container)).toBe("audio");
    status = granted;
    await flush(1000);
    expect(screen.getByText("All set")).toBeTruthy();
    await flush(1400);
    expect(onboardingStep(container)).toBeNull();
  });
});

describe("the phone screen's network line", () => {
  const waiting = (over: Partial<PairingStatus>): PairingStatus => ({
    on: true,
    asking: null,
    code: null,
    connected: [],
    error: null,
    announce: "registered",
    ...over,
  });
  const renderWaiting = (remote: PairingStatus, onRetry = () => {}) =>
    shell() &&
    render(<PhoneScreen remote={remote} menuBar ucPaused={false} monitors={[]} onStop={() => {}} onRetry={onRetry} />);

  it.each([
    ["registered", "This PC is visible on your network", null],
    ["noDaemon", "This PC can’t be found automatically", "Its announcer on your network, avahi-daemon, isn’t running. A phone that knows its address can still connect."],
    ["failed", "This PC can’t be found automatically", "Announcing it on your network failed. A phone that knows its address can still connect."],
    ["none", null, null],
  ] as const)("announce %s", (announce, line, why) => {
    const onRetry = vi.fn();
    const { container } = renderWaiting(waiting({ announce }), onRetry);
    const status = container.querySelector("[data-network]")!;
    expect(status.getAttribute("data-network")).toBe(announce);
    if (line) expect(status.textContent).toContain(line);
    else expect(status.textContent).toBe("");
    if (announce !== "registered") expect(status.textContent).not.toContain("visible");
    if (why) expect(status.textContent).toContain(why);
    const retry = screen.queryByRole("button", { name: "Try again" });
    expect(retry !== null).toBe(why !== null);
    if (retry) {
      fireEvent.click(retry);
      expect(onRetry).toHaveBeenCalledTimes(1);
    }
  });

  it("follows the pairing status the application sends", async () => {
    const s = shell({ remote_state: () => waiting({ announce: "none" }) });
    render(<MainView />);
    await flush();
    expect(screen.queryByText(/visible on your network/)).toBeNull();
    s.emit("quon://remote", waiting({ announce: "registered" }));
    expect(screen.getByText("This PC is visible on your network")).toBeTruthy();
    s.emit("quon://remote", waiting({ announce: "noDaemon" }));
    expect(screen.queryByText(/visible on your network/)).toBeNull();
    expect(screen.getByText("This PC can’t be found automatically")).toBeTruthy();
  });

  it("says so in the space screen's phone row too", async () => {
    shell({
      glasses_state: () => ({ connected: true, model: "G" }),
      space_running: () => true,
      remote_state: () => waiting({ announce: "failed" }),
    });
    const { container } = render(<MainView />);
    await flush();
    expect(container.querySelector("[data-phone-status]")!.textContent).toBe("This PC can’t be found automatically");
  });
});

describe("Mac-only pieces", () => {
  it("shows no Universal Control notice while a phone streams", () => {
    shell();
    render(
      <PhoneScreen remote={{ on: true, asking: null, code: null, connected: ["P"], error: null, announce: "registered" }} menuBar ucPaused monitors={[]} onStop={() => {}} onRetry={() => {}} />,
    );
    expect(document.querySelector("[data-notice=uc]")).toBeNull();
    expect(document.body.textContent).not.toContain("Universal Control");
  });

  it("a camera that cannot be opened names what to check on Linux", async () => {
    shell({
      mocap_status: () => ({ phone: "P", permission: "denied", camera: null, cameras: [], fixedExposure: false, step: null, views: 0, fps: 0, seeing: false }),
    });
    render(<MocapPanel />);
    await flush();
    expect(
      screen.getByText(
        "The camera can’t be opened: another program may be using it, or your user may not open /dev/video* (add it to the “video” group).",
      ),
    ).toBeTruthy();
  });
});

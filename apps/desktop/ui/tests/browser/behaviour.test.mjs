// The UI's behaviour in a real browser, in English: the demo's timed events with the clock driven, the
// scripted bridge for what the demo cannot reach.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, macAgent, openPage, startServer } from "./harness.mjs";

let demo;
let shipped;
let browser;

before(async () => {
  [demo, shipped] = await Promise.all([startServer(["--bundle", "demo"]), startServer()]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  demo?.stop();
  shipped?.stop();
});

const full = { width: 1200, height: 780 };
const calls = (page) => page.evaluate(() => window.__quonCalls.map(([n, a]) => [n, a]));
const count = (page, sel) => page.locator(sel).count();
// The page's clock is Playwright's, which also holds animation frames: clicks are dispatched on the element
// rather than waiting for it to look stable.
const press = (page, sel) => page.locator(sel).first().evaluate((e) => e.click());

async function withPage(url, options, body) {
  const p = await openPage(browser, url, { lang: "en", clock: true, ...options });
  try {
    await body(p.page, p);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.context.close();
  }
}

test("the space opens by itself 650 ms after the glasses; Close space offers Open space", async () => {
  await withPage(`${demo.origin}/?lang=en`, full, async (page) => {
    await page.clock.runFor(2000);
    assert.equal(await count(page, "[data-opening]"), 1);
    await page.clock.runFor(640);
    assert.equal(await count(page, "[data-action=close-space]"), 0);
    await page.clock.runFor(20);
    assert.equal(await count(page, "[data-action=close-space]"), 1);
    await press(page, "[data-action=close-space]");
    await page.clock.runFor(300);
    assert.equal(await count(page, "[data-action=open-space]"), 1);
  });
});

test("monitors: add, remove at once, a picked resolution resizes the card", async () => {
  await withPage(`${demo.origin}/?lang=en&space=open&monitors=4`, full, async (page) => {
    await page.clock.runFor(100);
    await page.clock.runFor(10);
    assert.ok((await page.evaluate(() => document.body.innerText)).includes("4 of 6"));
    await press(page, "[data-action=add-monitor]");
    await page.clock.runFor(10);
    assert.ok((await page.evaluate(() => document.body.innerText)).includes("5 of 6"));
    await press(page, "[data-monitor='1'] [data-action=remove-monitor]");
    assert.equal(await count(page, "[data-monitor='1']"), 0);
    const before = await page.locator("[data-monitor='2'] [data-preview]").evaluate((e) => e.style.height);
    await page.locator("[data-monitor='2'] select").selectOption("1920x1080", { force: true });
    await page.clock.runFor(400);
    const afterHeight = await page.locator("[data-monitor='2'] [data-preview]").evaluate((e) => e.style.height);
    assert.equal(before, "52px"); // 3440 × 1440
    assert.equal(afterHeight, "70px"); // 1920 × 1080
  });
});

test("the settings sheet opens from the gear, closes on Escape and on the veil, and forgets a phone", async () => {
  await withPage(`${demo.origin}/?lang=en&glasses=off`, {}, async (page) => {
    await page.clock.runFor(100);
    await press(page, "[data-action=settings]");
    assert.equal(await count(page, "[role=dialog]"), 1);
    await page.keyboard.press("Escape");
    assert.equal(await count(page, "[role=dialog]"), 0);
    await press(page, "[data-action=settings]");
    await page.mouse.click(5, 590);
    assert.equal(await count(page, "[role=dialog]"), 0);
    await press(page, "[data-action=settings]");
    assert.equal(await count(page, "[data-action=forget]"), 2);
    await press(page, "[data-action=forget]");
    await page.clock.runFor(10);
    assert.equal(await count(page, "[data-action=forget]"), 1);
  });
});

test("onboarding on a Mac: ask, waiting, All set after the grant, the next step 1.4 s later", async () => {
  await withPage(`${demo.origin}/?lang=en&perms=missing&glasses=off`, { userAgent: macAgent }, async (page) => {
    await page.clock.runFor(100);
    assert.equal(await page.locator("[data-onboarding]").getAttribute("data-onboarding"), "screen");
    await press(page, "[data-action=ask]");
    await page.clock.runFor(10);
    assert.ok((await page.evaluate(() => document.body.innerText)).includes("Turn on Quonix in System Settings"));
    await page.clock.runFor(3000);
    await page.clock.runFor(10);
    assert.ok((await page.evaluate(() => document.body.innerText)).includes("All set"));
    await page.clock.runFor(1400);
    assert.equal(await page.locator("[data-onboarding]").getAttribute("data-onboarding"), "accessibility");
  });
});

test("onboarding on Linux: the sound step asks nothing, and its skip ends it", async () => {
  await withPage(`${demo.origin}/?lang=en&perms=audio&glasses=off`, {}, async (page) => {
    await page.clock.runFor(100);
    assert.equal(await page.locator("[data-onboarding]").getAttribute("data-onboarding"), "audio");
    assert.equal(await count(page, "[data-action=ask]"), 0);
    assert.ok((await page.evaluate(() => document.body.innerText)).includes("PulseAudio or PipeWire"));
    await page.clock.runFor(5000);
    assert.equal(await page.locator("[data-onboarding]").getAttribute("data-onboarding"), "audio");
    await press(page, "[data-action=skip]");
    await page.clock.runFor(10);
    assert.equal(await count(page, "[data-onboarding]"), 0);
    assert.equal(await count(page, "[data-phone=waiting]"), 1);
  });
});

test("on a Mac, a needs-permission for screen closes the sheet, asks that step alone and raises main", async () => {
  const bridge = { glasses_state: { connected: true, model: "G", screen: false }, space_running: true };
  await withPage(`${shipped.origin}/?lang=en`, { ...full, bridge, userAgent: macAgent }, async (page) => {
    await page.clock.runFor(100);
    await press(page, "[data-action=settings]");
    await page.evaluate(() => window.__quonEmit("quon://needs-permission", "screen"));
    await page.clock.runFor(10);
    assert.equal(await count(page, "[role=dialog]"), 0);
    assert.equal(await page.locator("[data-onboarding]").getAttribute("data-onboarding"), "screen");
    assert.equal(await count(page, "[data-progress]"), 0);
    const windowCalls = (await calls(page)).map(([n]) => n).filter((n) => /\|(show|set_focus|hide)$/.test(n));
    assert.deepEqual(windowCalls, ["plugin:window|show", "plugin:window|set_focus"]);
  });
});

test("the shipped bundle outside the program shows the error state and calls nothing", async () => {
  await withPage(`${shipped.origin}/?lang=en`, {}, async (page, p) => {
    await page.clock.runFor(100);
    assert.match(await page.getByRole("alert").innerText(), /couldn’t start properly/);
    assert.deepEqual(p.warnings.filter((w) => w.startsWith("[quon] command '")), []);
  });
});

test("phone names are shown as text only, wherever they appear", async () => {
  const hostile = "<img src=x onerror=alert(1)>{device}";
  const remote = { on: true, asking: hostile, code: "428163", connected: [hostile], error: null, announce: "registered" };
  const bridge = {
    glasses_state: { connected: true, model: "G", screen: false },
    space_running: true,
    remote_state: remote,
    remote_phones: [{ id: "a1", name: hostile, lastSeen: 1 }],
  };
  await withPage(`${shipped.origin}/?lang=en`, { ...full, bridge }, async (page) => {
    let dialogs = 0;
    page.on("dialog", (d) => {
      dialogs += 1;
      void d.dismiss();
    });
    const requests = [];
    page.on("request", (r) => requests.push(r.url()));
    await page.clock.runFor(100);
    await press(page, "[data-action=settings]");
    const text = await page.evaluate(() => document.body.innerText);
    assert.ok(text.includes(`${hostile} wants to connect`), "banner");
    assert.ok(text.includes(`${hostile} connected`), "toggle row");
    assert.equal(text.split(hostile).length - 1, 3, "banner, toggle row and the paired list");
    assert.equal(await count(page, "img"), 0);
    assert.equal(dialogs, 0);
    assert.deepEqual(requests.filter((u) => u.endsWith("/x")), []);
  });
  await withPage(`${shipped.origin}/?lang=en`, { bridge: { remote_state: remote } }, async (page) => {
    await page.clock.runFor(100);
    assert.ok((await page.getByRole("status").first().innerText()).includes(`${hostile} wants to connect`));
    assert.equal(await count(page, "img"), 0);
  });
});

test("the popover opens the main window, then hides itself; Quit sends quit", async () => {
  await withPage(`${shipped.origin}/?lang=en&view=popover`, { width: 360, height: 580, bridge: {} }, async (page) => {
    await page.clock.runFor(100);
    await press(page, "[data-action=open-app]");
    await page.clock.runFor(10);
    await press(page, "[data-action=quit]");
    await page.clock.runFor(10);
    const sent = (await calls(page)).filter(([n]) => /\|(show|set_focus|hide)$/.test(n) || n === "quit");
    assert.deepEqual(sent, [
      ["plugin:window|show", { label: "main" }],
      ["plugin:window|set_focus", { label: "main" }],
      ["plugin:window|hide", { label: "popover" }],
      ["quit", {}],
    ]);
  });
});

test("eight monitors on the phone scroll with the bottom fade, then both", async () => {
  const monitors = Array.from({ length: 8 }, (_, i) => ({ id: i + 1, width: 1280, height: 720, shape: "standard", name: "720p", sharpest: true }));
  const bridge = {
    remote_state: { on: true, asking: null, code: null, connected: ["Pixel 8"], error: null, announce: "registered" },
    monitors: { monitors, room: 8, canAdd: false, canRemove: true, anchor: "space", resolutions: [], driver: "ready" },
  };
  await withPage(`${shipped.origin}/?lang=en`, { bridge }, async (page) => {
    await page.clock.runFor(100);
    const list = page.locator("[data-fade]");
    assert.equal(await list.getAttribute("data-fade"), "bottom");
    // The browser fires scroll events with its rendering, which the paused clock holds: fire the one the scroll
    // makes at once.
    await list.evaluate((e) => {
      e.scrollBy(0, 60);
      e.dispatchEvent(new Event("scroll"));
    });
    await page.clock.runFor(10);
    assert.equal(await list.getAttribute("data-fade"), "topbottom");
  });
});

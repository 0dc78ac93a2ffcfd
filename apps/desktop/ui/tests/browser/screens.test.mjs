// Every screen of the UI in the five languages, through the demo bundle or a scripted bridge, each checked for
// policy violations, console and page errors, unfilled placeholders and raw keys. Each runs as a Linux desktop
// shows it (or Windows, for the Windows-only PC-VR panel), where no text may point at the Mac, and is written to
// ui-shots/<screen>-<lang>.png; then ui-shots/index.html lists them all. Each runs again as a Mac shows it,
// where the texts stay the Mac's: no PC words, and the chord in the Mac's symbols wherever the PC wrote it.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  launchBrowser,
  linuxAgent,
  macAgent,
  macTextProblems,
  macWords,
  openPage,
  screenshot,
  shotsDir,
  startServer,
  textProblems,
  windowsAgent,
  wordsIn,
} from "./harness.mjs";

const allLanguages = ["en", "es", "ja", "zh", "ko"];
// QUON_UI_LANGS ("en,ja") runs some of them: the build runs one language per test, side by side.
const languages = process.env.QUON_UI_LANGS ? process.env.QUON_UI_LANGS.split(",") : allLanguages;
const compact = { width: 440, height: 600 };
const full = { width: 1200, height: 780 };
const popover = { width: 360, height: 580 };

const monitor = (id, width, height) => ({
  id,
  width,
  height,
  shape: height > width ? "vertical" : width / height > 2 ? "ultrawide" : "standard",
  name: `${Math.min(width, height)}p`,
  sharpest: width === 1280 && height === 720,
});
const offered = [monitor(0, 1280, 720), monitor(0, 1920, 1080), monitor(0, 3440, 1440)].map(({ id, ...r }) => r);
const connectedRemote = { on: true, asking: null, code: null, connected: ["Pixel 8"], error: null, announce: "registered" };
const phoneMonitors = { monitors: [monitor(1, 1280, 720), monitor(2, 1920, 1080)], room: 6, canAdd: true, canRemove: true, anchor: "space", resolutions: offered, driver: "ready" };

// The page's clock is Playwright's, which also holds animation frames: clicks are dispatched on the element
// rather than waiting for it to look stable.
const click = (action) => async (page) => page.locator(`[data-action="${action}"]`).first().evaluate((e) => e.click());
const run = (ms) => async (page) => page.clock.runFor(ms);

// name, bundle ("demo" or "shipped"), query, size, steps, and the options of a scripted page; `mac` marks a
// screen only a Mac shows (a phase after asking the system for a permission, which a Linux desktop never does).
export const screens = [
  { name: "arrival-opening", query: "", size: full, steps: [run(2100)] },
  { name: "arrival", query: "", size: full, steps: [run(2700), click("close-space"), run(300)] },
  { name: "space", query: "space=open&monitors=4", size: full, steps: [run(2600)] },
  { name: "preview", query: "glasses=off&space=open", size: full, steps: [run(100)] },
  { name: "space-pairing", query: "space=open&remote=code", size: full, steps: [run(2600)] },
  {
    name: "space-anchor",
    size: full,
    bridge: {
      glasses_state: { connected: true, model: "XREAL One Pro", screen: true },
      space_running: true,
      tracking: true,
      monitors: { ...phoneMonitors, anchor: "screen", monitors: [monitor(1, 1280, 720), monitor(2, 1920, 1080), monitor(3, 1440, 900)] },
      list_display_controls: [{ id: "brightness", kind: "level", value: 5, min: 0, max: 9, inches: null }],
    },
    steps: [
      run(100),
      (page) => page.evaluate(() => window.__quonEmit("quon://switching", true)),
      (page) => page.evaluate(() => window.__quonEmit("quon://screen-full", 3000)),
    ],
  },
  { name: "onboarding", query: "perms=missing&glasses=off", size: compact, steps: [run(100)] },
  { name: "onboarding-waiting", mac: true, query: "perms=missing&glasses=off", size: compact, steps: [run(100), click("ask"), run(500)] },
  { name: "onboarding-done", mac: true, query: "perms=missing&glasses=off", size: compact, steps: [run(100), click("ask"), run(3100)] },
  { name: "onboarding-ax", query: "perms=ax&glasses=off", size: compact, steps: [run(100)] },
  { name: "onboarding-audio", query: "perms=audio&glasses=off", size: compact, steps: [run(100)] },
  { name: "settings", query: "glasses=off", size: compact, steps: [run(100), click("settings"), run(400)] },
  { name: "update", query: "update=1&glasses=off", size: compact, steps: [run(3100)] },
  { name: "update-failed", query: "update=fail&glasses=off", size: compact, steps: [run(3100), click("update-restart"), run(1300)] },
  { name: "update-byhand", query: "update=byhand&glasses=off", size: compact, steps: [run(3100), click("update-restart"), run(1300)] },
  { name: "no-bridge", bundle: "shipped", query: "", size: compact, steps: [] },
  { name: "phone-waiting", query: "glasses=off", size: compact, steps: [run(100)] },
  {
    name: "phone-error",
    size: compact,
    bridge: { remote_state: { on: false, asking: null, code: null, connected: [], error: "address in use", announce: "none" }, monitors: phoneMonitors },
    steps: [run(100)],
  },
  {
    name: "phone-hidden",
    size: compact,
    bridge: { remote_state: { on: true, asking: null, code: null, connected: [], error: null, announce: "noDaemon" }, monitors: phoneMonitors },
    steps: [run(100)],
  },
  { name: "phone-code", query: "glasses=off&remote=code", size: compact, steps: [run(100)] },
  { name: "phone-connected", query: "glasses=off&remote=connected", size: compact, steps: [run(100)] },
  {
    name: "phone-mocap",
    size: compact,
    bridge: {
      remote_state: connectedRemote,
      monitors: phoneMonitors,
      mocap_status: {
        phone: "Pixel 8",
        permission: "granted",
        camera: "USB Camera",
        cameras: ["USB Camera", "Integrated Camera"],
        fixedExposure: true,
        step: "lens",
        views: 3,
        fps: 60,
        seeing: true,
      },
    },
    steps: [run(100)],
  },
  { name: "phone-pcvr-ask", query: "glasses=off&pcvr=ask", size: compact, userAgent: windowsAgent, steps: [run(100)] },
  { name: "phone-pcvr-downloading", query: "glasses=off", size: compact, userAgent: windowsAgent, steps: [run(100), click("pcvr-start"), run(1000)] },
  { name: "phone-pcvr-ready", query: "glasses=off", size: compact, userAgent: windowsAgent, steps: [run(100), click("pcvr-start"), run(3700 + 2600)] },
  { name: "phone-pcvr-failed", query: "glasses=off&pcvr=fail", size: compact, userAgent: windowsAgent, steps: [run(100), click("pcvr-start"), run(2200)] },
  { name: "popover-noglasses", query: "view=popover&glasses=off", size: popover, steps: [run(100)] },
  { name: "popover-preview", query: "view=popover&glasses=off&space=open", size: popover, steps: [run(100)] },
  { name: "popover-tracking", query: "view=popover", size: popover, steps: [run(2700)] },
];

let demo;
let shipped;
let browser;
const shots = [];

before(async () => {
  [demo, shipped] = await Promise.all([startServer(["--bundle", "demo"]), startServer()]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  demo?.stop();
  shipped?.stop();
  const rows = screens
    .filter((s) => !s.mac)
    .map(
      (s) =>
        `<tr><th>${s.name}</th>${allLanguages
          .map((l) => `<td><a href="${s.name}-${l}.png"><img src="${s.name}-${l}.png" width="220" alt="${s.name} ${l}"></a><br>${l}</td>`)
          .join("")}</tr>`,
    )
    .join("\n");
  writeFileSync(
    path.join(shotsDir, "index.html"),
    `<!doctype html><html lang="en"><meta charset="utf-8"><title>Quonix UI screenshots</title>` +
      `<style>body{background:#111;color:#ddd;font:13px sans-serif}td,th{vertical-align:top;padding:6px}img{border:1px solid #333}</style>` +
      `<h1>Every screen in every language</h1><table>${rows}</table></html>\n`,
  );
});

// Shows the screen in one language with one user agent; its problems and its text. With `shot`, a picture.
async function show(s, lang, userAgent, shot) {
  const server = s.bundle === "shipped" || s.bridge ? shipped : demo;
  const query = new URLSearchParams(s.query ?? "");
  query.set("lang", lang);
  const { context, page, problems } = await openPage(browser, `${server.origin}/?${query}`, {
    ...s.size,
    lang,
    bridge: s.bridge ?? null,
    clock: true,
    userAgent,
  });
  try {
    for (const step of s.steps) await step(page);
    await page.evaluate(() => document.fonts.ready);
    problems.push(...(await textProblems(page)));
    if (shot) shots.push(await screenshot(page, `${s.name}-${lang}`));
    return { problems, text: await page.evaluate(() => document.body.innerText) };
  } finally {
    await context.close();
  }
}

const count = (text, word) => text.split(word).length - 1;

for (const s of screens) {
  test(`${s.name} in ${languages.join(", ")}`, async () => {
    for (const lang of languages) {
      let pc = null;
      if (!s.mac) {
        pc = await show(s, lang, s.userAgent ?? linuxAgent, true);
        pc.problems.push(...wordsIn(pc.text, macWords).map((w) => `a Mac's word on a PC: ${w}`));
        assert.deepEqual(pc.problems, [], `${s.name}-${lang}`);
      }
      // PC-VR is Windows's alone: its screens have no Mac counterpart.
      if (s.userAgent === windowsAgent) continue;
      const mac = await show(s, lang, macAgent, false);
      mac.problems.push(...macTextProblems(mac.text));
      if (pc) {
        const chords = count(pc.text, "Ctrl+Alt");
        if (chords !== count(mac.text, "⌃⌥")) {
          mac.problems.push(`the chord: ${chords} Ctrl+Alt on Linux, ${count(mac.text, "⌃⌥")} ⌃⌥ on the Mac`);
        }
      }
      assert.deepEqual(mac.problems, [], `${s.name}-${lang} on a Mac`);
    }
  });
}

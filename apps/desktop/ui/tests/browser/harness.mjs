// Shared support of the browser checks: the page server of the program (quonix-ui-serve), one headless
// Chromium per run, and pages that record every policy violation, console error and page error.
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const serveBinary = process.env.QUONIX_UI_SERVE;
export const shotsDir = process.env.QUON_UI_SHOTS ?? path.resolve("ui-shots");

// Starts quonix-ui-serve on a free port; resolves to { origin, stop }.
export function startServer(args = []) {
  if (!serveBinary) throw new Error("QUONIX_UI_SERVE names no program");
  return new Promise((resolve, reject) => {
    const child = spawn(serveBinary, ["--port", "0", ...args], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`quonix-ui-serve ended early (${code})`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /^listening (http:\/\/127\.0\.0\.1:\d+)\//m.exec(out);
      if (m) {
        child.removeAllListeners("exit");
        resolve({ origin: m[1], stop: () => child.kill("SIGTERM") });
      }
    });
  });
}

export async function launchBrowser() {
  const args = ["--disable-gpu", "--disable-dev-shm-usage"];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: process.env.QUON_CHROMIUM ?? "/usr/bin/chromium", headless: true, args });
}

// The shell's bridge as a script: answers commands from `answers` (a value, or {__reject: text}), records every
// call in window.__quonCalls, and lets the test emit events with window.__quonEmit(name, payload).
// Commands the views ask at once answer as a native side with nothing going on would.
export const quietAnswers = {
  app_version: "0.1.0",
  glasses_state: { connected: false, model: "", screen: false },
  space_running: false,
  tracking: false,
  permissions_status: { screenRecording: true, accessibility: true, systemAudio: true },
  monitors: { monitors: [], room: 0, canAdd: false, canRemove: false, anchor: "space", resolutions: [], driver: "ready" },
  remote_state: { on: true, asking: null, code: null, connected: [], error: null, announce: "registered" },
  remote_phones: [],
  get_settings: {
    menuBar: true,
    autoOpen: true,
    follow: false,
    anchor: null,
    remote: true,
    pauseUniversalControl: true,
    restore: { universalControl: false, screenSize: null },
  },
  get_launch_at_login: false,
  list_display_controls: [],
  pcvr_status: { kind: "unsupported" },
  mocap_status: {
    phone: null,
    permission: "granted",
    camera: null,
    cameras: [],
    fixedExposure: false,
    step: null,
    views: 0,
    fps: 0,
    seeing: false,
  },
  "plugin:event|listen": 1,
  "plugin:window|get_all_windows": ["main", "popover"],
};

function scriptedBridge(answers) {
  const calls = [];
  const listeners = [];
  window.__quonCalls = calls;
  window.__quonEmit = (event, payload) => {
    for (const [name, h] of listeners.slice()) if (name === event) h({ event, id: 0, payload });
  };
  window.__QUON__ = {
    invoke(name, args) {
      calls.push([name, args]);
      const a = answers[name];
      if (a && typeof a === "object" && "__reject" in a) return Promise.reject(a.__reject);
      return Promise.resolve(a === undefined ? null : structuredClone(a));
    },
    listen(event, handler) {
      const entry = [event, handler];
      listeners.push(entry);
      return Promise.resolve(() => listeners.splice(listeners.indexOf(entry), 1));
    },
  };
}

export const windowsAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36";
// WebKitGTK's own agent on a Linux desktop, and a Mac's.
export const linuxAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
export const macAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

// What a PC's texts never show (the Mac's key symbols, its name and its places, in the five languages), and
// what the Mac's never show (the PC's chord and name, and what only a Linux desktop has).
export const macWords = [
  "⌃", "⌥", "⌘", "macOS", "Mac", "System Settings", "Privacy & Security",
  "Ajustes del Sistema", "Privacidad y seguridad", "システム設定", "プライバシーとセキュリティ",
  "系统设置", "隐私与安全性", "시스템 설정", "개인정보 보호 및 보안",
  "Universal Control", "Control Universal", "ユニバーサルコントロール", "通用控制", "유니버설 컨트롤",
];
export const pcWords = ["Ctrl", "X11", "XTest", "PulseAudio", "avahi", "/dev/video"];
const pcWord = /(?<![A-Za-z0-9_])PC(?![A-Za-z0-9_])/;

// The words of `words` (or the PC's own name) that `text` holds.
export function wordsIn(text, words) {
  return words.filter((w) => text.includes(w));
}
export function macTextProblems(text) {
  const found = wordsIn(text, pcWords).map((w) => `a PC's word on a Mac: ${w}`);
  if (pcWord.test(text)) found.push("a PC's word on a Mac: PC");
  return found;
}

// Opens `url` in a fresh context of the given size and language. `problems` gathers what must never happen on
// a page of ours: policy violations, console errors and uncaught page errors. With `bridge` the page runs
// against a scripted shell bridge; with `clock` the page's time is Playwright's (page.clock.runFor drives it).
export async function openPage(
  browser,
  url,
  { width = 440, height = 600, lang = "en", bridge = null, clock = false, userAgent = linuxAgent } = {},
) {
  const context = await browser.newContext({ viewport: { width, height }, locale: lang, userAgent });
  const page = await context.newPage();
  if (clock) {
    // Time stands still until the test moves it (page.clock.runFor), however slowly the page loads.
    // (No page script runs before the navigation, so the jump to the paused time fires nothing.)
    await page.clock.install({ time: new Date("2026-12-16T10:00:00Z") });
    await page.clock.pauseAt(new Date("2026-12-16T10:10:00Z"));
  }
  if (bridge) await page.addInitScript(scriptedBridge, { ...quietAnswers, ...bridge });
  const problems = [];
  await page.exposeFunction("__quonReportViolation", (text) => problems.push(`policy violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__quonReportViolation(`${e.violatedDirective} blocked ${e.blockedURI || "inline"}`);
    });
  });
  const warnings = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
    if (msg.type() === "warning") warnings.push(msg.text());
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  const response = await page.goto(url, { waitUntil: "load" });
  // The demo bundle loads its back end before the page mounts: wait (in real time, however loaded the machine)
  // until the page has rendered, so that the demo's timers exist before the test moves the clock.
  for (let i = 0; i < 600; i++) {
    if (await page.evaluate(() => (document.getElementById("root")?.childElementCount ?? 0) > 0)) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return { context, page, problems, warnings, response };
}

// What a finished page must never show: a text still holding a "{placeholder}" or a raw key such as
// "run.title".
const rawKey = /\b(perm|status|action|control|monitors|monitor|anchor|driver|res|settings|update|pop|phone|welcome|arrive|run|pcvr|mocap)\.[a-z][A-Za-z-]*(\.[a-z-]+)?\b/;
export async function textProblems(page) {
  const text = await page.evaluate(() => document.body.innerText);
  const found = [];
  const ph = /\{\w+\}/.exec(text);
  if (ph) found.push(`unfilled placeholder ${ph[0]}`);
  const key = rawKey.exec(text);
  if (key) found.push(`raw key ${key[0]}`);
  return found;
}

export async function screenshot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

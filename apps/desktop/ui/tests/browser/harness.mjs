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

// Opens `url` in a fresh context of the given size and language. `problems` gathers what must never happen on
// a page of ours: policy violations, console errors and uncaught page errors.
export async function openPage(browser, url, { width = 440, height = 600, lang = "en" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: lang });
  const page = await context.newPage();
  const problems = [];
  await page.exposeFunction("__quonReportViolation", (text) => problems.push(`policy violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__quonReportViolation(`${e.violatedDirective} blocked ${e.blockedURI || "inline"}`);
    });
  });
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  const response = await page.goto(url, { waitUntil: "load" });
  return { context, page, problems, response };
}

export async function screenshot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

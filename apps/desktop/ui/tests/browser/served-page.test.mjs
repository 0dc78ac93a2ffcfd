// The embedded UI as quonix-ui-serve serves it, in a real browser: the policy the server completes lets
// the page's own module, style sheet, inline style and fonts load, and nothing else.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, openPage, screenshot, startServer } from "./harness.mjs";

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.stop();
});

test("the served page loads with no policy violation and no error", async () => {
  const { context, page, problems, response } = await openPage(browser, `${server.origin}/`);
  try {
    const policy = response.headers()["content-security-policy"];
    assert.match(policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'/);
    assert.match(policy, /style-src 'self' 'unsafe-inline' 'nonce-\d+'/);
    // The module ran and rendered into the root; the inline style applied (the page's dark background).
    await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, "rgb(10, 10, 15)");
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, "served-page");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("an inline script without the nonce is refused by the policy", async () => {
  const { context, page, problems } = await openPage(browser, `${server.origin}/index.html?view=popover`);
  try {
    await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__ran = true";
      document.body.appendChild(s);
    });
    await page.waitForTimeout(0);
    assert.equal(await page.evaluate(() => window.__ran ?? false), false);
    await page.waitForFunction(() => true);
    assert.ok(problems.some((p) => p.startsWith("policy violation: script-src")), problems.join("\n"));
  } finally {
    await context.close();
  }
});

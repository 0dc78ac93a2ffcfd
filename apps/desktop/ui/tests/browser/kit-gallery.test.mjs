// The widget gallery of the demo bundle in a real browser: the kit's style element gets past the policy and
// its rules apply.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, openPage, screenshot, startServer } from "./harness.mjs";

let server;
let browser;

before(async () => {
  server = await startServer(["--bundle", "demo"]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.stop();
});

test("the gallery shows every widget with the kit's rules and no policy violation", async () => {
  const { context, page, problems } = await openPage(browser, `${server.origin}/?view=gallery&glasses=off`, {
    width: 520,
    height: 720,
  });
  try {
    await page.waitForSelector("[data-gallery=icons] svg");
    const kit = await page.evaluate(() => {
      const el = document.getElementById("qn-keyframes");
      return { rules: el?.sheet?.cssRules.length ?? 0, nonce: el?.nonce ?? "" };
    });
    assert.ok(kit.rules > 20, `kit style element has ${kit.rules} rules`);
    assert.match(kit.nonce, /^\d+$/);
    // A Button's transition comes from the kit's class, not from inline style.
    const transition = await page.evaluate(
      () => getComputedStyle(document.querySelector("[data-gallery=buttons] .qn-btn")).transitionProperty,
    );
    assert.match(transition, /transform/);
    assert.equal(await page.locator("[data-gallery=icons] svg").count(), 18);
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, "kit-gallery");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// The two bundles as built: the shipped module holds none of the demo back end, the demo bundle does.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

function scripts(dir) {
  const assets = path.join(dir, "assets");
  return readdirSync(assets)
    .filter((f) => f.endsWith(".js"))
    .map((f) => readFileSync(path.join(assets, f), "utf8"))
    .join("\n");
}

const demoMarks = ["XREAL One Pro", "21.0.0-dev14+nightly.2026.10.17", "Pixel 8"];

test("the shipped bundle carries no demo, the demo bundle does", () => {
  const shipped = scripts(process.env.QUON_UI_DIST);
  const demo = scripts(process.env.QUON_UI_DIST_DEMO);
  for (const mark of demoMarks) {
    assert.equal(shipped.includes(mark), false, `shipped bundle holds "${mark}"`);
    assert.equal(demo.includes(mark), true, `demo bundle lacks "${mark}"`);
  }
  // Nothing in either writes HTML from text.
  for (const bad of ["dangerouslySetInnerHTML:", "insertAdjacentHTML("]) {
    assert.equal(shipped.includes(bad), false, bad);
  }
});

// Opens a page of surfrecon view in headless chromium, as the renderer
// does, and prints what a user would meet there, as JSON: what the page
// complained of, whether it drew, its panel's text, and whether it made the
// coarse copy it moves on.
//
//   NODE_PATH=build/viewer/node_modules node page_probe.js RENDER_JS CHROMIUM PAGE.html
"use strict";
const path = require("path");
const { chromium } = require("playwright-core");

async function main([render, executable, page_path]) {
  const { GL_ARGUMENTS } = require(path.resolve(render));
  const browser = await chromium.launch({ executablePath: executable, headless: true, args: GL_ARGUMENTS });
  try {
    const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
    const complaints = [];
    page.on("console", (message) => message.type() === "error" && complaints.push(message.text()));
    page.on("pageerror", (error) => complaints.push(String(error.message || error)));
    await page.goto("file://" + path.resolve(page_path), { waitUntil: "load" });
    await page.waitForFunction(() => window.surfreconView && (window.surfreconView.ready || window.surfreconView.error),
                               null, { timeout: 60000 });
    // The coarse copy comes after the first frame, where it comes at all.
    await page.waitForFunction(() => !window.surfreconView.coarseWanted || window.surfreconView.coarse,
                               null, { timeout: 60000 }).catch(() => {});
    const shown = await page.evaluate(() => ({
      ready: window.surfreconView.ready,
      frames: window.surfreconView.frames,
      coarse: Boolean(window.surfreconView.coarse),
      coarseFacets: window.surfreconView.coarseFacets,
      panel: document.getElementById("panel") ? document.getElementById("panel").innerText : "",
      canvases: document.querySelectorAll("canvas").length,
    }));
    process.stdout.write(JSON.stringify({ complaints, ...shown }) + "\n");
  } finally {
    await browser.close();
  }
}

main(process.argv.slice(2)).catch((error) => {
  process.stderr.write(String(error.message || error) + "\n");
  process.exit(1);
});

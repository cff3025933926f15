// Loads a page of surfrecon view in headless chromium and writes what it
// shows as a PNG: surfrecon view --png runs this, and the bench runs it to
// read the page's own frame counter.
//
//   node render.js CHROMIUM PAGE.html PICTURE.png WIDTH HEIGHT [--measure SECONDS]
//
// Prints nothing and exits 0 once the picture is written; otherwise one
// line on standard error, the first complaint of the page's (a console
// error, an uncaught exception) or the browser's, and status 1. With
// --measure it prints, as JSON, the milliseconds from opening the page to
// its first frame, and the frames a second it draws while orbiting.
"use strict";
const { chromium } = require("playwright-core");

// The page of a million facets opens in well under this; a browser that
// cannot draw at all (no WebGL) is told apart from a slow one.
const READY_SECONDS = 120;

// No GPU on a server or in CI: WebGL through SwiftShader, chromium's own
// software renderer, which it runs only when asked.
const GL_ARGUMENTS = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"];

async function main(argv) {
  const [executable, page_path, picture, width, height, ...rest] = argv;
  const measure = rest[0] === "--measure" ? Number(rest[1]) : 0;
  const browser = await chromium.launch({ executablePath: executable, headless: true, args: GL_ARGUMENTS });
  try {
    const context = await browser.newContext({ viewport: { width: Number(width), height: Number(height) } });
    const page = await context.newPage();
    // The first complaint ends the wait for anything else.
    const complaints = [];
    let complain;
    const complained = new Promise((_, reject) => (complain = reject));
    complained.catch(() => {});
    const heard = (text) => {
      complaints.push(text);
      complain(new Error("the page says: " + complaints[0]));
    };
    page.on("console", (message) => message.type() === "error" && heard(message.text()));
    page.on("pageerror", (error) => heard(String(error.message || error)));
    const url = "file://" + require("path").resolve(page_path);
    const opened = Date.now();
    await Promise.race([page.goto(url, { waitUntil: "load" }), complained]);
    await Promise.race([page.waitForFunction(() => window.surfreconView && window.surfreconView.ready,
                                             null, { timeout: READY_SECONDS * 1000, polling: 20 }),
                        complained]);
    const first_frame_ms = Date.now() - opened;
    // Two more frames, so that what the picture shows is what was drawn.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    if (complaints.length > 0) throw new Error("the page says: " + complaints[0]);
    let result = null;
    if (measure > 0) {
      // Orbiting is measured on what a drag would move: the coarse copy, once made.
      await Promise.race([page.waitForFunction(() => !window.surfreconView.coarseWanted || window.surfreconView.coarse,
                                               null, { timeout: READY_SECONDS * 1000, polling: 50 }),
                          complained]);
      const fps = await page.evaluate((seconds) => window.surfreconView.orbit(seconds), measure);
      await page.evaluate(() => window.surfreconView.reset());
      await page.waitForTimeout(400);
      result = { first_frame_ms, orbit_fps: fps };
    }
    await page.screenshot({ path: picture });
    if (complaints.length > 0) throw new Error("the page says: " + complaints[0]);
    if (result) process.stdout.write(JSON.stringify(result) + "\n");
  } finally {
    await browser.close();
  }
}

module.exports = { GL_ARGUMENTS };

if (require.main === module)
  main(process.argv.slice(2)).then(
    () => process.exit(0),
    (error) => {
      process.stderr.write(String(error.message || error).split("\n")[0] + "\n");
      process.exit(1);
    }
  );

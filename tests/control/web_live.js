// Watches the device's displays in its web interface in headless Chromium (playwright-core),
// driven line by line on stdin: "read" prints both live views' pixels (RGBA, base64) as one
// JSON line; "press NAME" clicks that key button and waits until the front view changes;
// "end" prints what the page logged and closes.
// usage: node web_live.js URL CHROMIUM
"use strict";
const { chromium } = require("playwright-core");
const readline = require("readline");

const [url, executablePath] = process.argv.slice(2);

const view = (id) => {
  const c = document.getElementById(id);
  const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  let text = "";
  for (const b of data) text += String.fromCharCode(b);
  return { width: c.width, height: c.height, frames: Number(c.dataset.frames || 0), rgba: btoa(text) };
};

(async () => {
  const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
  const log = { console: [], failed: [] };
  try {
    const page = await browser.newPage();
    page.on("console", (m) => log.console.push(m.type() + ": " + m.text()));
    page.on("requestfailed", (r) => log.failed.push(r.url()));
    await page.route("**/*", (route) =>
      route.request().url().startsWith(url) ? route.continue() : route.abort());
    await page.goto(url + "/", { waitUntil: "load" });
    await page.evaluate(`window.liveView = ${view.toString()}`);
    await page.waitForFunction(() => ["screen-front", "screen-back"].every(
      (id) => Number(document.getElementById(id).dataset.frames || 0) > 2), null, { timeout: 60000 });
    const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");
    for await (const line of readline.createInterface({ input: process.stdin })) {
      const [cmd, arg] = line.trim().split(" ");
      if (cmd === "read") {
        say(await page.evaluate(() => ({ front: window.liveView("screen-front"), back: window.liveView("screen-back") })));
      } else if (cmd === "press") {
        const before = await page.evaluate(() => window.liveView("screen-front").rgba);
        await page.click(`button[data-key="${arg}"]`);
        await page.waitForFunction((b) => window.liveView("screen-front").rgba !== b, before, { timeout: 60000 })
          .catch(() => {});
        say({ pressed: arg, status: await page.textContent("#status") });
      } else if (cmd === "end") {
        say(log);
        break;
      }
    }
  } finally {
    await browser.close();
  }
})().catch((e) => {
  process.stderr.write(String(e.stack || e));
  process.exit(1);
});

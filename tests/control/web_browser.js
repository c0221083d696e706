// Drives the device's web interface in headless Chromium (playwright-core): loads the page,
// reads the timer, starts, pauses and stops it, and prints what the page showed as JSON.
// usage: node web_browser.js URL CHROMIUM
"use strict";
const { chromium } = require("playwright-core");

const [url, executablePath] = process.argv.slice(2);

(async () => {
  const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
  const out = { steps: [], console: [], failed: [] };
  try {
    const page = await browser.newPage();
    page.on("console", (m) => out.console.push(m.type() + ": " + m.text()));
    page.on("requestfailed", (r) => out.failed.push(r.url()));
    // Nothing but the device is fetched.
    await page.route("**/*", (route) =>
      route.request().url().startsWith(url) ? route.continue() : route.abort());
    await page.goto(url + "/", { waitUntil: "load" });
    await page.waitForFunction(() => document.getElementById("api-version").textContent !== "…");
    await page.waitForFunction(() => document.body.dataset.timer !== undefined);
    const read = async (name) => out.steps.push({
      step: name,
      timer: await page.evaluate(() => document.body.dataset.timer),
      type: await page.textContent("#timer-type"),
      version: await page.textContent("#api-version"),
      access: await page.textContent("#access-mode"),
      profile: await page.textContent("#profile-tazu"),
      status: await page.textContent("#status"),
    });
    await read("loaded");
    for (const [button, want] of [["start", "running"], ["pause", "paused"], ["start", "running"], ["stop", "stopped"]]) {
      await page.click("#" + button);
      await page.waitForFunction((w) => document.body.dataset.timer === w, want, { timeout: 20000 });
      await read(button);
    }
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e));
  process.exit(1);
});

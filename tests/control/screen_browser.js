// Watches the device's screen stream from headless Chromium (playwright-core): a page on the
// device's origin opens /api/screen/ws, waits until the device's first heartbeat ping has been
// answered by the browser itself, asks for a display, and prints the first binary frames it got
// (base64) with the text replies as JSON.
// usage: node screen_browser.js URL CHROMIUM DISPLAY WAIT_MS FRAMES
"use strict";
const { chromium } = require("playwright-core");

const [url, executablePath, display, waitMs, frames] = process.argv.slice(2);

(async () => {
  const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
  try {
    const page = await browser.newPage();
    await page.route("**/*", (route) =>
      route.request().url().startsWith(url) ? route.continue() : route.abort());
    await page.goto(url + "/api/version");
    await page.exposeFunction("report", (line) => process.stdout.write(line + "\n"));
    await page.evaluate(([wsUrl, display, waitMs, frames]) => new Promise((resolve, reject) => {
      const ws = new WebSocket(wsUrl);
      ws.binaryType = "arraybuffer";
      let count = 0;
      ws.onerror = () => reject(new Error("websocket error"));
      ws.onclose = () => resolve();
      ws.onmessage = (m) => {
        if (typeof m.data === "string") {
          window.report("T " + m.data);
          return;
        }
        let s = "";
        for (const b of new Uint8Array(m.data)) s += String.fromCharCode(b);
        window.report("F " + btoa(s));
        if (++count >= frames) ws.close();
      };
      // Past the first heartbeat, which the browser answers without the page seeing it.
      ws.onopen = () => setTimeout(() => ws.send(JSON.stringify({ display })), waitMs);
    }), [url.replace("http", "ws") + "/api/screen/ws", Number(display), Number(waitMs), Number(frames)]);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e));
  process.exit(1);
});

// The live view: one WebSocket per display on /api/screen/ws, each frame run-length encoded in
// blocks (3 bytes a pixel on the front, 2 bytes = 4 pixels of 4-bit grey on the back) and drawn
// to scale on a canvas. A socket that closes is opened again after a pause.
"use strict";

const SCREENS = {
  front: { display: 0, width: 72, height: 16, block: 3, raw: 72 * 16 * 3 },
  back: { display: 1, width: 160, height: 80, block: 2, raw: (160 * 80) / 2 },
};

// A control byte with the high bit set starts a literal of that many blocks; without it, one
// block repeated that many times. Null when the frame does not decode to its full size.
function rleDecode(src, block, size) {
  const out = new Uint8Array(size);
  let i = 0, o = 0;
  while (i < src.length) {
    const control = src[i++];
    const n = control & 0x7f;
    if (control & 0x80) {
      if (i + n * block > src.length || o + n * block > size) return null;
      out.set(src.subarray(i, i + n * block), o);
      i += n * block;
      o += n * block;
    } else {
      if (i + block > src.length || o + n * block > size) return null;
      for (let k = 0; k < n; k++) out.set(src.subarray(i, i + block), o + k * block);
      i += block;
      o += n * block;
    }
  }
  return o === size ? out : null;
}

// RGBA pixels of a decoded frame: the front's bytes are blue, green, red; the back's packed
// bytes hold two pixels, the even one in the low nibble.
function toPixels(screen, frame) {
  const px = new Uint8ClampedArray(screen.width * screen.height * 4);
  if (screen.block === 3) {
    for (let p = 0, s = 0; s < frame.length; p += 4, s += 3) {
      px[p] = frame[s + 2];
      px[p + 1] = frame[s + 1];
      px[p + 2] = frame[s];
      px[p + 3] = 255;
    }
  } else {
    for (let s = 0, p = 0; s < frame.length; s++) {
      for (const nibble of [frame[s] & 0x0f, frame[s] >> 4]) {
        const grey = nibble * 17;
        px[p] = px[p + 1] = px[p + 2] = grey;
        px[p + 3] = 255;
        p += 4;
      }
    }
  }
  return px;
}

function watchScreen(name, canvas, query, onFrame) {
  const screen = SCREENS[name];
  const ctx = canvas.getContext("2d");
  const image = ctx.createImageData(screen.width, screen.height);
  const open = () => {
    const proto = location.protocol === "https:" ? "wss://" : "ws://";
    const ws = new WebSocket(proto + location.host + "/api/screen/ws" + query());
    ws.binaryType = "arraybuffer";
    ws.onopen = () => ws.send(JSON.stringify({ display: screen.display }));
    ws.onmessage = (event) => {
      if (typeof event.data === "string") return; // the device's replies to the display message
      const frame = rleDecode(new Uint8Array(event.data), screen.block, screen.raw);
      if (!frame) return;
      image.data.set(toPixels(screen, frame));
      ctx.putImageData(image, 0, 0);
      canvas.dataset.frames = String(Number(canvas.dataset.frames || 0) + 1);
      if (onFrame) onFrame(name);
    };
    ws.onclose = () => setTimeout(open, 2000);
  };
  open();
}

// Draws the application icon at 256 x 256 into public/icon.png: the window
// icon's artwork (a white ring with a short tail on a vertical blue gradient,
// darker at the top), every pixel opaque RGBA. Run by hand after changing it:
//   node scripts/make-icon.mjs
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { fileURLToPath } from "node:url";

const size = 256;
const scale = size / 32;

function pixel(px, py) {
  // Geometry of the 32-pixel artwork, sampled at the pixel's centre.
  const x = (px + 0.5) / scale - 0.5;
  const y = (py + 0.5) / scale - 0.5;
  const t = Math.min(Math.max(y, 0), 31);
  let rgb = [18 + ((52 - 18) * t) / 31, 62 + ((130 - 62) * t) / 31, 140 + ((230 - 140) * t) / 31];
  const dx = 2 * x - 31;
  const dy = 2 * y - 31;
  const d2 = dx * dx + dy * dy;
  const ring = d2 >= 12 * 12 && d2 <= 19 * 19;
  const tail = x >= 18.5 && x <= 25.5 && y >= 18.5 && y <= 25.5 && Math.abs(x - y) <= 1.5;
  if (ring || tail) rgb = [255, 255, 255];
  return rgb.map((v) => Math.round(v));
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

const raw = Buffer.alloc(size * (size * 4 + 1));
for (let y = 0; y < size; y++) {
  const row = y * (size * 4 + 1);
  raw[row] = 0; // no filter
  for (let x = 0; x < size; x++) {
    const [r, g, b] = pixel(x, y);
    raw.set([r, g, b, 255], row + 1 + x * 4);
  }
}
const header = Buffer.alloc(13);
header.writeUInt32BE(size, 0);
header.writeUInt32BE(size, 4);
header[8] = 8; // bit depth
header[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", header),
  chunk("IDAT", deflateSync(raw, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
writeFileSync(fileURLToPath(new URL("../public/icon.png", import.meta.url)), png);

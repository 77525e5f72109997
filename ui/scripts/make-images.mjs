// Draws the program's images: into ui/public/ the logo (256 px), the page icon (seven sizes in one
// .ico) and the support card's placeholder code image; into apps/shell/icons/ the bundle icons and
// the 16 x 16 RGBA pixels of the default window and tray icon. Run with `npm run icons` after
// changing the drawing.
import { mkdirSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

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
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
export function png(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The logo: a rounded square in the accent blues with three rising candle bars.
export function drawLogo(size) {
  const px = Buffer.alloc(size * size * 4);
  const s = 4; // supersampling
  const r = 0.22;
  const bars = [
    [0.22, 0.36, 0.55, 0.76],
    [0.43, 0.57, 0.40, 0.76],
    [0.64, 0.78, 0.24, 0.76],
  ];
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let a = 0, cr = 0, cg = 0, cb = 0;
      for (let sy = 0; sy < s; sy++) {
        for (let sx = 0; sx < s; sx++) {
          const u = (x + (sx + 0.5) / s) / size;
          const v = (y + (sy + 0.5) / s) / size;
          const dx = Math.max(0, Math.abs(u - 0.5) - (0.5 - r - 0.03));
          const dy = Math.max(0, Math.abs(v - 0.5) - (0.5 - r - 0.03));
          if (dx * dx + dy * dy > r * r) continue;
          a += 1;
          const bar = bars.some(([x0, x1, y0, y1]) => u >= x0 && u <= x1 && v >= y0 && v <= y1);
          if (bar) {
            cr += 255; cg += 255; cb += 255;
          } else {
            const t = (u + v) / 2;
            cr += 0x24 + (0x4f - 0x24) * t;
            cg += 0x58 + (0x7c - 0x58) * t;
            cb += 0xd8 + (0xff - 0xd8) * t;
          }
        }
      }
      const i = (y * size + x) * 4;
      if (a > 0) {
        px[i] = Math.round(cr / a);
        px[i + 1] = Math.round(cg / a);
        px[i + 2] = Math.round(cb / a);
      }
      px[i + 3] = Math.round((255 * a) / (s * s));
    }
  }
  return px;
}

export function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, data }, k) => {
    const e = 6 + 16 * k;
    header[e] = size >= 256 ? 0 : size;
    header[e + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, e + 4); // planes
    header.writeUInt16LE(32, e + 6); // bits per pixel
    header.writeUInt32LE(data.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...images.map((i) => i.data)]);
}

// The support card's image: a neutral placeholder grid until the real contact code is supplied.
function drawPlaceholderCode(w, h) {
  const px = Buffer.alloc(w * h * 4, 255);
  const cell = 14;
  const ox = Math.floor((w - 25 * cell) / 2);
  const oy = Math.floor((h - 25 * cell) / 2);
  const finder = (cx, cy) => (x, y) => {
    const dx = x - cx, dy = y - cy;
    if (dx < 0 || dy < 0 || dx > 6 || dy > 6) return null;
    const ring = Math.max(Math.abs(dx - 3), Math.abs(dy - 3));
    return ring === 3 || ring <= 1;
  };
  const finders = [finder(0, 0), finder(18, 0), finder(0, 18)];
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const grid = [];
  for (let y = 0; y < 25; y++) {
    grid.push([]);
    for (let x = 0; x < 25; x++) {
      let on = null;
      for (const f of finders) on = on ?? f(x, y);
      grid[y].push(on ?? rnd() < 0.45);
    }
  }
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const gx = Math.floor((x - ox) / cell), gy = Math.floor((y - oy) / cell);
      if (gx >= 0 && gy >= 0 && gx < 25 && gy < 25 && grid[gy][gx]) {
        const i = (y * w + x) * 4;
        px[i] = 0x1a; px[i + 1] = 0x22; px[i + 2] = 0x33;
      }
    }
  }
  return px;
}

const out = new URL('../public/', import.meta.url);
const sizes = [16, 24, 32, 48, 64, 128, 256];
const icons = sizes.map((size) => ({ size, data: png(size, size, drawLogo(size)) }));
writeFileSync(new URL('app-logo.png', out), icons[icons.length - 1].data);
writeFileSync(new URL('favicon.ico', out), ico(icons));
writeFileSync(new URL('wechat-tovrin.png', out), png(382, 378, drawPlaceholderCode(382, 378)));
const bundle = new URL('../../apps/shell/icons/', import.meta.url);
mkdirSync(bundle, { recursive: true });
writeFileSync(new URL('32x32.png', bundle), icons[2].data);
writeFileSync(new URL('128x128.png', bundle), icons[5].data);
writeFileSync(new URL('128x128@2x.png', bundle), png(256, 256, drawLogo(256)));
writeFileSync(new URL('icon.ico', bundle), ico(icons));
writeFileSync(new URL('icon.png', bundle), png(512, 512, drawLogo(512)));
writeFileSync(new URL('icon-16x16.rgba', bundle), drawLogo(16));
console.log('images written to ui/public/ and apps/shell/icons/');

// Settings UI benchmark, run by hand after `(cd ui && npm run build)`:
//   node bench/settings-ui/browser_bench.mjs [runs]
// Prints the four assets' stored (brotli, as the C++ build embeds them) and
// decoded bytes, then Chromium's time from navigation to the first rendered
// overview with instant mocked replies, beside a blank page served the same
// way in the same run (medians over the runs). Targets: JS + CSS at most
// 45 KB stored; the overview within 150 ms of the blank page. Exits with 1
// when a target is missed.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { baseReplies, distDir, launchChromium, serveDist } from "../../ui/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 15);

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

let scriptAndStyle = 0;
console.log("asset                              stored    decoded");
for (const path of files(distDir).sort()) {
  const decoded = readFileSync(path);
  const stored = brotliCompressSync(decoded, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: decoded.length,
    },
  }).length;
  if (/\.(js|css)$/.test(path)) scriptAndStyle += stored;
  console.log(`/${relative(distDir, path)}`.padEnd(32), String(stored).padStart(9), String(decoded.length).padStart(10));
}
const kb = scriptAndStyle / 1024;
console.log(`JS + CSS stored: ${kb.toFixed(1)} KB (target: at most 45 KB)`);

// The page notes when the overview's main card first exists.
function watch(replies) {
  window.__QUILO__ = {
    core: { invoke: (command) => Promise.resolve(command in replies ? replies[command] : null) },
    event: { listen: () => Promise.resolve(() => undefined) },
  };
  new MutationObserver((_, observer) => {
    if (document.querySelector(".main-card")) {
      window.__overviewAt = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const site = await serveDist();
const { createServer } = await import("node:http");
const blank = createServer((_, res) => res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>leer</title>"));
await new Promise((done) => blank.listen(0, "127.0.0.1", done));
const blankUrl = `http://127.0.0.1:${blank.address().port}/`;
const browser = await launchChromium();
const overview = [];
const empty = [];
try {
  for (let i = 0; i < runs + 1; i++) {
    const page = await browser.context.newPage();
    await page.addInitScript(watch, baseReplies());
    await page.goto(site.url);
    await page.waitForFunction(() => window.__overviewAt !== undefined);
    const ui = await page.evaluate(() => window.__overviewAt);
    await page.close();

    const other = await browser.context.newPage();
    await other.goto(blankUrl);
    const plain = await other.evaluate(
      () => new Promise((done) => requestAnimationFrame(() => done(performance.now()))),
    );
    await other.close();
    if (i > 0) {
      // the first round warms the browser's caches and is not counted
      overview.push(ui);
      empty.push(plain);
    }
  }
} finally {
  await browser.close();
  site.server.close();
  blank.close();
}
const gap = median(overview) - median(empty);
console.log(`Chromium, navigation to first rendered overview: median ${median(overview).toFixed(1)} ms`);
console.log(`Chromium, navigation to first frame of a blank page: median ${median(empty).toFixed(1)} ms`);
console.log(`difference: ${gap.toFixed(1)} ms (target: at most 150 ms)`);
process.exitCode = kb <= 45 && gap <= 150 ? 0 : 1;

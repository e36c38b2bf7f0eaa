// Settings UI benchmark, run by hand after `(cd ui && npm run build)`:
//   node bench/settings-ui/browser_bench.mjs [runs] [--busy]
// Prints the four assets' stored (brotli, as the C++ build embeds them) and
// decoded bytes, then Chromium's time from navigation to the first frame
// that shows the overview with instant mocked replies, beside two pages
// served the same way in the same run (medians over the runs): the same
// overview as plain HTML with the same style sheet and no script (the
// rendered page saved after the first run, the browser's own limit for that
// page) and a blank page. Targets: JS + CSS at most 45 KB stored; the
// overview at most 3 times the plain page's time (median of the runs'
// ratios), a ratio, so that a loaded machine slows both alike. Exits with 1 when a target is missed.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { availableParallelism, loadavg } from "node:os";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { baseReplies, distDir, launchChromium, serveDist } from "../../ui/e2e/harness.mjs";

// [runs] [--busy]: --busy runs a CPU load on every core beside the run, as
// the C++ benchmarks' option does.
const args = process.argv.slice(2);
const runs = Number(args.find((arg) => arg !== "--busy") ?? 15);
console.log(`machine: ${availableParallelism()} cores, load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
if (args.includes("--busy")) {
  const load = Array.from({ length: availableParallelism() }, () => {
    const child = spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" });
    child.unref(); // the run ends without waiting for them; "exit" ends them
    return child;
  });
  process.on("exit", () => load.forEach((child) => child.kill("SIGKILL")));
  console.log("--busy: a CPU load runs on every core");
}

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

// The page notes the first frame after the overview's main card exists.
function watch(replies) {
  window.__QUILO__ = {
    core: { invoke: (command) => Promise.resolve(command in replies ? replies[command] : null) },
    event: { listen: () => Promise.resolve(() => undefined) },
  };
  new MutationObserver((_, observer) => {
    if (document.querySelector(".main-card")) {
      observer.disconnect();
      requestAnimationFrame(() => (window.__overviewAt = performance.now()));
    }
  }).observe(document, { childList: true, subtree: true });
}

// The time to the overview's first frame on a fresh page at `url`.
async function timeOverview(context, url) {
  const page = await context.newPage();
  await page.addInitScript(watch, baseReplies());
  await page.goto(url);
  await page.waitForFunction(() => window.__overviewAt !== undefined);
  const at = await page.evaluate(() => window.__overviewAt);
  const html = await page.content();
  await page.close();
  return { at, html };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const site = await serveDist();
const { createServer } = await import("node:http");
// "/" is a blank page, any other path the rendered overview without its
// scripts, which takes its style sheet from the UI's server.
let plainHtml = "";
const blank = createServer((req, res) => {
  if (req.url === "/") {
    res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>leer</title>");
    return;
  }
  res.writeHead(200, { "content-type": "text/html" }).end(plainHtml);
});
await new Promise((done) => blank.listen(0, "127.0.0.1", done));
const blankUrl = `http://127.0.0.1:${blank.address().port}/`;
const browser = await launchChromium();
const overview = [];
const plain = [];
const empty = [];
try {
  for (let i = 0; i < runs + 1; i++) {
    const { at: ui, html } = await timeOverview(browser.context, site.url);
    if (i === 0) {
      // Absolute asset addresses, so the plain page loads the UI's style sheet.
      plainHtml = html
        .replace(/<script\b[^>]*>[\s\S]*?<\/script>/gi, "")
        .replace(/<link\b[^>]*rel="modulepreload"[^>]*>/gi, "")
        .replace(/(href|src)="\//g, `$1="${site.url}`);
    }
    const { at: still } = await timeOverview(browser.context, `${blankUrl}plain`);

    const other = await browser.context.newPage();
    await other.goto(blankUrl);
    const blankFrame = await other.evaluate(
      () => new Promise((done) => requestAnimationFrame(() => done(performance.now()))),
    );
    await other.close();
    if (i > 0) {
      // the first round warms the browser's caches and is not counted
      overview.push(ui);
      plain.push(still);
      empty.push(blankFrame);
    }
  }
} finally {
  await browser.close();
  site.server.close();
  blank.close();
}
// Each run's two pages load one after the other; the median of the runs'
// ratios leaves out what a burst of load did to one run.
const ratio = median(overview.map((at, i) => at / plain[i]));
console.log(`Chromium, navigation to first frame of the overview: median ${median(overview).toFixed(1)} ms`);
console.log(`Chromium, the same overview as plain HTML:         median ${median(plain).toFixed(1)} ms`);
console.log(`Chromium, navigation to first frame of a blank page: median ${median(empty).toFixed(1)} ms`);
console.log(`overview / plain page, median of the runs: ${ratio.toFixed(2)} (target: at most 3.00)`);
console.log(`load average at exit: ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
process.exitCode = kb <= 45 && ratio <= 3 ? 0 : 1;

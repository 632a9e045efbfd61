// Runs page.html in headless Chromium against a running gateway and reports the page's
// checks, one line each ("BROWSER-RESULT <name> PASS|FAIL <detail>"). Exit status 0 only
// when every expected check ran and passed.
//
// Usage: node driver.mjs --gateway ws://127.0.0.1:8765/bridge --token TOKEN --profile DIR
// playwright-core is looked up through NODE_PATH (the test installs it in the build tree).
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { launchHeadless } from '../chromium.mjs';

const expectedChecks = ['ready', 'arp', 'icmp-echo', 'wrong-token'];
const pageTimeoutMs = 60000;

const { values: opt } = parseArgs({
  options: {
    gateway: { type: 'string' },
    token: { type: 'string' },
    profile: { type: 'string' },
  },
});
if (!opt.gateway || !opt.token || !opt.profile) {
  console.error('usage: driver.mjs --gateway URL --token TOKEN --profile DIR');
  process.exit(2);
}


// The page is served from loopback, like any page that a user would open.
const here = path.dirname(fileURLToPath(import.meta.url));
const pageBytes = readFileSync(path.join(here, 'page.html'));
const server = http.createServer((req, res) => {
  if (req.url.split('?')[0] === '/page.html') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(pageBytes);
  } else {
    res.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const pageUrl = `http://127.0.0.1:${server.address().port}/page.html?` +
  new URLSearchParams({ gateway: opt.gateway, token: opt.token });

let context;
let status = 1;
try {
  context = await launchHeadless(opt.profile);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (msg) => console.log(`page console: ${msg.text()}`));
  page.on('pageerror', (err) => console.log(`page error: ${err.message}`));
  await page.goto(pageUrl);
  await page.waitForFunction(() => window.e2eDone === true, null, { timeout: pageTimeoutMs });
  const results = await page.evaluate(() => window.e2eResults);
  for (const r of results) {
    console.log(`BROWSER-RESULT ${r.name} ${r.pass ? 'PASS' : 'FAIL'} ${r.detail}`);
  }
  const missing = expectedChecks.filter((name) => !results.some((r) => r.name === name));
  for (const name of missing) {
    console.log(`BROWSER-RESULT ${name} MISSING`);
  }
  status = missing.length === 0 && results.every((r) => r.pass) ? 0 : 1;
} catch (err) {
  console.log(`driver: ${err.message}`);
} finally {
  await context?.close().catch(() => {});
  server.close();
}
process.exit(status);

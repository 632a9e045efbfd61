// The demo page's forward of the guest's web server, in headless Chromium against a running
// gateway that allows exactly one host port: tab 1 opens the demo with forward=80, boots the
// guest and shows in its state line where the guest's port 80 is; a second tab opens that
// address and must get the guest's own page (byte for byte the one the guest serves from
// /www) and a file that tab 1 wrote into /www through the guest's console just before, so
// that the answer can only come from this guest. A third tab asks for the same forward while
// tab 1 holds the only port and must show why it got none. Prints "WEB-RESULT <name>
// PASS|FAIL <detail>" per check and "WEB-TIMING <what> <ms>"; exit status 0 only when every
// check passed.
//
// Usage: node forward_driver.mjs --gateway URL --token TOKEN --nic ne2k|virtio --site DIR
//          --build DIR --profile DIR --screenshot FILE
// playwright-core is looked up through NODE_PATH (the test installs it in the build tree).
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchHeadless } from '../chromium.mjs';
import { explainFailure, keepScreenshot, serveSite } from './site.mjs';

const BOOT_TIMEOUT_MS = 150000;
const STEP_TIMEOUT_MS = 30000;
const ADDRESS = /the guest's port 80 is at (http:\/\/[^/\s]+\/)/;

const { values: opt } = parseArgs({
  options: {
    gateway: { type: 'string' },
    token: { type: 'string' },
    nic: { type: 'string' },
    site: { type: 'string' },
    build: { type: 'string' },
    profile: { type: 'string' },
    screenshot: { type: 'string' },
  },
});
for (const name of ['gateway', 'token', 'nic', 'site', 'build', 'profile', 'screenshot']) {
  if (!opt[name]) {
    console.error(`driver: --${name} is required`);
    process.exit(2);
  }
}

const served = readFileSync(path.join(opt.site, 'demo', 'guest', 'index.html'), 'utf8');
const server = await serveSite(opt.site, opt.build);
const fragment = new URLSearchParams({ url: opt.gateway, token: opt.token, nic: opt.nic, forward: '80' });
const demoUrl = `http://127.0.0.1:${server.address().port}/demo/#${fragment}`;

const results = [];
const result = (name, pass, detail) => {
  results.push(pass);
  console.log(`WEB-RESULT ${name} ${pass ? 'PASS' : 'FAIL'} ${detail}`);
};
const timing = (what, ms) => console.log(`WEB-TIMING ${what} ${Math.round(ms)}`);
const stateOpen = () => document.getElementById('state').dataset.state === 'open';

let context;
let demo;
let status = 1;
const started = Date.now();
try {
  context = await launchHeadless(opt.profile, { viewport: { width: 1100, height: 900 } });
  demo = context.pages()[0] ?? (await context.newPage());
  demo.on('pageerror', (err) => console.log(`page error: ${err.message}`));
  const consoleHas = (pattern, timeout) => demo.waitForFunction(
    (source) => new RegExp(source, 'm').test(document.getElementById('console').textContent),
    pattern, { timeout, polling: 250 });

  await demo.goto(demoUrl);
  await demo.waitForFunction(stateOpen, null, { timeout: STEP_TIMEOUT_MS });
  const state = await demo.textContent('#state');
  const address = state.match(ADDRESS)?.[1];
  result('forward-shown', Boolean(address), state);
  if (!address) {
    throw new Error('no forwarded address in the state line');
  }
  // The guest answers on its port 80 once it has its address.
  await consoleHas('guest: lease ', BOOT_TIMEOUT_MS);
  timing('boot', Date.now() - started);

  const mark = randomBytes(8).toString('hex');
  await demo.fill('#console-input', `echo ${mark} >/www/mark.txt && echo WROTE-MARK`);
  await demo.press('#console-input', 'Enter');
  await consoleHas('^WROTE-MARK', STEP_TIMEOUT_MS);

  const fetchStart = Date.now();
  const tab = await context.newPage();
  const page = await tab.goto(address, { timeout: STEP_TIMEOUT_MS });
  const body = await page.text();
  result('guest-page', page.status() === 200 && body === served,
    `${address}: status ${page.status()}, ${body.length} bytes, ${body === served ? 'the guest\'s page' : 'not the guest\'s page'}; title "${await tab.title()}"`);
  const file = await tab.goto(`${address}mark.txt`, { timeout: STEP_TIMEOUT_MS });
  const written = (await file.text()).trim();
  result('guest-file', file.status() === 200 && written === mark,
    `status ${file.status()}, "${written.slice(0, 40)}", tab 1 wrote "${mark}"`);
  timing('fetches', Date.now() - fetchStart);
  await tab.close();

  // The only port is taken: the same page elsewhere gets its session, and the reason instead
  // of an address.
  const other = await context.newPage();
  await other.goto(demoUrl);
  await other.waitForFunction(stateOpen, null, { timeout: STEP_TIMEOUT_MS });
  const refused = await other.textContent('#state');
  result('forward-refused', /the guest's port 80 is not forwarded \(in use\)/.test(refused), refused);
  await other.close();

  status = results.every(Boolean) && results.length === 4 ? 0 : 1;
} catch (err) {
  await explainFailure(err, demo);
} finally {
  await keepScreenshot(demo, opt.screenshot);
  timing('total', Date.now() - started);
  await context?.close().catch(() => {});
  server.close();
}
process.exit(status);

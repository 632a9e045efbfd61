// Opens the demo page (clients/web/demo) in headless Chromium against a running gateway,
// the way a user would: URL and a wrong token in the page's fragment, then the right token
// pasted into the form, the guest's command typed into the console input. The guest runs check-net, which takes the lease, pings the
// gateway, resolves --url's host name through it and downloads --url; the driver reads the
// results from the page's console, checks the digest and the page's own state and frame
// counts, and keeps a screenshot. Prints "WEB-RESULT <name> PASS|FAIL <detail>" per check
// and "WEB-TIMING <what> <ms>"; exit status 0 only when every check passed.
//
// Usage: node driver.mjs --gateway URL --token TOKEN --nic ne2k|virtio --url URL --sha256 HEX
//          --site DIR --build DIR --profile DIR --screenshot FILE
//          [--tcp windowed|stop-and-wait] [--capture FILE]
//        node driver.mjs --page URL [--choose DIR] --url URL --sha256 HEX --profile DIR --screenshot FILE
// The second form opens a page that a gateway serves itself (--web), at the URL it asked the
// browser to open, URL and token in the fragment; with --choose the page has no demo guest
// beside it and the driver boots it through the page's chooser, with the kernel, initrd and
// BIOS of DIR/guest, as a person picking the files would.
// With --failover FILE, once the checks have passed the driver prints "WEB-FAILOVER ready"
// and waits for FILE, which the test writes (the time in ms since 1970) right after it has
// killed the gateway behind the page's session; the page must connect again on its own and
// the guest pass the checks once more. "WEB-TIMING failover-reconnect" is the time from the
// kill to the page's connection, "failover-online" to the end of the guest's next ping check
// (typed in at once after the reconnect: its lease, then three pings).
// playwright-core is looked up through NODE_PATH (the test installs it in the build tree).
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchHeadless } from '../chromium.mjs';
import { explainFailure, keepScreenshot, serveSite } from './site.mjs';

const BOOT_TIMEOUT_MS = 150000;
const CHECK_TIMEOUT_MS = 150000;
const CHECKS = ['dhcp', 'ping', 'dns', 'download'];

const { values: opt } = parseArgs({
  options: {
    gateway: { type: 'string' },
    token: { type: 'string' },
    nic: { type: 'string' },
    url: { type: 'string' },
    sha256: { type: 'string' },
    site: { type: 'string' },
    build: { type: 'string' },
    profile: { type: 'string' },
    screenshot: { type: 'string' },
    page: { type: 'string' },
    choose: { type: 'string' },
    tcp: { type: 'string' },
    capture: { type: 'string' },
    failover: { type: 'string' },
  },
});
const required = opt.page ? ['url', 'sha256', 'profile', 'screenshot']
  : ['gateway', 'token', 'nic', 'url', 'sha256', 'site', 'build', 'profile', 'screenshot'];
for (const name of required) {
  if (!opt[name]) {
    console.error(`driver: --${name} is required`);
    process.exit(2);
  }
}


const server = opt.page ? null : await serveSite(opt.site, opt.build);
let pageUrl = opt.page;
let wrongToken = null;
if (server) {
  // The page first gets a wrong token through its fragment (it must say so), then the right
  // one pasted into the form, as a person would after reading the message.
  wrongToken = opt.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
  const fragment = new URLSearchParams({ url: opt.gateway, token: wrongToken, nic: opt.nic });
  if (opt.tcp === 'stop-and-wait') {
    fragment.set('tcp', 'stop-and-wait');
  }
  pageUrl = `http://127.0.0.1:${server.address().port}/demo/#${fragment}`;
}

const results = [];
const result = (name, pass, detail) => {
  results.push({ name, pass });
  console.log(`WEB-RESULT ${name} ${pass ? 'PASS' : 'FAIL'} ${detail}`);
};
const timing = (what, ms) => console.log(`WEB-TIMING ${what} ${Math.round(ms * 100) / 100}`);

// With --capture, every binary WebSocket message (one Ethernet frame each way) as the page
// sent or received it, in a pcap file with the driver's clock: what the card was given and
// what it put out, to be read with tcpdump or Wireshark.
const capture = {
  records: [],
  add(payload) {
    if (typeof payload === 'string') {
      return; // the hello and the ready message
    }
    const bytes = Buffer.from(payload);
    const record = Buffer.alloc(16);
    const micros = BigInt(Math.round((performance.timeOrigin + performance.now()) * 1000));
    record.writeUInt32LE(Number(micros / 1000000n), 0);
    record.writeUInt32LE(Number(micros % 1000000n), 4);
    record.writeUInt32LE(bytes.length, 8);
    record.writeUInt32LE(bytes.length, 12);
    this.records.push(record, bytes);
  },
  write(file) {
    const header = Buffer.alloc(24);
    header.writeUInt32LE(0xa1b2c3d4, 0); // microsecond timestamps
    header.writeUInt16LE(2, 4);
    header.writeUInt16LE(4, 6);
    header.writeUInt32LE(65535, 16); // snap length
    header.writeUInt32LE(1, 20); // Ethernet
    writeFileSync(file, Buffer.concat([header, ...this.records]));
  },
};

let context;
let page;
let status = 1;
const started = Date.now();
try {
  context = await launchHeadless(opt.profile, { viewport: { width: 1100, height: 900 } });
  page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (msg) => console.log(`page console: ${msg.text()}`));
  page.on('pageerror', (err) => console.log(`page error: ${err.message}`));
  if (opt.capture) {
    page.on('websocket', (ws) => {
      ws.on('framesent', (frame) => capture.add(frame.payload));
      ws.on('framereceived', (frame) => capture.add(frame.payload));
    });
  }
  await page.goto(pageUrl);
  const consoleHas = (pattern, timeout) => page.waitForFunction(
    (source) => new RegExp(source, 'm').test(document.getElementById('console').textContent),
    pattern, { timeout, polling: 250 });

  if (wrongToken) {
    await page.waitForFunction(() => document.getElementById('state').dataset.state === 'closed', null,
      { timeout: 20000 });
    const refused = await page.textContent('#state');
    result('wrong-token', /token is probably wrong/.test(refused) && !/token=/.test(page.url()), refused);
    await page.fill('#token', `Connection token: ${opt.token}`);
    await page.click('#connect');
  }
  if (opt.choose) {
    // No demo guest beside the page: it offers the chooser, and the guest comes from disk.
    await page.waitForSelector('#chooser:not([hidden])', { timeout: 20000 });
    result('chooser-shown', true, await page.textContent('#guest-state'));
    const guest = path.join(opt.choose, 'guest');
    await page.setInputFiles('#bios-file', path.join(guest, 'bios.bin'));
    await page.setInputFiles('#vgabios-file', path.join(guest, 'vgabios.bin'));
    await page.setInputFiles('#kernel-file', path.join(guest, 'bzImage'));
    await page.setInputFiles('#initrd-file', path.join(guest, 'initrd.img'));
    await page.fill('#cmdline', 'console=ttyS0 quiet loglevel=1 tsc=reliable mitigations=off random.trust_cpu=on');
    await page.click('#boot');
  }
  await consoleHas('^guest: ready', BOOT_TIMEOUT_MS);
  timing('boot', Date.now() - started);
  const connected = await page.evaluate(() => document.getElementById('state').dataset.state);
  result('page-connected', connected === 'open', `state ${connected}: ${await page.textContent('#state')}`);

  // Typed as a person would: into the console input, then Enter.
  const checkStart = Date.now();
  await page.fill('#console-input', `check-net ${opt.url} ${opt.sha256}`);
  await page.press('#console-input', 'Enter');
  await consoleHas('^CHECK-DONE', CHECK_TIMEOUT_MS);
  timing('checks', Date.now() - checkStart);
  const text = await page.textContent('#console');
  for (const name of CHECKS) {
    const line = text.match(new RegExp(`^CHECK ${name} (PASS|FAIL) (.*)$`, 'm'));
    if (!line) {
      result(name, false, 'missing');
    } else {
      result(name, line[1] === 'PASS', line[2]);
      const ms = line[2].match(/ ms=(\d+)/);
      if (ms) {
        timing(`${name}-guest-clock`, Number(ms[1]));
      }
      const rtt = line[2].match(/rtt=[\d.]+\/([\d.]+)\//);
      if (rtt) {
        timing('ping-average-guest-clock', Number(rtt[1]));
      }
    }
  }
  // The page's own counters must have seen the traffic both ways: 1 MiB towards the guest is
  // over 700 frames, and the guest acknowledges them, one by one under the stop-and-wait TCP
  // and fewer, cumulatively, under the windowed one that the page asks for by default: a guest
  // that coalesces what arrives together acknowledges a whole window (64 KiB) at a time, so
  // at least 16 times, beside the checks' own frames (DHCP, ARP, ping, DNS, the handshakes).
  const counts = await page.evaluate(() => ({
    toGateway: Number(document.getElementById('to-gateway').textContent),
    toGuest: Number(document.getElementById('to-guest').textContent),
    dropped: Number(document.getElementById('dropped').textContent),
  }));
  const fewestToGateway = opt.tcp === 'stop-and-wait' ? 100 : 30;
  result('frame-counts', counts.toGateway > fewestToGateway && counts.toGuest > 700,
    `to the gateway ${counts.toGateway}, to the guest ${counts.toGuest}, not sent ${counts.dropped}`);
  if (opt.failover) {
    const state = () => page.evaluate(() => document.getElementById('state').textContent);
    console.log('WEB-FAILOVER ready');
    while (!existsSync(opt.failover) || !readFileSync(opt.failover, 'utf8').trim()) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const killedAt = Number(readFileSync(opt.failover, 'utf8').trim());
    await page.waitForFunction(
      () => document.getElementById('state').dataset.state === 'open' &&
        /connected again/.test(document.getElementById('state').textContent),
      null, { timeout: 60000, polling: 20 });
    timing('failover-reconnect', Date.now() - killedAt);
    result('failover-reconnected', true, await state());
    await page.fill('#console-input', `check-net ${opt.url} ${opt.sha256}`);
    await page.press('#console-input', 'Enter');
    await page.waitForFunction(
      () => (document.getElementById('console').textContent.match(/^CHECK ping /gm)?.length ?? 0) >= 2,
      null, { timeout: CHECK_TIMEOUT_MS, polling: 20 });
    timing('failover-online', Date.now() - killedAt);
    await page.waitForFunction(
      () => (document.getElementById('console').textContent.match(/^CHECK-DONE/gm)?.length ?? 0) >= 2,
      null, { timeout: CHECK_TIMEOUT_MS, polling: 250 });
    const after = (await page.textContent('#console')).split(/^CHECK-DONE.*$/m)[1] ?? '';
    for (const name of CHECKS) {
      const line = after.match(new RegExp(`^CHECK ${name} (PASS|FAIL) (.*)$`, 'm'));
      result(`${name}-after-failover`, line?.[1] === 'PASS', line ? line[2] : 'missing');
    }
  }
  const expected = CHECKS.length + 2 + (wrongToken ? 1 : 0) + (opt.choose ? 1 : 0) +
    (opt.failover ? CHECKS.length + 1 : 0);
  status = results.every((r) => r.pass) && results.length === expected ? 0 : 1;
} catch (err) {
  await explainFailure(err, page);
} finally {
  await keepScreenshot(page, opt.screenshot);
  timing('total', Date.now() - started);
  if (opt.capture) {
    capture.write(opt.capture);
  }
  await context?.close().catch(() => {});
  server?.close();
}
process.exit(status);

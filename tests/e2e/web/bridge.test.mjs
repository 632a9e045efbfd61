// The browser client module (clients/web/bridge.js) under Node.js against the real gateway
// binary: the session set-up, every way that connecting fails, frames both ways byte for
// byte, the frame-size refusal, the end of a session, reconnecting after a drop and the
// v86 hook-up with a stand-in emulator bus, and the user's guide's Node.js example as a
// reader would save and run it. Everything stays on 127.0.0.1.
//
// Run: VESKAR_GATEWAY=path/to/veskar-gateway NODE_PATH=.../node_modules node --test bridge.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { WebSocket, WebSocketServer } = require('ws');
const here = path.dirname(fileURLToPath(import.meta.url));
const { connect, attachV86, BridgeError, MIN_FRAME, MAX_FRAME } = await import(
  path.join(here, '../../../clients/web/bridge.js'));

const GATEWAY_BINARY = process.env.VESKAR_GATEWAY;
assert.ok(GATEWAY_BINARY, 'VESKAR_GATEWAY must name the gateway binary');

const GUEST_MAC = Uint8Array.from([0x52, 0x54, 0x00, 0x12, 0x34, 0x56]);
const GATEWAY_MAC = Uint8Array.from([0x02, 0x6d, 0x35, 0x87, 0x00, 0xfe]);
const GUEST_IP = [10, 87, 0, 10];
const GATEWAY_IP = [10, 87, 0, 1];

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The real binary on a free loopback port; resolves once it has printed its token.
async function startGateway(extra = []) {
  const port = await freePort();
  const child = spawn(GATEWAY_BINARY, ['--port', String(port), ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const token = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no token from the gateway: ${out}`)), 15000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/^Connection token: ([0-9a-f]{32})$/m);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once('exit', (code) => reject(new Error(`the gateway exited (${code}): ${out}`)));
  });
  child.stderr.resume();
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    port,
    token,
    url: `ws://127.0.0.1:${port}/bridge`,
    async stop(signal = 'SIGTERM') {
      child.kill(signal);
      await exited;
    },
  };
}

function arpRequest(targetIp = GATEWAY_IP) {
  return Uint8Array.from([
    ...[0xff, 0xff, 0xff, 0xff, 0xff, 0xff], ...GUEST_MAC, 0x08, 0x06,
    0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01, ...GUEST_MAC, ...GUEST_IP,
    0, 0, 0, 0, 0, 0, ...targetIp,
  ]);
}
const ARP_REPLY = Uint8Array.from([
  ...GUEST_MAC, ...GATEWAY_MAC, 0x08, 0x06,
  0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02, ...GATEWAY_MAC, ...GATEWAY_IP, ...GUEST_MAC, ...GUEST_IP,
]);

function checksum(bytes) {
  let sum = 0;
  for (let i = 0; i < bytes.length; i += 2) {
    sum += (bytes[i] << 8) | (bytes[i + 1] ?? 0);
  }
  while (sum > 0xffff) {
    sum = (sum & 0xffff) + (sum >>> 16);
  }
  return ~sum & 0xffff;
}

// An ICMP echo request to the gateway in an Ethernet frame of the given length.
function echoRequest(frameLength, id, payload) {
  const frame = new Uint8Array(frameLength);
  frame.set(GATEWAY_MAC, 0);
  frame.set(GUEST_MAC, 6);
  frame.set([0x08, 0x00], 12);
  const ip = frame.subarray(14);
  ip.set([0x45, 0, ip.length >> 8, ip.length & 0xff, 0, 1, 0, 0, 64, 1, 0, 0, ...GUEST_IP, ...GATEWAY_IP]);
  const sum = checksum(ip.subarray(0, 20));
  ip.set([sum >> 8, sum & 0xff], 10);
  const icmp = ip.subarray(20);
  icmp.set([8, 0, 0, 0, id >> 8, id & 0xff, 0, 1]);
  icmp.set(payload, 8);
  const icmpSum = checksum(icmp);
  icmp.set([icmpSum >> 8, icmpSum & 0xff], 2);
  return frame;
}

// The next frame from the link that passes the filter.
function nextFrame(link, filter = () => true, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no frame from the gateway in time')), ms);
    link.onframe = (frame) => {
      if (filter(frame)) {
        clearTimeout(timer);
        link.onframe = null;
        resolve(frame.slice());
      }
    };
  });
}
const isArpReply = (f) => f.length >= 42 && f[12] === 0x08 && f[13] === 0x06 && f[21] === 2;

// The link still carries frames both ways: the gateway answers an ARP request, byte for byte.
async function expectArpAnswered(link) {
  const reply = nextFrame(link, isArpReply);
  link.send(arpRequest());
  assert.deepEqual(await reply, ARP_REPLY);
}

function closed(link) {
  return new Promise((resolve) => {
    link.onclose = resolve;
  });
}

async function rejectsWith(promise, code, pattern) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof BridgeError, `a BridgeError, not ${error}`);
    assert.equal(error.code, code, error.message);
    assert.match(error.message, pattern);
    return true;
  });
}

// A stand-in server for the answers that no gateway gives: it takes the hello and then
// answers with `reply` (nothing when undefined).
async function fakeServer(reply) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => server.once('listening', resolve));
  const hellos = [];
  server.on('connection', (socket) => {
    socket.on('message', (data, isBinary) => {
      hellos.push({ text: data.toString(), isBinary });
      if (reply !== undefined) {
        socket.send(reply);
      }
    });
  });
  return {
    url: `ws://127.0.0.1:${server.address().port}/bridge`,
    hellos,
    close: () => new Promise((resolve) => {
      for (const client of server.clients) {
        client.terminate();
      }
      server.close(resolve);
    }),
  };
}

// A TCP relay in front of the gateway that can cut every connection and stop listening for
// a while: a dropped network without a gateway restart (the token stays valid). On a given
// port, that of an earlier relay, the client's URL stays the same.
async function cuttableRelay(targetPort, atPort = undefined) {
  const port = atPort ?? await freePort();
  const sockets = new Set();
  let server = null;
  const listen = () => new Promise((resolve) => {
    server = net.createServer((client) => {
      const upstream = net.connect(targetPort, '127.0.0.1');
      for (const s of [client, upstream]) {
        sockets.add(s);
        s.on('close', () => sockets.delete(s));
        s.on('error', () => {});
      }
      client.pipe(upstream).pipe(client);
    });
    server.listen(port, '127.0.0.1', resolve);
  });
  await listen();
  return {
    url: `ws://127.0.0.1:${port}/bridge`,
    async cut() {
      const stopped = new Promise((resolve) => server.close(resolve));
      sockets.forEach((s) => s.destroy());
      await stopped;
    },
    listen,
    async close() {
      sockets.forEach((s) => s.destroy());
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

describe('against the gateway', () => {
  let gw;
  before(async () => {
    gw = await startGateway();
  });
  after(async () => {
    await gw.stop();
  });
  const options = (extra = {}) => ({ url: gw.url, token: gw.token, WebSocket, ...extra });

  // The basic protocol, as a client written for it speaks.
  test('the hello brings the ready message, parsed', async () => {
    const link = await connect(options({ stopAndWait: true }));
    assert.deepEqual(link.ready, {
      gateway: '10.87.0.1', guest: '10.87.0.10', mask: '255.255.255.0', dns: '10.87.0.1', allowPrivate: false,
    });
    assert.equal(link.state, 'open');
    link.close();
  });

  test('by default the client asks for the windowed TCP and lasting sessions and reports the grants', async () => {
    const link = await connect(options());
    const { resume, ...granted } = link.ready;
    assert.deepEqual(granted, {
      gateway: '10.87.0.1', guest: '10.87.0.10', mask: '255.255.255.0', dns: '10.87.0.1', allowPrivate: false,
      tcp: 'windowed', sessions: 'lasting',
    });
    assert.match(resume, /^[0-9a-f]{32}$/, 'the name of the gateway, for coming back to it');
    assert.equal(link.state, 'open');
    link.close();
    const basic = await connect(options({ basicSessions: true }));
    assert.equal(basic.ready.sessions, undefined);
    assert.equal(basic.ready.tcp, 'windowed');
    basic.close();
  });

  test('connecting fails with an error a person can act on', async (t) => {
    const nobody = `ws://127.0.0.1:${await freePort()}/bridge`;
    const cases = [
      ['no gateway at the address', { url: nobody }, 'unreachable', /No gateway answered at .*is veskar-gateway running/],
      ['not the bridge endpoint', { url: gw.url.replace('/bridge', '/other') }, 'unreachable', /not a WebSocket endpoint/],
      ['a wrong token', { token: 'f'.repeat(32) }, 'closed-before-ready', /token is probably wrong/],
      ['a token of the wrong form', { token: 'Connection token: abc' }, 'bad-options', /32 lower-case hexadecimal/],
      ['a URL that is not ws://', { url: 'http://127.0.0.1:8765/bridge' }, 'bad-options', /ws:\/\/ or wss:\/\//],
      ['no WebSocket class', { WebSocket: null }, 'no-websocket', /pass one as options.WebSocket/],
      ['an aborted signal', { signal: AbortSignal.abort() }, 'aborted', /aborted/],
    ];
    for (const [name, extra, code, pattern] of cases) {
      await t.test(name, () => rejectsWith(connect(options(extra)), code, pattern));
    }
  });

  test('frames cross both ways byte for byte, at the smallest and largest size', async () => {
    const link = await connect(options());
    const reply = nextFrame(link, isArpReply);
    assert.equal(link.send(arpRequest()), true);
    assert.deepEqual(await reply, ARP_REPLY);

    // The largest frame the gateway takes carries 1508 bytes of ICMP beyond the 14-byte
    // header; the echo must come back with every byte of its payload.
    for (const length of [MAX_FRAME, 42]) {
      const payload = randomBytes(length - 14 - 20 - 8);
      const id = length;
      const echo = nextFrame(link, (f) => f[12] === 0x08 && f[13] === 0x00 && f[34] === 0 && ((f[38] << 8) | f[39]) === id);
      link.send(echoRequest(length, id, payload));
      const frame = await echo;
      assert.equal(frame.length, length);
      assert.deepEqual(frame.subarray(0, 6), GUEST_MAC);
      assert.deepEqual(frame.subarray(42), Uint8Array.from(payload));
    }
    assert.ok(link.stats.sent === 3 && link.stats.received >= 3, JSON.stringify(link.stats));
    link.close();
  });

  test('a frame the gateway would ignore for its size is refused, and the link goes on', async () => {
    const link = await connect(options());
    for (const length of [0, MIN_FRAME - 1, MAX_FRAME + 1, 2048]) {
      assert.throws(() => link.send(new Uint8Array(length)), (error) =>
        error.code === 'frame-size' && new RegExp(`${length} bytes refused`).test(error.message));
    }
    assert.throws(() => link.send([1, 2, 3]), { code: 'bad-frame' });
    await expectArpAnswered(link);
    link.close();
  });

  test('close() ends the link: onclose says so and send throws', async () => {
    const link = await connect(options());
    const info = closed(link);
    link.close();
    assert.equal((await info).reason, 'closed');
    assert.equal(link.state, 'closed');
    assert.throws(() => link.send(arpRequest()), { code: 'closed' });
  });

  test('an abort signal given to connect() closes the open link too', async () => {
    const controller = new AbortController();
    const link = await connect(options({ signal: controller.signal }));
    const info = closed(link);
    controller.abort();
    assert.equal((await info).reason, 'aborted');
  });

  test('the v86 hook holds frames back until ready and carries them both ways', async () => {
    const listeners = new Map();
    const received = [];
    const emulator = {
      add_listener: (name, fn) => listeners.set(name, fn),
      remove_listener: (name, fn) => listeners.get(name) === fn && listeners.delete(name),
      bus: { send: (name, data) => received.push({ name, data: data.slice() }) },
    };
    const states = [];
    const handle = attachV86(emulator, options({ onstate: (state) => states.push(state) }));
    // The guest talks at once, as v86's card does; its buffer is reused for the next frame.
    const buffer = arpRequest();
    listeners.get('net0-send')(buffer);
    buffer.fill(0);
    listeners.get('net0-send')(new Uint8Array(8)); // a runt from the guest: refused, counted
    assert.equal(handle.stats.held, 1);
    const link = await handle.ready;
    for (let i = 0; i < 50 && received.length === 0; i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.equal(received.length, 1);
    assert.equal(received[0].name, 'net0-receive');
    assert.deepEqual(received[0].data, ARP_REPLY);
    assert.deepEqual({ ...handle.stats }, { toGateway: 1, toGuest: 1, held: 1, dropped: 0, refused: 1 });
    assert.deepEqual(states, ['connecting', 'open']);

    handle.detach();
    assert.equal(listeners.has('net0-send'), false);
    assert.equal(link.state, 'closed');
    assert.equal(handle.state, 'closed');
  });

  test('a failed v86 hook-up says why and lets go of the emulator', async () => {
    const listeners = new Map();
    const emulator = {
      add_listener: (name, fn) => listeners.set(name, fn),
      remove_listener: (name) => listeners.delete(name),
      bus: { send() {} },
    };
    const handle = attachV86(emulator, options({ token: '0'.repeat(32) }));
    await rejectsWith(handle.ready, 'closed-before-ready', /token/);
    assert.equal(handle.state, 'closed');
    assert.equal(listeners.has('net0-send'), false);
  });
});

// Whether a TCP connection to 127.0.0.1:port is accepted.
function reachable(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Whether a UDP socket of our own can take the loopback port (nobody else holds it).
function udpFree(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', () => {
      socket.close();
      resolve(false);
    });
    socket.bind(port, '127.0.0.1', () => socket.close(() => resolve(true)));
  });
}

describe('forwarded ports', () => {
  test('the listed forwards are asked for, reported, and live as long as the link', async () => {
    const port = await freePort();
    const gw = await startGateway(['--forward-ports', `${port}-${port}`]);
    try {
      const link = await connect({
        url: gw.url, token: gw.token, WebSocket, forward: ['tcp:0:80', 'tcp:1:1', 'udp:0:53'],
      });
      assert.deepEqual(link.ready.forwards, [
        { forward: 'tcp:0:80', port },
        { forward: 'tcp:1:1', refused: 'out of range' },
        { forward: 'udp:0:53', port },
      ]);
      assert.equal(await reachable(port), true);
      assert.equal(await udpFree(port), false, 'the UDP port is not held');
      link.close();
      const until = Date.now() + 10000;
      while ((await reachable(port) || !await udpFree(port)) && Date.now() < until) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.equal(await reachable(port), false, 'the port outlived the link');
      assert.equal(await udpFree(port), true, 'the UDP port outlived the link');
      // Without the option the hello has no such member, and the ready message no answer.
      const plain = await connect({ url: gw.url, token: gw.token, WebSocket });
      assert.equal(plain.ready.forwards, undefined);
      plain.close();
    } finally {
      await gw.stop();
    }
  });
});

describe('the gateway going away', () => {
  test('a gateway that stops mid-session ends the link with onclose, not silence', async () => {
    const gw = await startGateway();
    const link = await connect({ url: gw.url, token: gw.token, WebSocket });
    const info = closed(link);
    await gw.stop('SIGKILL');
    const { reason, message } = await info;
    assert.equal(reason, 'gateway-closed');
    assert.match(message, /closed the connection/);
    assert.throws(() => link.send(arpRequest()), { code: 'closed' });
  });

  test('with reconnect, a dropped connection is opened again and frames flow', async () => {
    const gw = await startGateway();
    const relay = await cuttableRelay(gw.port);
    try {
      const link = await connect({
        url: relay.url, token: gw.token, WebSocket, reconnect: { initialDelay: 50, maxDelay: 200 },
      });
      const states = [];
      const reopened = new Promise((resolve) => {
        link.onstate = (state, info) => {
          states.push(`${state}:${info.reason}`);
          if (state === 'open') {
            resolve();
          }
        };
      });
      await relay.cut();
      // Nobody listens for a while: the attempts fail and are repeated with backoff.
      await new Promise((resolve) => setTimeout(resolve, 400));
      assert.equal(link.state, 'reconnecting');
      assert.equal(link.send(arpRequest()), false);
      assert.equal(link.stats.dropped, 1);
      await relay.listen();
      await reopened;
      assert.equal(states[0], 'reconnecting:gateway-closed');
      assert.ok(states.includes('reconnecting:unreachable'), states.join(' '));
      assert.equal(states.at(-1), 'open:reconnected');
      assert.equal(link.stats.reconnects, 1);
      await expectArpAnswered(link);
      link.close();
    } finally {
      await relay.close();
      await gw.stop();
    }
  });

  test('with reconnect and lasting sessions, the client comes back to the same gateway', async () => {
    const gw = await startGateway();
    const relay = await cuttableRelay(gw.port);
    try {
      const link = await connect({
        url: relay.url, token: gw.token, WebSocket, reconnect: { initialDelay: 50, maxDelay: 200 },
      });
      const name = link.ready.resume;
      assert.match(name, /^[0-9a-f]{32}$/);
      let info;
      const reopened = new Promise((resolve) => {
        link.onstate = (state, i) => {
          if (state === 'open') {
            info = i;
            resolve();
          }
        };
      });
      await relay.cut();
      await relay.listen();
      await reopened;
      assert.equal(info.resumed, true, info.message);
      assert.match(info.message, /same gateway/);
      assert.equal(link.ready.resume, name);
      await expectArpAnswered(link);
      link.close();
    } finally {
      await relay.close();
      await gw.stop();
    }
  });

  test('with reconnect, a restarted gateway (new token) ends the link instead of retrying', async () => {
    const first = await startGateway();
    const relay = await cuttableRelay(first.port);
    // A bounded number of attempts, so that a client that keeps retrying fails the test.
    const link = await connect({
      url: relay.url, token: first.token, WebSocket, reconnect: { initialDelay: 50, maxDelay: 100, maxAttempts: 30 },
    });
    const info = closed(link);
    await first.stop('SIGKILL');
    const second = await startGateway();
    // The relay now leads to the new gateway, which refuses the old token.
    await relay.close();
    const relay2 = await cuttableRelay(second.port, Number(new URL(relay.url).port));
    try {
      const { reason, message } = await info;
      assert.equal(reason, 'closed-before-ready');
      assert.match(message, /token/);
    } finally {
      await relay2.close();
      await second.stop();
    }
  });
});

describe('answers that no gateway gives', () => {
  test('ready not in time', async () => {
    const server = await fakeServer(undefined);
    try {
      await rejectsWith(connect({ url: server.url, token: 'a'.repeat(32), WebSocket, readyTimeout: 300, stopAndWait: true }),
        'ready-timeout', /no ready message within 300 ms/);
      // The hello was the first and only message, as the gateway requires.
      assert.deepEqual(server.hellos, [{ text: JSON.stringify({ token: 'a'.repeat(32) }), isBinary: false }]);
    } finally {
      await server.close();
    }
  });

  test('the default hello asks for the windowed TCP and lasting sessions, and is the only message', async () => {
    const server = await fakeServer(undefined);
    try {
      await rejectsWith(connect({ url: server.url, token: 'a'.repeat(32), WebSocket, readyTimeout: 300 }),
        'ready-timeout', /no ready message within 300 ms/);
      assert.deepEqual(server.hellos,
        [{ text: JSON.stringify({ token: 'a'.repeat(32), 'x-veskar-tcp': 'windowed', 'x-veskar-sessions': 'lasting' }), isBinary: false }]);
    } finally {
      await server.close();
    }
  });

  test('a gateway that does not know the TCP request grants nothing', async () => {
    const basicReady = '{"type":"ready","gateway":"10.87.0.1","guest":"10.87.0.10","mask":"255.255.255.0","dns":"10.87.0.1","allowPrivate":false}';
    const server = await fakeServer(basicReady);
    try {
      const link = await connect({ url: server.url, token: 'a'.repeat(32), WebSocket });
      assert.equal(link.ready.tcp, undefined);
      link.close();
    } finally {
      await server.close();
    }
  });

  test('an answer that is not a ready message', async (t) => {
    const answers = [
      ['other JSON', '{"type":"welcome"}'],
      ['not JSON', 'hello'],
      ['ready without addresses', '{"type":"ready"}'],
      ['ready with a bad address', '{"type":"ready","gateway":"10.87.0.300","guest":"10.87.0.10","mask":"255.255.255.0","dns":"10.87.0.1","allowPrivate":false}'],
      ['a binary message', Buffer.from([1, 2, 3])],
    ];
    for (const [name, answer] of answers) {
      await t.test(name, async () => {
        const server = await fakeServer(answer);
        try {
          await rejectsWith(connect({ url: server.url, token: 'a'.repeat(32), WebSocket }), 'bad-ready',
            /not a ready message/);
        } finally {
          await server.close();
        }
      });
    }
  });
});

describe('on the web', () => {
  // A WebSocket class that records the URLs it is asked for and then fails to connect.
  class recordingSocket extends EventTarget {
    static urls = [];
    constructor(url) {
      super();
      recordingSocket.urls.push(url);
      setTimeout(() => this.dispatchEvent(Object.assign(new Event('close'), { code: 1006 })), 0);
    }
    send() {}
    close() {}
  }
  const token = 'ab'.repeat(16);

  test('a ws:// URL to another host from an https page is refused at once, wss:// is tried', async () => {
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'location');
    Object.defineProperty(globalThis, 'location', { value: { protocol: 'https:' }, configurable: true });
    try {
      const cases = [
        { url: 'ws://gateway.example.com/bridge', refused: true },
        { url: 'WS://gateway.example.com:8765/bridge', refused: true },
        { url: 'ws://127.0.0.1:8765/bridge', refused: false },
        { url: 'ws://localhost:8765/bridge', refused: false },
        { url: 'ws://[::1]:8765/bridge', refused: false },
        { url: 'wss://gateway.example.com/bridge', refused: false },
      ];
      for (const c of cases) {
        recordingSocket.urls = [];
        const started = Date.now();
        if (c.refused) {
          await rejectsWith(connect({ url: c.url, token, WebSocket: recordingSocket }), 'insecure-url',
            /loaded over https.*wss:\/\//);
          assert.deepEqual(recordingSocket.urls, [], `${c.url} was opened`);
        } else {
          await rejectsWith(connect({ url: c.url, token, WebSocket: recordingSocket }), 'unreachable', /No gateway/);
          assert.deepEqual(recordingSocket.urls, [c.url]);
        }
        assert.ok(Date.now() - started < 1000, `${c.url}: an answer at once, not after a wait`);
      }
    } finally {
      if (saved) {
        Object.defineProperty(globalThis, 'location', saved);
      } else {
        delete globalThis.location;
      }
    }
  });

  test('a token signed for a gateway with --token-secret opens a session', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veskar-bridge-'));
    const secret = path.join(dir, 'secret');
    fs.writeFileSync(secret, `${randomBytes(32).toString('hex')}\n`);
    const port = await freePort();
    const child = spawn(GATEWAY_BINARY, ['--port', String(port), '--token-secret', secret],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stderr.resume();
    try {
      let out = '';
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no banner: ${out}`)), 15000);
        child.stdout.on('data', (chunk) => {
          out += chunk;
          if (/^Connection token: /m.test(out)) {
            clearTimeout(timer);
            resolve();
          }
        });
      });
      const issued = await new Promise((resolve, reject) => {
        const issuer = spawn(GATEWAY_BINARY, ['token', '--secret', secret, '--ttl', '60', '--id', 'node-test'],
          { stdio: ['ignore', 'pipe', 'inherit'] });
        let text = '';
        issuer.stdout.on('data', (chunk) => { text += chunk; });
        issuer.once('exit', (code) => (code === 0 ? resolve(text.trim()) : reject(new Error(`token: ${code}`))));
      });
      const link = await connect({ url: `ws://127.0.0.1:${port}/bridge`, token: issued, WebSocket });
      assert.equal(link.ready.guest, '10.87.0.10');
      link.close();
      // The printed kind of token is refused by such a gateway, and the error says what may be wrong.
      await rejectsWith(connect({ url: `ws://127.0.0.1:${port}/bridge`, token, WebSocket }),
        'closed-before-ready', /token/);
      const forged = issued.slice(0, -1) + (issued.endsWith('A') ? 'B' : 'A');
      await rejectsWith(connect({ url: `ws://127.0.0.1:${port}/bridge`, token: forged, WebSocket }),
        'closed-before-ready', /signed token may have expired/);
    } finally {
      child.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("the user's guide", () => {
  // Saved beside bridge.js and run with node, as the guide says: bridge.js must load as an
  // ES module without a warning (Node 18 refuses it outright without clients/web/package.json).
  test('arp.mjs beside bridge.js prints the gateway MAC', async () => {
    const web = path.join(here, '../../../clients/web');
    const guide = fs.readFileSync(path.join(here, '../../../docs/guide.md'), 'utf8');
    const example = guide.match(/save it beside bridge\.js as `arp\.mjs`[\s\S]*?```js\n([\s\S]*?)```/);
    assert.ok(example, 'the guide has the arp.mjs example');
    const gw = await startGateway();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veskar-arp-'));
    try {
      fs.copyFileSync(path.join(web, 'bridge.js'), path.join(dir, 'bridge.js'));
      fs.copyFileSync(path.join(web, 'package.json'), path.join(dir, 'package.json'));
      fs.symlinkSync(process.env.NODE_PATH, path.join(dir, 'node_modules'));
      // The example's gateway is the default one; this test's listens on a free port.
      fs.writeFileSync(path.join(dir, 'arp.mjs'), example[1].replace('ws://127.0.0.1:8765/bridge', gw.url));
      const child = spawn(process.execPath, ['arp.mjs', gw.token], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.on('data', (chunk) => { out += chunk; });
      child.stderr.on('data', (chunk) => { err += chunk; });
      const code = await new Promise((resolve) => child.once('exit', resolve));
      assert.equal(code, 0, err);
      assert.match(out, /^gateway MAC: 02:6d:35:87:00:fe$/m);
      assert.equal(err, '');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
      await gw.stop();
    }
  });
});
